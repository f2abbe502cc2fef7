/*
 * Checks the engine's pure diagnostic text helpers against exact expected output. It covers
 * formatting captured ORT log records, grouping node-placement records into report lines, trimming
 * Unicode white space, and parsing a sessions override. No session, environment or file is
 * involved, so each case is fully described by its inputs.
 */
#include <gtest/gtest.h>

#include "engine/diag_report.h"
#include "engine/pool.h"
#include "engine/text.h"

namespace velmora::engine {
namespace {

// Fields are built in record order: location, message, severity. Severity 0 is Verbose, and the
// default location lets cases name only what they vary.
OrtLogRecord rec(std::string message, std::uint8_t severity = 0, std::string where = "file.cc:1") {
  return {std::move(where), std::move(message), severity};
}

TEST(OrtVerboseLog, OneLinePerRecordWithoutTrailingNewline) {
  // No records give an empty string, not a lone newline.
  EXPECT_EQ(format_ort_log_lines({}), "");
  // Severities 0 to 4 map to Verbose, Info, Warning, Error and Fatal. Each line is "<level>
  // <location> <message>", joined by newlines with none after the last.
  EXPECT_EQ(format_ort_log_lines({rec("a", 0, "x.cc:1"), rec("b c", 1, "y.cc:2"), rec("w", 2, "z:3"),
                                  rec("e", 3, "q:4"), rec("f", 4, "r:5")}),
            "Verbose x.cc:1 a\nInfo y.cc:2 b c\nWarning z:3 w\nError q:4 e\nFatal r:5 f");
}

TEST(PlacementReport, Cases) {
  struct Case {
    const char* name;
    std::vector<OrtLogRecord> records;
    std::vector<std::string> lines;
  };
  // Expected only when the records hold neither a placement group nor a reportable warning.
  const std::string none = "[DIAG] ORT logged no node placement (see ort-verbose.log)";
  const Case cases[] = {
      {"no records", {}, {none}},
      {"verbose chatter only", {rec("Loading model"), rec("Info text", 1)}, {none}},
      {"warnings outside a group are reported, trimmed",
       {rec("  slow path  ", 2), rec("bad thing", 3), rec("quiet", 1)},
       {"[DIAG] ORT: slow path", "[DIAG] ORT: bad thing"}},
      {"group counts operators in first-seen order",
       {rec(" Node(s) placed on [CPUExecutionProvider]. Number of nodes: 3 "), rec("  Conv (c1)"),
        rec("  Relu (r1)"), rec("  Conv (c2)")},
       {"[DIAG] Node(s) placed on [CPUExecutionProvider]. Number of nodes: 3: Conv\u00d72, Relu\u00d71"}},
      {"operator without a parenthesis, and a header without members",
       {rec("placed on [A]"), rec("  Add"), rec("placed on [B]")},
       {"[DIAG] placed on [A]: Add\u00d71", "[DIAG] placed on [B]"}},
      {"a record that ends a group is not reported, even a warning",
       {rec("placed on [A]"), rec("  Mul (m)"), rec("warning after", 2), rec("later warning", 2)},
       {"[DIAG] placed on [A]: Mul\u00d71", "[DIAG] ORT: later warning"}},
      {"member names with a space end the group",
       {rec("placed on [A]"), rec("  two words (x)"), rec("  Sub (s)")},
       {"[DIAG] placed on [A]"}},
      {"one leading space is no member", {rec("placed on [A]"), rec(" Conv (c)")}, {"[DIAG] placed on [A]"}},
  };
  // The case name is streamed so a failing row identifies itself.
  for (const Case& c : cases) EXPECT_EQ(placement_report(c.records), c.lines) << c.name;
}

TEST(UnicodeTrim, RemovesWhiteSpaceCharactersAtBothEnds) {
  EXPECT_EQ(trim_unicode_space(" \t+2 \n"), "+2");
  // The no-break space, ideographic space and em space count as white space, like ASCII blanks.
  EXPECT_EQ(trim_unicode_space("\u00a0\u30002\u2003"), "2");
  EXPECT_EQ(trim_unicode_space("1 2"), "1 2");
  EXPECT_EQ(trim_unicode_space("   "), "");
  // A non-ASCII letter is not space and must survive the trim intact.
  EXPECT_EQ(trim_unicode_space("\u00e9"), "\u00e9");
}

// Accepted values are trimmed, may have one leading plus, and must be plain decimal digits. The
// result is clamped to 1..3: "0" gives 1, and "7" or "05" give 3. The largest 64-bit value
// "18446744073709551615" still parses and clamps to 3, while one more overflows and is rejected.
// Signs other than a single plus, fractions, inner spaces, hex and invalid UTF-8 are all rejected.
TEST(SessionsOverride, Table) {
  struct Row {
    const char* value;
    std::optional<std::uint64_t> count;
  };
  const Row rows[] = {
      {" +2 ", 2}, {"0", 1}, {"7", 3}, {"05", 3}, {"1", 1}, {"3", 3}, {"\u00a02\u00a0", 2},
      {"-1", std::nullopt}, {"2.0", std::nullopt}, {"1 2", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}, {"++2", std::nullopt},
      {"1000000000000000000000000", std::nullopt}, {"18446744073709551615", 3},
      {"18446744073709551616", std::nullopt}, {"0x2", std::nullopt}, {"\xff", std::nullopt},
  };
  // A null pointer stands for an unset variable and yields no override.
  EXPECT_EQ(parse_sessions_override(nullptr), std::nullopt);
  for (const Row& r : rows) EXPECT_EQ(parse_sessions_override(r.value), r.count) << "'" << r.value << "'";
}

}  // namespace
}  // namespace velmora::engine
