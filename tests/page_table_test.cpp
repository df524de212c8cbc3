// SPDX-License-Identifier: MIT
// The reader of the manual page's tables, on the parts of tbl's layout that
// the page's own tables do not use yet: spans, text blocks, a second format,
// escapes in cells, and tables it cannot read.
#include "page_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

// One page carries two labelled tables, so finding "blanks" also means passing over "other" and
// its .TE. The second table packs many layouts into a few rows, and a change to one row of input
// shifts what later rows expect: `\^` copies the cell above it, and .T& starts a new format for
// the rows after it.
TEST(PageTableTest, ReadsTheLayoutsOfTbl) {
  const std::string page =
      ".PP\n"
      ".\\\" table: other\n"
      ".TS\n"
      "l l.\n"
      "a\tb\n"
      ".TE\n"
      ".\\\" table: blanks\n"
      ".TS\n"
      "tab(@) center;\n"
      "lb2 lb cb,\n"
      "lb lfB c.\n"
      "name@code@in\n"
      "@point@ASCII\n"
      "_\n"
      "tab@U+0009@yes\n"
      "\\fBno-break\\fP space@U+00A0@\\-\n"
      "\\(lqsame\\(rq@\\^@\\(en\n"
      ".\\\" a comment in the data\n"
      "line separator@T{\n"
      "U+2028,\n"
      "a line\n"
      "T}@\\-\n"
      "T{\n"
      ".na\n"
      "requests,\n"
      ".B \"in bold\" too\n"
      ".br\n"
      ".BR alternating \"fonts \" ,\n"
      ".I joined\\c\n"
      "\\&.\n"
      "T}@x@y\n"
      ".T&\n"
      "l s s.\n"
      "All others are not blanks.\n"
      "=\n"
      ".TE\n";
  const page::Table table = page::Find(page, "blanks");
  ASSERT_EQ(table.error, "");
  // The first "_" comes after two data rows, so both make the header: "code" over "point" gives
  // "code point", while the empty cell under "name" adds no blank. The later "=" neither moves
  // that boundary nor adds a row.
  EXPECT_EQ(table.headers, (std::vector<std::string>{"name", "code point", "in ASCII"}));
  // In the text block, .na and .br print nothing, .BR joins its arguments without blanks but keeps
  // the one inside the quotes, and `\c` joins "joined" to the next line, whose `\&` vanishes.
  // Under "l s s" one entry fills three cells.
  EXPECT_EQ(table.rows, (Rows{{"tab", "U+0009", "yes"},
                              {"no-break space", "U+00A0", "-"},
                              {"\u201csame\u201d", "U+00A0", "\u2013"},
                              {"line separator", "U+2028, a line", "-"},
                              {"requests, in bold too alternatingfonts , joined.", "x", "y"},
                              {"All others are not blanks.", "All others are not blanks.",
                               "All others are not blanks."}}));
  EXPECT_EQ(table.Column("in"), 2u);
  EXPECT_EQ(table.Column("in ASCII"), 2u);
  // A prefix matches only where a blank follows it; here "t" does.
  EXPECT_EQ(table.Column("code poin"), std::string::npos);
  // Fatal on null, since the next line dereferences the result.
  ASSERT_NE(table.Row(1, "U+0009"), nullptr);
  EXPECT_EQ((*table.Row(1, "U+0009"))[0], "tab");
  // Keys match whole cells, so "no-break space" is not found by "space".
  EXPECT_EQ(table.Row(0, "space"), nullptr);
  // Without a rule, the header is the first row.
  const page::Table other = page::Find(page, "other");
  ASSERT_EQ(other.error, "");
  EXPECT_EQ(other.headers, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(other.rows.empty());
}

TEST(PageTableTest, SaysWhyATableCannotBeRead) {
  // Each page breaks one rule and the messages are compared exactly. In the last, .TE falls inside
  // the open text block and is skipped as a request, so the missing T} is reported rather than a
  // missing .TE.
  const struct {
    const char* page;
    const char* error;
  } cases[] = {
      {".TS\nl.\na\n.TE\n", "the page has no line .\\\" table: t"},
      {".\\\" table: t\n.PP\n", "no .TS follows .\\\" table: t"},
      {".\\\" table: t\n.TS\nl\na\n.TE\n", "its format has no line that ends with a period"},
      {".\\\" table: t\n.TS\nl l.\na\tb\tc\n.TE\n",
       "row \"a\tb\tc\" has more cells than its format has columns"},
      {".\\\" table: t\n.TS\nl.\na\n", "no .TE ends it"},
      {".\\\" table: t\n.TS\nl.\nT{\na\n.TE\n", "a text block T{ has no T}"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(page::Find(each.page, "t").error, each.error) << each.page;
  }
}

}  // namespace
