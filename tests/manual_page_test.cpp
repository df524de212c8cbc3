// SPDX-License-Identifier: MIT
// The manual page's tables of what add holds to, read by the one reader of
// its tables (page_table.h), against the tables they say: the code's own,
// the contract's words that the tests use, and the Makefile's machines.
// Each says what one side has and the other lacks, and where to add it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "confine/filter.h"
#include "console/operand.h"
#include "machine.h"
#include "page_table.h"
#include "refusals.h"

namespace {

using Rows = std::set<std::vector<std::string>>;

const std::string& Page() {
  static const std::string text = page::Read(std::string(SOURCE_DIR) + "/doc/add.1");
  return text;
}

// Where the page's table `label` is, for a failure to name.
std::string Place(std::string_view label) {
  return "the manual page's table \"" + std::string(label) + "\" (doc/add.1)";
}

// The page's table `label`, or a failure that says why it cannot be read.
page::Table Table(std::string_view label) {
  page::Table table = page::Find(Page(), label);
  if (Page().empty()) table.error = "no " + std::string(SOURCE_DIR) + "/doc/add.1";
  EXPECT_EQ(table.error, "") << Place(label);
  return table;
}

// The cells of `columns` in each row of `table`; a failure where it has no
// such column.
Rows Columns(const page::Table& table, const std::vector<std::string_view>& columns) {
  std::vector<std::size_t> at;
  for (const std::string_view header : columns) {
    at.push_back(table.Column(header));
    EXPECT_NE(at.back(), std::string::npos)
        << Place(table.label) << " has no column \"" << header << "\"";
    if (at.back() == std::string::npos) return {};
  }
  Rows rows;
  for (const std::vector<std::string>& row : table.rows) {
    std::vector<std::string> cells(at.size());
    std::transform(at.begin(), at.end(), cells.begin(),
                   [&row](std::size_t column) { return row[column]; });
    rows.insert(cells);
  }
  return rows;
}

std::string Joined(const std::vector<std::string>& cells) {
  std::string text;
  for (const std::string& cell : cells) text += (text.empty() ? "" : " | ") + cell;
  return text;
}

// Each row that the page (at `page_place`) has and `code` lacks, and the
// other way round, as a failure that names both places.
void ExpectSameRows(std::string_view page_place, const Rows& page, const Rows& code,
                    std::string_view code_place) {
  for (const std::vector<std::string>& row : code) {
    EXPECT_EQ(page.count(row), 1u)
        << page_place << " lacks the row \"" << Joined(row) << "\", which " << code_place << " has";
  }
  for (const std::vector<std::string>& row : page) {
    EXPECT_EQ(code.count(row), 1u)
        << page_place << " has the row \"" << Joined(row) << "\", which " << code_place << " lacks";
  }
}

std::string CodePoint(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

TEST(ManualPageTest, BlanksAreTheReadersTable) {
  const page::Table table = Table("blanks");
  Rows code;
  for (const console::CharacterRange& range : console::kBlanks) {
    code.insert({CodePoint(range.first), CodePoint(range.last)});
  }
  ExpectSameRows(Place(table.label), Columns(table, {"from", "to"}), code,
                 "the reader's kBlanks (console/operand.h)");
}

TEST(ManualPageTest, RefusalsAreTheContractsWords) {
  const page::Table table = Table("refusals");
  Rows words;
  for (const std::string& message : refusal::All()) words.insert({message});
  ExpectSameRows(Place(table.label), Columns(table, {"message"}), words, "tests/refusals.h");
}

// The calls allowed once the filter is in force, by this machine's names,
// and the descriptors each may act on, as the page's two tables give them.
TEST(ManualPageTest, CallsAfterTheFilterAreTheFiltersTable) {
  const page::Table calls = Table("calls after the filter");
  const page::Table machines = Table("filter's calls by machine");
  const std::size_t machine_column = machines.Column("machine");
  const std::vector<std::string>* here = machines.Row(machine_column, machine::kName);
  ASSERT_NE(here, nullptr) << Place(machines.label) << " has no row for " << machine::kName;
  Rows page;
  for (const std::vector<std::string>& row : Columns(calls, {"call", "descriptors"})) {
    const std::size_t column = machines.Column(row[0]);
    const std::string name = column == std::string::npos ? row[0] : (*here)[column];
    if (name != "-") page.insert({name, row[1]});
  }
  Rows code;
  for (const confine::AllowedCall& call : confine::kAllowedCalls) {
    code.insert({call.name, call.on_descriptor ? "0, 1, 2" : "-"});
  }
  ExpectSameRows(Place(calls.label) + ", read for " + std::string(machine::kName) + " through \"" +
                     machines.label + "\",",
                 page, code, "the filter's kAllowedCalls (confine/filter.h)");
}

// Every machine of the Makefile's table has its row in each of the page's
// tables by machine, and no other machine has one; those that name the
// calls by their names on x86-64 need no row for it.
TEST(ManualPageTest, TablesByMachineHaveEveryMachineOfTheMakefile) {
  std::set<std::string> makefile;
  std::istringstream words(ADD_MACHINES);
  for (std::string name; words >> name;) makefile.insert(name);
  ASSERT_EQ(makefile.count(std::string(machine::kName)), 1u)
      << "the Makefile's table has no ARCH_" << machine::kName;
  const struct {
    std::string_view label;
    bool x86_64;  // with a row for it
  } tables[] = {
      {"start-up calls by machine", false},
      {"zone-rule calls by machine", false},
      {"filter's calls by machine", true},
  };
  for (const auto& each : tables) {
    const page::Table table = Table(each.label);
    std::set<std::string> want = makefile;
    if (!each.x86_64) want.erase("amd64");
    std::set<std::string> rows;
    for (const std::vector<std::string>& row : Columns(table, {"machine"})) rows.insert(row[0]);
    for (const std::string& name : want) {
      EXPECT_EQ(rows.count(name), 1u)
          << Place(each.label) << " has no row for " << name
          << ", a machine of the Makefile's table: trace a run there and add it";
    }
    for (const std::string& name : rows) {
      EXPECT_EQ(want.count(name), 1u) << Place(each.label) << " has a row for " << name
                                      << ", which the Makefile's table has not";
    }
  }
}

}  // namespace
