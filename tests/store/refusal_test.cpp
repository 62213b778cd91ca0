// Reading a failed login's message, and the pause before the next login.
#include "pg/detail/login.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace {

using namespace std::chrono_literals;

// Verbose messages put the SQLSTATE after the severity and add a LOCATION line. Parsing must
// return the code separately and leave the text as it reads at default verbosity.
TEST(ParseVerboseLoginFailure, TakesTheSqlstateOutAndLeavesLibpqsDefaultText) {
  struct Case {
    const char* name;
    const char* verbose;
    const char* text;
    const char* sqlstate;
  };
  // In the first case "FATAL:  53300: sorry" becomes "FATAL:  sorry" with the code 53300, and the
  // LOCATION line goes. DETAIL and HINT lines stay, as do the lines about an address tried
  // earlier. Only a code directly after the severity counts, so "12345:" inside a database name
  // and "ABCDE:" after DETAIL remain. A message without a code loses just its trailing newline.
  const Case cases[] = {
      {"server refusal",
       "connection to server at \"localhost\" (::1), port 5432 failed: FATAL:  53300: sorry, too many clients "
       "already\nLOCATION:  InitProcess, proc.c:361\n",
       "connection to server at \"localhost\" (::1), port 5432 failed: FATAL:  sorry, too many clients already",
       "53300"},
      {"detail and hint stay",
       "connection to server at \"localhost\" (127.0.0.1), port 5432 failed: FATAL:  28P01: password "
       "authentication failed for user \"talmera\"\nDETAIL:  Role \"talmera\" does not exist.\nHINT:  Ask.\n"
       "LOCATION:  auth_failed, auth.c:335\n",
       "connection to server at \"localhost\" (127.0.0.1), port 5432 failed: FATAL:  password authentication "
       "failed for user \"talmera\"\nDETAIL:  Role \"talmera\" does not exist.\nHINT:  Ask.",
       "28P01"},
      {"a refused address before the server's answer",
       "connection to server at \"localhost\" (::1), port 5432 failed: Connection refused\n\tIs the server "
       "running on that host and accepting TCP/IP connections?\nconnection to server at \"localhost\" "
       "(127.0.0.1), port 5432 failed: FATAL:  57P03: the database system is starting up\nLOCATION:  x, y.c:1\n",
       "connection to server at \"localhost\" (::1), port 5432 failed: Connection refused\n\tIs the server "
       "running on that host and accepting TCP/IP connections?\nconnection to server at \"localhost\" "
       "(127.0.0.1), port 5432 failed: FATAL:  the database system is starting up",
       "57P03"},
      {"libpq's own failure",
       "connection to server at \"localhost\" (127.0.0.1), port 1 failed: Connection refused\n\tIs the server "
       "running on that host and accepting TCP/IP connections?\n",
       "connection to server at \"localhost\" (127.0.0.1), port 1 failed: Connection refused\n\tIs the server "
       "running on that host and accepting TCP/IP connections?",
       ""},
      {"no location sent",
       "connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: FATAL:  53300: sorry, too many clients "
       "already\n",
       "connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: FATAL:  sorry, too many clients already",
       "53300"},
      {"a message that looks like a code is left alone",
       "connection to server at \"h\" (127.0.0.1), port 5432 failed: FATAL:  3D000: database \"x:  12345: y\" "
       "does not exist\nDETAIL:  ABCDE: z\n",
       "connection to server at \"h\" (127.0.0.1), port 5432 failed: FATAL:  database \"x:  12345: y\" does not "
       "exist\nDETAIL:  ABCDE: z",
       "3D000"},
      {"lower-case is no code", "x failed: FATAL:  abcde: no\n", "x failed: FATAL:  abcde: no", ""},
      {"timeout", "timeout expired\n", "timeout expired", ""},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    const pg::LoginFailure got = pg::ParseVerboseLoginFailure(c.verbose);
    EXPECT_EQ(c.text, got.text) << c.name;
    EXPECT_EQ(c.sqlstate, got.sqlstate) << c.name;
  }
}

TEST(IsPassingRefusal, OnlyAFullOrStartingServer) {
  EXPECT_TRUE(pg::IsPassingRefusal("53300"));
  EXPECT_TRUE(pg::IsPassingRefusal("57P03"));
  // Other login refusals, among them a wrong password and a missing database, would not pass by
  // waiting, and codes close to the accepted two must not match either.
  for (const char* other : {"", "28P01", "28000", "3D000", "57P01", "53200", "08006"}) {
    EXPECT_FALSE(pg::IsPassingRefusal(other)) << other;
  }
}

// Without its random share: 4 ms first, each pause double the one before,
// up to 256 ms, where it stays.
TEST(LoginRetryPause, DoublesFromFourMillisecondsToACap) {
  // A random value of 0 leaves nothing out of the pause, so the doubling can be checked exactly.
  auto full = pg::LoginRetryPause(0, 0);
  EXPECT_EQ(full, 4ms);
  EXPECT_EQ(pg::LoginRetryPause(-3, 0), full) << "a negative count is the first pause";
  for (int attempt = 1; attempt < 40; ++attempt) {
    const auto next = pg::LoginRetryPause(attempt, 0);
    // Standing still is accepted only at 256ms: the pauses go 4, 8, 16, 32, 64, 128 and reach 256
    // at attempt 6. A sequence that stalled earlier would fail here.
    EXPECT_TRUE(next == 2 * full || (next == full && full == 256ms)) << attempt;
    full = next;
  }
  EXPECT_EQ(full, 256ms);
  // The largest count must still give the cap, so the doubling may not overflow on the way.
  EXPECT_EQ(pg::LoginRetryPause(std::numeric_limits<int>::max(), 0), 256ms);
}

// The random share left out reaches from nothing to half the pause, never
// more, and follows the random value.
TEST(LoginRetryPause, LeavesOutARandomShareOfUpToHalf) {
  constexpr std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
  // Covers pauses of 4, 8 and 32ms, the first one at the cap (attempt 6) and one long past it.
  for (int attempt : {0, 1, 3, 6, 39}) {
    const auto full = pg::LoginRetryPause(attempt, 0);
    auto lowest = full, highest = std::chrono::microseconds(0);
    // At the cap the share reaches up to 128ms, which is 128,000 microseconds. This run of
    // consecutive values is longer than that, so in whole microseconds it has room to reach both
    // exact ends.
    for (std::uint32_t random = 0; random <= 200000; ++random) {
      const auto pause = pg::LoginRetryPause(attempt, random);
      lowest = std::min(lowest, pause);
      highest = std::max(highest, pause);
    }
    // Values near the top of the 32-bit range check that the arithmetic doesn't overflow and push
    // the pause out of its bounds.
    for (std::uint32_t random : {most / 3, most / 2, most - 1, most}) {
      const auto pause = pg::LoginRetryPause(attempt, random);
      EXPECT_GE(pause, full / 2) << attempt << " " << random;
      EXPECT_LE(pause, full) << attempt << " " << random;
    }
    EXPECT_EQ(highest, full) << attempt;
    // Together with the line above this requires both ends to be reached exactly, so a share that
    // is too small fails as well as one that is too large.
    EXPECT_EQ(lowest, full / 2) << attempt;
  }
  EXPECT_NE(pg::LoginRetryPause(5, 1), pg::LoginRetryPause(5, 2)) << "the random share shows";
}

}  // namespace
