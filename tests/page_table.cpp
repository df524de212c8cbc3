// SPDX-License-Identifier: MIT
// Reads a table of the manual page as tbl(1) does: its options, its format
// (one key letter a column, in as many rows of format as it gives, the last
// holding for the rest), then its data rows, cells split at its tab
// character, up to .TE.
#include "page_table.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

namespace page {
namespace {

constexpr std::string_view kKeys = "lrcnas^_-=LRCNAS";

// `text` without its leading and trailing blanks.
std::string_view Trim(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The key letters of one row of a table's format, one a column: a letter
// of kKeys, then what modifies it (a font, a width, a separation...).
std::vector<char> Keys(std::string_view row) {
  std::vector<char> keys;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    if ((c == 'f' || c == 'F') && !keys.empty() && i + 1 < row.size()) {
      // A font's name: one character, two after "(", or up to "]".
      if (row[i + 1] == '(') {
        i += 3;
      } else if (row[i + 1] == '[') {
        i = row.find(']', i);
        if (i == std::string_view::npos) break;
      } else {
        ++i;
      }
    } else if ((c == 'w' || c == 'W') && i + 1 < row.size() && row[i + 1] == '(') {
      i = row.find(')', i);
      if (i == std::string_view::npos) break;
    } else if (kKeys.find(c) != std::string_view::npos) {
      keys.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return keys;
}

// The rows of format from `lines` at `at` up to the one that ends with a
// period, which `at` is left after; each line may hold several rows, split
// by commas.
std::vector<std::vector<char>> Format(const std::vector<std::string>& lines, std::size_t& at,
                                      std::string& error) {
  std::vector<std::vector<char>> format;
  for (; at < lines.size(); ++at) {
    const std::string_view line = Trim(lines[at]);
    const bool last = !line.empty() && line.back() == '.';
    std::istringstream rows(std::string(last ? line.substr(0, line.size() - 1) : line));
    for (std::string row; std::getline(rows, row, ',');) {
      if (!Trim(row).empty()) format.push_back(Keys(row));
    }
    if (last) {
      ++at;
      return format;
    }
  }
  error = "its format has no line that ends with a period";
  return format;
}

// What the escape at `roff[at]` (a backslash) prints, with `at` left after
// it; the escape itself where it is not one this reader knows.
std::string Escape(std::string_view roff, std::size_t& at) {
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"aq", "'"},      {"dq", "\""},     {"en", "\u2013"}, {"em", "\u2014"},
      {"lq", "\u201c"}, {"rq", "\u201d"}, {"co", "\u00a9"}, {"bu", "\u2022"},
  };
  const std::size_t start = at;
  if (at + 1 >= roff.size()) {
    ++at;
    return "\\";
  }
  const char c = roff[at + 1];
  at += 2;
  switch (c) {
    case '-':
      return "-";
    case 'e':
    case '\\':
      return "\\";
    case '&':
    case '|':
    case '^':
    case 'c':
      return "";
    case '~':
    case ' ':
    case '0':
      return " ";
    case 'f':
      // A change of font: one character, two after "(", or up to "]".
      if (at < roff.size() && roff[at] == '(') {
        at += 3;
      } else if (at < roff.size() && roff[at] == '[') {
        at = roff.find(']', at);
        at = at == std::string_view::npos ? roff.size() : at + 1;
      } else {
        ++at;
      }
      return "";
    case '(':
      for (const auto& [name, text] : kNamed) {
        if (roff.substr(at, 2) == name) {
          at += 2;
          return std::string(text);
        }
      }
      break;
    default:
      break;
  }
  at = start + 2;
  return std::string(roff.substr(start, 2));
}

// The words of a macro's or request's arguments, as roff splits them: at
// blanks, but for a quoted argument, which may hold them.
std::vector<std::string> Arguments(std::string_view line) {
  std::vector<std::string> arguments;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at == line.size()) break;
    std::string argument;
    if (line[at] == '"') {
      for (++at; at < line.size() && line[at] != '"'; ++at) argument += line[at];
      ++at;
    } else {
      for (; at < line.size() && line[at] != ' '; ++at) argument += line[at];
    }
    arguments.push_back(argument);
  }
  return arguments;
}

// What a line of requests prints, as roff text: the arguments of a font
// macro (.B, .I, and those that alternate two fonts, .BR and the like,
// whose arguments meet without a blank), nothing for any other request
// (.br, .nh, .na...).
std::string RequestText(std::string_view line) {
  const std::size_t name_end = line.find(' ');
  const std::string_view name =
      line.substr(1, name_end == std::string_view::npos ? line.npos : name_end - 1);
  const std::vector<std::string> arguments =
      Arguments(name_end == std::string_view::npos ? "" : line.substr(name_end));
  const bool one_font = name == "B" || name == "I" || name == "R";
  const bool alternating = name.size() == 2 && std::string_view("BIR").find(name[0]) != name.npos &&
                           std::string_view("BIR").find(name[1]) != name.npos;
  std::string text;
  if (!one_font && !alternating) return text;
  for (const std::string& argument : arguments) {
    if (one_font && !text.empty()) text += ' ';
    text += argument;
  }
  return text;
}

}  // namespace

std::string Unescape(std::string_view roff) {
  std::string text;
  for (std::size_t at = 0; at < roff.size();) {
    if (roff[at] == '\\') {
      text += Escape(roff, at);
    } else {
      text += roff[at++];
    }
  }
  return text;
}

