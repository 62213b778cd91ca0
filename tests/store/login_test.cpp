// Logins against a real server: the SCRAM salted password is derived once per
// (password, salt, iteration count) and reused, without ever letting a login
// through that the server would refuse.
#include "pg/connection.h"
#include "pg/detail/scram_keys.h"
#include "run.h"
#include "support/testpg.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using storetest::RunAwait;

using Login = std::expected<std::string, std::string>;  // current_user, or the error text

// Role and password travel as separate keywords, so a password ending in a space needs no quoting.
// The passfile path cannot exist, which keeps libpq from filling in an empty password from the
// user's own password file.
pg::Settings loginAs(const std::string& role, const std::string& password) {
  pg::Settings s;
  s.conninfo = "host=localhost port=5432 dbname=talmeraweb sslmode=disable";
  s.keywords = {{"user", role}, {"password", password}, {"passfile", "/dev/null/none"}, {"gssencmode", "disable"}};
  return s;
}

// The settings are taken by value because the coroutine may suspend after the caller's temporaries
// are gone; a reference would dangle.
asio::awaitable<Login> logIn(asio::any_io_executor executor, pg::Settings settings) {
  pg::Connection conn(executor, std::move(settings));
  auto out = co_await conn.execute("select current_user::text", {});
  // There is no separate connect step, so a refused login surfaces here as the error of the first
  // statement.
  if (!out) co_return std::unexpected(out.error().text);
  auto user = out->text(0, 0);
  if (!user) co_return std::unexpected(user.error().text);
  // The text is copied into a string, since the result and the connection end with this coroutine.
  co_return std::string(*user);
}

// No test drops the roles it creates in the shared cluster, so each test needs role names of its
// own.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster().ok()) << cluster().error(); }
  static testpg::Cluster& cluster() { return testpg::Cluster::Shared(); }

  // Each call opens a new connection and so makes a whole login; whatever is reused between calls
  // must be kept outside the connection.
  Login login(const std::string& role, const std::string& password) {
    return RunAwait(io, logIn(io.get_executor(), loginAs(role, password)));
  }

  // A failed ASSERT leaves only this helper: the test is marked as failed, but its next lines
  // still run.
  void sql(const std::string& text) {
    auto done = cluster().exec(text);
    ASSERT_TRUE(done) << text << ": " << done.error();
  }

  // Gives an empty string when the query fails, the role is absent or it has no password.
  std::string storedSecret(const std::string& role) {
    auto rows = cluster().exec("select rolpassword from pg_authid where rolname = " + testpg::Literal(role));
    if (!rows || rows->size() != 1) return {};
    return (*rows)[0][0].value_or("");
  }

  // Derivations so far; -1 where the build uses the shared libpq, which
  // derives on every SCRAM login and cannot count.
  static std::int64_t derivations() {
#if PG_KEEPS_LOGIN_KEYS
    return static_cast<std::int64_t>(pg::detail::SaltedPasswordDerivations());
#else
    return -1;
#endif
  }
  static bool counting() { return derivations() >= 0; }

  asio::io_context io;
};

constexpr const char* notCounting =
    "built against the shared libpq (see CMake's \"libpq:\" line): logins derive every time, nothing to count";

// Callers search for this inside the error, because libpq puts its own words around the server's
// message.
std::string refusal(const std::string& role) { return "password authentication failed for user \"" + role + "\""; }

TEST_F(LoginTest, ManyLoginsInARowDeriveOnce) {
  if (!counting()) GTEST_SKIP() << notCounting;
  sql("create role keys_repeat login password 'repeat-secret'");
  // The count is not reset between tests, so only the difference from a reading taken just before
  // means anything.
  const auto before = derivations();
  for (int i = 0; i < 25; ++i) {
    auto got = login("keys_repeat", "repeat-secret");
    ASSERT_TRUE(got) << "login " << i << ": " << got.error();
    EXPECT_EQ("keys_repeat", *got);
  }
  EXPECT_EQ(1, derivations() - before);
}

