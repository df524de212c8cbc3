// SPDX-License-Identifier: MIT
// Code with one warning in it (a narrowing), built by nothing but the test
// of what a warning of the project's own code does to its build.
int Narrowed(long wide) { return wide; }
