// Reading integers and timestamps from the server's text form, and rows of
// a result into typed values.
#include "pg/decode.h"
#include "pg/result.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <limits>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(ParseInt64, AcceptsWholeNumbersInRangeOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The limits stand next to the first number past each: 9223372036854775807 is read and one more
  // is refused. The lowest value has no positive counterpart in 64 bits, so reading the digits as
  // a positive number and negating it afterwards would overflow on it. Leading zeros stay decimal.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-1", -1},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"007", 7},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing whole optionals lets one check cover both outcomes: a value where nullopt is
    // wanted fails just like a wrong value.
    EXPECT_EQ(c.want, pg::ParseInt64(c.text)) << '"' << c.text << '"';
  }
}

// The time of day is already in UTC; the offset is only stored beside the instant, never added or
// subtracted. "15:04:05+01" is therefore written as 14h + 4min + 5s with offset 1h.
pg::Timestamp at(sys_days day, microseconds timeOfDayUtc, seconds offset) {
  return pg::Timestamp{sys_time<microseconds>(day) + timeOfDayUtc, offset};
}

TEST(ParseTimestamp, ReadsTheIsoFormsTheServerWrites) {
  struct Case {
    const char* text;
    pg::Timestamp want;
  };
  // The instant is the written time minus the offset, which can change the day: 00:30 at +01 is
  // 23:30 on the 6th, and 15:04:05.000001 at -10 is 01:04:05.000001 on the 8th. Offsets may carry
  // seconds: 07:03:58 plus 4:56:02 is exactly 12:00. A year n BC is 1 - n in chrono's count, so 44
  // BC is -43 and 1 BC is 0.
  const Case cases[] = {
      {"2024-01-07 15:04:05", at(2024y / 1 / 7, 15h + 4min + 5s, 0s)},
      {"2024-01-07 15:04:05+00", at(2024y / 1 / 7, 15h + 4min + 5s, 0s)},
      {"2024-01-07 15:04:05+01", at(2024y / 1 / 7, 14h + 4min + 5s, 1h)},
      {"2024-01-07 00:30:00+01", at(2024y / 1 / 6, 23h + 30min, 1h)},
      {"2024-01-07 15:04:05.5+05:30", at(2024y / 1 / 7, 9h + 34min + 5s + 500ms, 5h + 30min)},
      {"1880-06-01 07:03:58-04:56:02", at(1880y / 6 / 1, 12h, -(4h + 56min + 2s))},
      {"2024-01-07 15:04:05.123456", at(2024y / 1 / 7, 15h + 4min + 5s + 123456us, 0s)},
      {"2024-01-07 15:04:05.000001-10", at(2024y / 1 / 8, 1h + 4min + 5s + 1us, -10h)},
      {"2024-02-29 23:59:59.999999", at(2024y / 2 / 29, 23h + 59min + 59s + 999999us, 0s)},
      {"2000-02-29 00:00:00", at(2000y / 2 / 29, 0h, 0s)},
      {"12024-03-01 00:00:00+00", at(year(12024) / 3 / 1, 0h, 0s)},
      {"0044-03-15 12:00:00+00 BC", at(year(-43) / 3 / 15, 12h, 0s)},
      {"0001-01-01 00:00:00 BC", at(year(0) / 1 / 1, 0h, 0s)},
      {"4713-11-24 00:00:00+00 BC", at(year(-4712) / 11 / 24, 0h, 0s)},
  };
  for (const auto& c : cases) {
    auto got = pg::ParseTimestamp(c.text);
    // Fatal, because the next two lines dereference the result. Instant and offset are then
    // compared separately, so a failure tells which half is wrong.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(c.want.instant, got->instant) << c.text;
    EXPECT_EQ(c.want.offset, got->offset) << c.text;
  }
}

TEST(ParseTimestamp, RefusesEverythingElse) {
  // Many entries are one step from an accepted form. 1900 has no 29 February, being divisible by
  // 100 but not by 400, while 2000 is accepted above. Year 0000 is refused because the year before
  // 1 AD is written "0001 ... BC". A fraction may have six digits but not seven, and a bare point
  // is refused.
  const char* cases[] = {
      "infinity",
      "-infinity",
      "",
      "2024-01-07",
      "2024-01-07T15:04:05",
      "2024-01-07 15:04:05Z",
      "2024-1-07 15:04:05",
      "24-01-07 15:04:05",
      "2024-01-07 15:04",
      "2024-01-07 24:00:00",
      "2024-01-07 23:60:00",
      "2024-01-07 23:59:60",
      "2024-13-01 00:00:00",
      "2024-00-01 00:00:00",
      "2024-01-00 00:00:00",
      "2023-02-29 00:00:00",
      "1900-02-29 00:00:00",
      "2024-04-31 00:00:00",
      "0000-01-01 00:00:00",
      "2024-01-07 15:04:05.",
      "2024-01-07 15:04:05.1234567",
      "2024-01-07 15:04:05+1",
      "2024-01-07 15:04:05+01:3",
      "2024-01-07 15:04:05+16",
      "2024-01-07 15:04:05+01:60",
      "2024-01-07 15:04:05 ",
      " 2024-01-07 15:04:05",
      "2024-01-07 15:04:05 AD",
      "2024-01-07 15:04:05 BC ",
      "2024-01-07 15:04:05+01 BCE",
      "9999999-01-01 00:00:00",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(pg::ParseTimestamp(text)) << '"' << text << '"';
  }
}

