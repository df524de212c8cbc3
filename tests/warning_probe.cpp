// SPDX-License-Identifier: MIT
// Code with one warning in it (a narrowing), built by nothing but the test
// that a warning of the project's own code stops its build.
int Narrowed(long wide) { return wide; }