std::size_t Table::Column(std::string_view header) const {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string_view each = headers[i];
    if (each == header || (each.size() > header.size() && each.substr(0, header.size()) == header &&
                           each[header.size()] == ' ')) {
      return i;
    }
  }
  return std::string::npos;
}

const std::vector<std::string>* Table::Row(std::size_t column, std::string_view key) const {
  const auto row = std::find_if(rows.begin(), rows.end(), [column, key](const auto& each) {
    return column < each.size() && each[column] == key;
  });
  return row == rows.end() ? nullptr : &*row;
}

Table Find(const std::string& page, std::string_view label) {
  Table table;
  table.label = label;
  std::vector<std::string> lines;
  std::istringstream text(page);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  const std::string mark = ".\\\" table: " + std::string(label);
  std::size_t at = 0;
  while (at < lines.size() && Trim(lines[at]) != mark) ++at;
  if (at == lines.size()) {
    table.error = "the page has no line " + mark;
    return table;
  }
  if (++at == lines.size() || Trim(lines[at]).substr(0, 3) != ".TS") {
    table.error = "no .TS follows " + mark;
    return table;
  }
  ++at;
  // Options end with a semicolon: of them, only the tab character matters.
  char tab = '\t';
  if (at < lines.size() && !Trim(lines[at]).empty() && Trim(lines[at]).back() == ';') {
    const std::size_t option = lines[at].find("tab(");
    if (option != std::string::npos && option + 4 < lines[at].size()) tab = lines[at][option + 4];
    ++at;
  }
  std::vector<std::vector<char>> format = Format(lines, at, table.error);
  if (!table.error.empty()) return table;
  std::size_t columns = 0;
  for (const std::vector<char>& row : format) columns = std::max(columns, row.size());
  std::vector<std::vector<std::string>> rows;
  std::size_t header_rows = std::string::npos;
  std::size_t next = 0;  // the row of format the next data row takes
  for (; at < lines.size(); ++at) {
    std::string line = lines[at];
    if (Trim(line) == ".TE") break;
    if (Trim(line) == ".T&") {
      ++at;
      format = Format(lines, at, table.error);
      if (!table.error.empty()) return table;
      for (const std::vector<char>& row : format) columns = std::max(columns, row.size());
      next = 0;
      --at;
      continue;
    }
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) continue;  // a request or comment
    // A rule across the table takes no row of format; the first ends the
    // header.
    if (Trim(line) == "_" || Trim(line) == "=") {
      if (header_rows == std::string::npos) header_rows = rows.size();
      continue;
    }
    // A text block, T{ to T}, is one cell over several lines.
    while (line.size() >= 2 && line.compare(line.size() - 2, 2, "T{") == 0 &&
           at + 1 < lines.size()) {
      line.erase(line.size() - 2);
      // Its lines are filled into one; a request prints only the text of
      // a font macro, and "\c" joins a line to the next without a blank.
      std::string block;
      while (++at < lines.size() && lines[at].rfind("T}", 0) != 0) {
        const std::string& each = lines[at];
        const bool request = !each.empty() && (each[0] == '.' || each[0] == '\'');
        const std::string printed = request ? RequestText(each) : each;
        if (printed.empty()) continue;
        const bool joined = block.size() >= 2 && block.compare(block.size() - 2, 2, "\\c") == 0;
        if (joined) block.erase(block.size() - 2);
        block += (block.empty() || joined ? "" : " ") + printed;
      }
      if (at == lines.size()) {
        table.error = "a text block T{ has no T}";
        return table;
      }
      line += block + lines[at].substr(2);
    }
    const std::vector<char>& keys = format[std::min(next, format.size() - 1)];
    ++next;
    std::vector<std::string> entries;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, tab);) entries.push_back(cell);
    if (!line.empty() && line.back() == tab) entries.emplace_back();
    std::vector<std::string> row;
    std::size_t entry = 0;
    for (std::size_t column = 0; column < columns; ++column) {
      const char key = column < keys.size() ? keys[column] : 'l';
      if (key == 's' && !row.empty()) {
        row.push_back(row.back());  // spanned from the left
        continue;
      }
      std::string cell = entry < entries.size() ? entries[entry] : "";
      ++entry;
      if (key == '^' || Trim(cell) == "\\^") {
        cell = rows.empty() || column >= rows.back().size() ? "" : rows.back()[column];
      } else {
        cell = Unescape(Trim(cell));
      }
      row.push_back(cell);
    }
    if (entry < entries.size()) {
      table.error = "row \"" + line + "\" has more cells than its format has columns";
      return table;
    }
    rows.push_back(row);
  }
  if (at == lines.size()) {
    table.error = "no .TE ends it";
    return table;
  }
  if (header_rows == std::string::npos || header_rows == 0) header_rows = 1;
  if (rows.size() < header_rows) {
    table.error = "it has no header";
    return table;
  }
  table.headers.assign(columns, "");
  for (std::size_t r = 0; r < header_rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      if (rows[r][c].empty()) continue;
      table.headers[c] += (table.headers[c].empty() ? "" : " ") + rows[r][c];
    }
  }
  table.rows.assign(rows.begin() + static_cast<long>(header_rows), rows.end());
  return table;
}

std::string Read(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace page
