// SPDX-License-Identifier: MIT
// The tables of the manual page, read as tbl lays them out, so that a test
// can hold the program to what the page's tables say, cell by cell.
#ifndef ADD_TESTS_PAGE_TABLE_H_
#define ADD_TESTS_PAGE_TABLE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace page {

// One table of the page: the comment line `.\" table: LABEL` just before its
// .TS names it.
struct Table {
  std::string label;
  // The header of each column: its cells in the rows above the table's first
  // rule (or in its first row, where it has none), joined by a blank.
  std::vector<std::string> headers;
  // The rows below the header, each with one cell a column, as text: roff's
  // escapes and font changes taken out, a spanned cell as the cell it
  // continues.
  std::vector<std::vector<std::string>> rows;
  // Why the table could not be read, or "" where it was.
  std::string error;

  // The column whose header is `header`, or whose header starts with it and
  // a blank ("glibc 2.41" for "glibc 2.41 Debian 13"); npos where none is.
  std::size_t Column(std::string_view header) const;
  // The first row whose cell in column `column` is `key`, or nullptr.
  const std::vector<std::string>* Row(std::size_t column, std::string_view key) const;
};

// The text of a roff line, with the escapes the page uses read as what
// they print; an escape it does not know is left as it stands.
std::string Unescape(std::string_view roff);

// The table labelled `label` in the roff text `page`; one with `error` set
// where there is none, or where it is not laid out as tbl reads it.
Table Find(const std::string& page, std::string_view label);

// The contents of the file at `path`, or "" where it cannot be read.
std::string Read(const std::string& path);

}  // namespace page

#endif  // ADD_TESTS_PAGE_TABLE_H_