TEST_F(LoginTest, AChangedPasswordIsANewDerivationAndTheOldOneIsRefused) {
  sql("create role keys_change login password 'first-secret'");
  struct Step {
    const char* alter;     // run before the login, or null
    const char* password;  // of the login
    bool accepted;
    int derived;  // derivations the login adds
  };
  // The steps depend on their order, as each starts from the keys and password left by those
  // before. A refused password is derived once and then reused too: its second try adds 0 and is
  // still refused. It also leaves the good key in place, so "second-secret" adds 0 right after.
  const Step steps[] = {
      {nullptr, "first-secret", true, 1},
      {nullptr, "first-secret", true, 0},
      {"alter role keys_change password 'second-secret'", "second-secret", true, 1},
      {nullptr, "second-secret", true, 0},
      // The old password under the new salt: derived, and the server refuses it.
      {nullptr, "first-secret", false, 1},
      {nullptr, "first-secret", false, 0},
      {nullptr, "second-secret", true, 0},
      // The same password set again gets a new salt, so a new key.
      {"alter role keys_change password 'second-secret'", "second-secret", true, 1},
      {nullptr, "second-secret", true, 0},
  };
  std::string secret = storedSecret("keys_change");
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    if (s.alter) {
      sql(s.alter);
      std::string changed = storedSecret("keys_change");
      // The stored secret includes the salt. At step 7 the password is set to what it already was,
      // so only a new salt can make the two secrets differ.
      EXPECT_NE(secret, changed) << "step " << i << ": the salt did not change";
      secret = changed;
    }
    const auto before = derivations();
    auto got = login("keys_change", s.password);
    if (s.accepted) {
      // The message is evaluated only if the check fails, which is when there is an error to read.
      EXPECT_TRUE(got) << "step " << i << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << "step " << i << ": let in";
      EXPECT_NE(std::string::npos, got.error().find(refusal("keys_change"))) << "step " << i << ": " << got.error();
    }
    if (counting()) {
      EXPECT_EQ(s.derived, derivations() - before) << "step " << i;
    }
  }
}

TEST_F(LoginTest, AWrongPasswordIsNeverRememberedAsGood) {
  sql("create role keys_wrong login password 'right-secret'");
  // The wrong passwords include a repeat, one cut short, one with a trailing space and one
  // differing in case. A right login follows each, to show that a refusal does not spoil the good
  // key.
  for (const char* wrong : {"wrong-secret", "wrong-secret", "right-secre", "right-secret ", "Right-secret", ""}) {
    auto got = login("keys_wrong", wrong);
    ASSERT_FALSE(got) << "let in with '" << wrong << "'";
    // An empty password is refused by libpq before the exchange.
    const std::string expected = *wrong ? refusal("keys_wrong") : "no password supplied";
    EXPECT_NE(std::string::npos, got.error().find(expected)) << wrong << ": " << got.error();
    auto right = login("keys_wrong", "right-secret");
    EXPECT_TRUE(right) << "after '" << wrong << "': " << right.error();
  }
}

TEST_F(LoginTest, TheTableIsBoundedAndDropsTheLeastRecentlyUsed) {
  if (!counting()) GTEST_SKIP() << notCounting;
  sql("create role keys_bound login password 'kept-secret'");
  ASSERT_TRUE(login("keys_bound", "kept-secret"));
  // A few other keys, each used once: the kept one stays while it is used in
  // between; a long run of others pushes it out.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(login("keys_bound", "other-" + std::to_string(i)));
    const auto before = derivations();
    ASSERT_TRUE(login("keys_bound", "kept-secret"));
    // The login just made also renews the kept key's place as most recently used, ready for the
    // next round.
    EXPECT_EQ(0, derivations() - before) << "forgotten after " << i + 1 << " other key(s)";
  }
  // The kept key is not used during this run, so it is pushed out only if the table holds at most
  // 40 keys. A larger table would need a longer run here.
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(login("keys_bound", "flood-" + std::to_string(i)));
  const auto before = derivations();
  ASSERT_TRUE(login("keys_bound", "kept-secret"));
  EXPECT_EQ(1, derivations() - before) << "40 other keys and the first one still kept";
}

