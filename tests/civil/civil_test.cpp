#include "civil/civil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using civil::Date;

// Dates counted by the textbook days-from-civil algorithm, at the ends of what
// a timestamp can hold and where the 400-year shift changes.
TEST(Calendar, KnownDates) {
  struct Case {
    std::int64_t day;
    Date date;
  };
  const Case cases[] = {
      {0, {1970, 1, 1}},
      {-1, {1969, 12, 31}},
      {19729, {2024, 1, 7}},
      {11016, {2000, 2, 29}},
      {-719528, {0, 1, 1}},            // 1 BC
      {-719529, {-1, 12, 31}},         // 2 BC
      {-2440588, {-4713, 11, 24}},     // the day of Julian day 0
      {106751, {2262, 4, 11}},         // where nanoseconds since 1970 end
      {10957, {2000, 1, 1}},
      {146097, {2370, 1, 1}},          // one cycle on
      {-146097, {1570, 1, 1}},         // one cycle back
      {11249469, {32770, 1, 1}},       // beyond std::chrono::year
      {-12687428, {-32767, 1, 1}},
      {106751991, {294247, 1, 10}},    // where microseconds since 1970 end
      {106778522, {294319, 9, 1}},     // PostgreSQL's last years (294276 AD)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(civil::DateOfDay(c.day), c.date) << c.day;
    EXPECT_EQ(civil::DayOfDate(c.date), c.day) << c.day;
  }
}

// Every day of three cycles around the cycle boundaries follows the day
// before it, whichever way it is counted.
TEST(Calendar, ConsecutiveDays) {
  for (std::int64_t start : {std::int64_t{-146097 * 5 - 200}, std::int64_t{-200}, std::int64_t{146097 * 700 - 200}}) {
    Date before = civil::DateOfDay(start - 1);
    for (std::int64_t day = start; day < start + 3 * 146097; ++day) {
      const Date d = civil::DateOfDay(day);
      const bool nextDay = d.year == before.year && d.month == before.month && d.day == before.day + 1;
      const bool nextMonth = d.year == before.year && d.month == before.month + 1 && d.day == 1;
      const bool nextYear = d.year == before.year + 1 && d.month == 1 && d.day == 1 && before.month == 12 &&
                            before.day == 31;
      ASSERT_TRUE(nextDay || nextMonth || nextYear) << day;
      ASSERT_EQ(civil::DayOfDate(d), day);
      before = d;
    }
  }
}

TEST(Calendar, NoSuchDate) {
  for (Date d : {Date{2023, 2, 29}, Date{1900, 2, 29}, Date{2024, 4, 31}, Date{2024, 13, 1}, Date{2024, 0, 1},
                 Date{2024, 1, 0}, Date{40000, 2, 30}, Date{-40000, 6, 31}}) {
    EXPECT_EQ(civil::DayOfDate(d), std::nullopt) << d.year << "-" << d.month << "-" << d.day;
  }
  EXPECT_TRUE(civil::DayOfDate({2000, 2, 29}));
  EXPECT_TRUE(civil::DayOfDate({-4, 2, 29}));  // 5 BC was a leap year
}

TEST(Calendar, Reading) {
  const auto r = civil::ReadingOf(1704640045);  // 2024-01-07 15:07:25
  EXPECT_EQ(r.date, (Date{2024, 1, 7}));
  EXPECT_EQ(r.hour, 15u);
  EXPECT_EQ(r.minute, 7u);
  EXPECT_EQ(r.second, 25u);
  const auto before = civil::ReadingOf(-1);  // one second before 1970
  EXPECT_EQ(before.date, (Date{1969, 12, 31}));
  EXPECT_EQ(before.hour * 3600 + before.minute * 60 + before.second, 86399u);
  const auto last = civil::ReadingOf(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  EXPECT_EQ(last.date, (Date{294247, 1, 10}));
}

// The texts of a date: as addresses write it, and the server's era form of
// its year, which must go back to the same year.
TEST(Calendar, DateTextsAndTheServersEra) {
  const struct {
    Date date;
    const char* text;
    std::int64_t eraYear;
    bool bc;
  } cases[] = {
      {{2024, 1, 7}, "2024-01-07", 2024, false},
      {{1, 1, 1}, "0001-01-01", 1, false},
      {{0, 12, 31}, "0000-12-31", 1, true},   // 1 BC
      {{-1, 1, 1}, "-001-01-01", 2, true},    // 2 BC
      {{-4712, 11, 24}, "-4712-11-24", 4713, true},
      {{294276, 12, 31}, "294276-12-31", 294276, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, civil::DateText(c.date)) << c.text;
    const civil::EraYear era = civil::EraOf(c.date.year);
    EXPECT_EQ(c.eraYear, era.year) << c.text;
    EXPECT_EQ(c.bc, era.bc) << c.text;
    EXPECT_EQ(c.date.year, civil::YearOfEra(era.year, era.bc)) << c.text;
  }
  EXPECT_FALSE(civil::YearOfEra(0, false)) << "no year 0 AD";
  EXPECT_FALSE(civil::YearOfEra(0, true)) << "no year 0 BC";
}

TEST(Calendar, DaysAfter) {
  const struct {
    Date from;
    std::int64_t days;
    Date to;
  } cases[] = {
      {{2024, 2, 28}, 1, {2024, 2, 29}},
      {{2023, 2, 28}, 1, {2023, 3, 1}},
      {{2024, 1, 1}, -1, {2023, 12, 31}},
      {{1, 1, 1}, -1, {0, 12, 31}},
      {{9999, 12, 31}, 1, {10000, 1, 1}},
      {{2024, 1, 7}, 0, {2024, 1, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.to, civil::DaysAfter(c.from, c.days)) << civil::DateText(c.from);
}

}  // namespace