// A result made on the client, one row of the given columns; nullopt is NULL.
pg::Result oneRow(const std::vector<std::optional<std::string>>& values) {
  PGresult* res = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  std::vector<PGresAttDesc> columns(values.size());
  std::vector<std::string> names;
  // All names are stored before any descriptor points at one: a growing vector moves its strings,
  // and pointers into short strings taken earlier would dangle.
  for (std::size_t i = 0; i < values.size(); ++i) names.push_back(std::string("c").append(std::to_string(i + 1)));
  for (std::size_t i = 0; i < values.size(); ++i) {
    columns[i] = PGresAttDesc{names[i].data(), 0, 0, 0, 25, -1, -1};
  }
  // The columns must be set before the values, since PQsetvalue refuses a field number the result
  // does not have. libpq copies the descriptors and names, so the local vectors may go away.
  PQsetResultAttrs(res, static_cast<int>(columns.size()), columns.data());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    // Setting a field in the row just past the last one appends that row, so the first call
    // creates row 0 and later ones fill it. Length -1 marks NULL; an explicit length keeps zero
    // bytes inside a value.
    PQsetvalue(res, 0, static_cast<int>(i), v ? const_cast<char*>(v->data()) : nullptr,
               v ? static_cast<int>(v->size()) : -1);
  }
  return pg::Result(res);
}

TEST(ReadRow, ReadsColumnsInOrderIntoTypedOutputs) {
  // The length is needed because the text has a zero byte at index 5, where a plain literal would
  // end. Fifteen bytes also take in the literal's own terminator, so the value ends in a zero byte
  // too.
  const std::string body("line\n\0and more", 15);
  pg::Result r = oneRow({"42", "Naslov", body, "-7", "2024-01-07 15:04:05+01"});
  std::int64_t id = 0, source = 0;
  // These views point into the result's storage, so r must outlive them.
  std::string_view title, content;
  pg::Timestamp created;
  ASSERT_TRUE(r.readRow(0, id, title, content, source, created));
  EXPECT_EQ(42, id);
  EXPECT_EQ("Naslov", title);
  EXPECT_EQ(body, content) << "texts keep every byte, read in place";
  EXPECT_EQ(-7, source);
  EXPECT_EQ(at(2024y / 1 / 7, 14h + 4min + 5s, 1h), created);
  std::string_view first;
  EXPECT_TRUE(r.readRow(0, first));
  EXPECT_EQ("42", first) << "fewer outputs read the first columns only";
}

TEST(ReadRow, StopsAtTheFirstColumnThatCannotBeRead) {
  struct Case {
    std::vector<std::optional<std::string>> row;
    const char* error;  // names the failing column
    int readBefore;     // outputs filled before it
  };
  // Messages count rows and columns from 1, though readRow takes row 0. In the fourth case "1.5"
  // fails in c3 after two outputs were filled. The last row has only three columns, so the fourth
  // output fails for want of a column, not for its content.
  const Case cases[] = {
      {{std::nullopt, "t", "1", "2024-01-07 00:00:00"}, "column \"c1\" is NULL in row 1", 0},
      {{"x1", "t", "1", "2024-01-07 00:00:00"}, "column \"c1\" in row 1: cannot read \"x1\" as a 64-bit integer", 0},
      {{"1", std::nullopt, "1", "2024-01-07 00:00:00"}, "column \"c2\" is NULL in row 1", 1},
      {{"1", "t", "1.5", "2024-01-07 00:00:00"}, "column \"c3\" in row 1: cannot read \"1.5\" as a 64-bit integer", 2},
      {{"1", "t", "1", "infinity"}, "column \"c4\" in row 1: cannot read \"infinity\" as a timestamp", 3},
      {{"1", "t", "1"}, "no row 1, column 4 in the result", 3},
  };
  for (const auto& c : cases) {
    pg::Result r = oneRow(c.row);
    // The starting values differ from every cell that can be read, so an output that was not
    // written can be told from one that was.
    std::int64_t a = -1, b = -1;
    std::string_view text = "untouched";
    pg::Timestamp time{sys_days(1999y / 1 / 1), 0s};
    auto read = r.readRow(0, a, text, b, time);
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(pg::Stage::Read, read.error().stage);
    EXPECT_EQ(c.error, read.error().text);
    // Both sides are truth values, so this fails when an output is filled too late as well as too
    // early.
    EXPECT_EQ(c.readBefore > 0, a == 1) << c.error;
    EXPECT_EQ(c.readBefore > 1 ? "t" : "untouched", text) << c.error;
    EXPECT_EQ(c.readBefore > 2, b == 1) << c.error;
    EXPECT_EQ(pg::Timestamp({sys_days(1999y / 1 / 1), 0s}), time) << "the last output is never reached";
  }
  std::int64_t n = 0;
  EXPECT_FALSE(pg::Result().readRow(0, n)) << "an empty result has no row";
}

}  // namespace