TEST_F(LoginTest, Md5AndTrustLoginsAreUnaffected) {
  // Both statements go in one call, so the setting is in force when the password is stored.
  sql("set password_encryption = 'md5'; create role keys_md5 login password 'md5-secret'");
  sql("create role keys_trust login password 'trust-secret'");
  // With a SCRAM secret stored, the server would use SCRAM even under an md5 line, and the zero
  // derivations expected below would not hold.
  ASSERT_TRUE(storedSecret("keys_md5").starts_with("md5")) << storedSecret("keys_md5");
  // "localhost" may resolve to either loopback address, so both get a line.
  for (const char* address : {"127.0.0.1/32", "::1/128"}) {
    for (const char* line : {"host all keys_md5 %s md5", "host all keys_trust %s trust"}) {
      char text[100];
      std::snprintf(text, sizeof text, line, address);
      auto added = cluster().addHbaLine(text);
      ASSERT_TRUE(added) << added.error();
    }
  }
  struct Case {
    const char* role;
    const char* password;
    bool accepted;
  };
  // Under trust the server never asks for a password, so a wrong one and even an empty one get in.
  const Case cases[] = {
      {"keys_md5", "md5-secret", true},   {"keys_md5", "md5-secret", true},   {"keys_md5", "wrong", false},
      {"keys_trust", "trust-secret", true}, {"keys_trust", "anything", true}, {"keys_trust", "", true},
  };
  for (const auto& c : cases) {
    const auto before = derivations();
    auto got = login(c.role, c.password);
    if (c.accepted) {
      EXPECT_TRUE(got) << c.role << " '" << c.password << "': " << got.error();
    } else {
      ASSERT_FALSE(got) << c.role << " '" << c.password << "': let in";
      EXPECT_NE(std::string::npos, got.error().find(refusal(c.role))) << got.error();
    }
    if (counting()) {
      EXPECT_EQ(0, derivations() - before) << c.role << ": no SCRAM exchange expected";
    }
  }
}

TEST_F(LoginTest, ManyFirstLoginsAtOnce) {
  sql("create role keys_herd login password 'herd-secret'");
  constexpr int threadCount = 8;
  constexpr int loginsPerThread = 6;  // every third one with a wrong password
  std::atomic<int> accepted{0}, refused{0}, wrong{0};
  const auto before = derivations();
  {
    // Each context is run by one thread, so the threads meet only in what logins share. Nothing
    // starts until run() is called, which lets the first logins overlap. The pointers are needed
    // because an io_context cannot be moved.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int t = 0; t < threadCount; ++t) {
      contexts.push_back(std::make_unique<asio::io_context>());
      for (int i = 0; i < loginsPerThread; ++i) {
        const bool right = i % 3 != 2;
        auto settings = loginAs("keys_herd", right ? "herd-secret" : "herd-wrong");
        asio::co_spawn(*contexts.back(), logIn(contexts.back()->get_executor(), std::move(settings)),
                       [&, right](std::exception_ptr e, Login got) {
                         if (e) {
                           ++wrong;
                         } else if (right) {
                           ++(got && *got == "keys_herd" ? accepted : wrong);
                         } else {
                           ++(!got && got.error().find(refusal("keys_herd")) != std::string::npos ? refused : wrong);
                         }
                       });
      }
    }
    std::vector<std::thread> threads;
    for (auto& io : contexts) threads.emplace_back([&io] { io->run(); });
    for (auto& t : threads) t.join();
  }
  // Of each thread's six logins, i = 2 and i = 5 use the wrong password: 32 of 48 are accepted and
  // 16 refused. The sums need loginsPerThread to be a multiple of three.
  EXPECT_EQ(threadCount * loginsPerThread * 2 / 3, accepted.load());
  EXPECT_EQ(threadCount * loginsPerThread / 3, refused.load());
  EXPECT_EQ(0, wrong.load());
  if (counting()) {
    const auto herd = derivations() - before;
    EXPECT_GE(herd, 2);  // each of the two passwords once at least
    // Logins that overlap may each derive the same key before one has stored it, so the exact
    // number is open. Once they have all finished, one more login must add none.
    EXPECT_LE(herd, threadCount * loginsPerThread);
    const auto after = derivations();
    ASSERT_TRUE(login("keys_herd", "herd-secret"));
    EXPECT_EQ(0, derivations() - after);
  }
}

}  // namespace
