// Connect: the password sources, the fixed connection settings, one server
// connection per handle.
#include "database/database.h"
#include "pg/connection.h"
#include "fake_server.h"
#include "run.h"
#include "support/testpg.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <map>

namespace {

namespace asio = boost::asio;
using storetest::RunAwait;

// A temporary folder, removed with its files.
class TempDir {
 public:
  // mkdtemp overwrites the X's of its argument, so name has to be a writable local array and not a
  // pointer to a literal. Each object gets a folder of its own, which lets one test hold several
  // side by side, such as a named password file next to an empty home.
  TempDir() {
    char name[] = "/tmp/storetest.XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  // Creates or truncates the file and returns its full path. The mode is set with chmod after
  // writing, because a mode given at creation would be narrowed by the umask and a case such as
  // 0644 might not get the bits it is about.
  std::string write(const std::string& name, const std::string& content, mode_t mode) const {
    std::string file = path_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode changes and before the caller hands the path to the code under test.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    ::chmod(file.c_str(), mode);
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets environment variables for its lifetime, restoring them afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable, which differs from setting it to "": the tests rely on both
  // states. The old value is recorded before the change, since it could not be read back
  // afterwards.
  void set(const char* name, const char* value) {
    remember(name);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An entry without a value stands for a variable that did not exist, so it is unset again
  // instead of being left behind as an empty string.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    // The first call for a name decides what is restored. When SetUp unsets PGPASSWORD and a test
    // then sets it twice, the value from before SetUp comes back, not one of the test's own.
    if (saved_.count(name)) return;
    const char* old = std::getenv(name);
    // The text is copied into a string because the pointer from getenv may no longer be valid once
    // setenv or unsetenv changes the variable.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The fields are host, port, database, user and password. Cases put this line behind lines that
// should not match, so a result of "secret" shows that the search went past them.
const std::string good = "localhost:5432:talmeraweb:talmera:secret\n";

TEST(LookupPassword, FollowsTheRulesOfThePasswordFile) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    // An empty string means that no password was found, but also that a matching line held an
    // empty one; the lookup result does not tell the two apart.
    std::string want;
  };
  // The backslashes are doubled for C++: "pa\\:ss" is pa\:ss in the file and has to come out as
  // pa:ss. The row with the empty password keeps the good line behind it and still wants "", which
  // shows that the first match ends the search even when it yields nothing.
  const Case cases[] = {
      {"exact match", good, 0600, "secret"},
      {"read-only for the owner", good, 0400, "secret"},
      {"group may read", good, 0640, ""},
      {"others may read", good, 0604, ""},
      {"owner may execute", good, 0700, ""},
      {"wildcards", "*:*:*:*:star\n", 0600, "star"},
      {"first match wins", "*:*:*:*:first\n" + good, 0600, "first"},
      {"other host, port, database, user skipped",
       "127.0.0.1:5432:talmeraweb:talmera:a\nlocalhost:5433:talmeraweb:talmera:b\n"
       "localhost:5432:other:talmera:c\nlocalhost:5432:talmeraweb:postgres:d\n" + good,
       0600, "secret"},
      {"a wildcard is a whole field only", "local*:5432:talmeraweb:talmera:no\n" + good, 0600, "secret"},
      {"comments and empty lines skipped", "#localhost:5432:talmeraweb:talmera:no\n\n\n" + good, 0600, "secret"},
      {"four and six fields skipped",
       "localhost:5432:talmeraweb:talmera\nlocalhost:5432:talmeraweb:talmera:x:y\n" + good, 0600, "secret"},
      {"escaped colon stays in the field", "localhost:5432:talmeraweb:talmera:pa\\:ss\n", 0600, "pa:ss"},
      {"escaped backslash", "localhost:5432:talmeraweb:talmera:a\\\\b\n", 0600, "a\\b"},
      {"escape inside a matching field", "local\\host:5432:talmeraweb:talmera:esc\n", 0600, "esc"},
      {"an escaped colon does not split fields", "localhost\\:5432:talmeraweb:talmera:x:y\n" + good, 0600,
       "secret"},
      {"password with a star and spaces", "localhost:5432:talmeraweb:talmera: * two words \n", 0600,
       " * two words "},
      {"empty password in the first match", "localhost:5432:talmeraweb:talmera:\n" + good, 0600, ""},
      {"crlf line ends", "# comment\r\nlocalhost:5432:talmeraweb:talmera:crlf\r\n", 0600, "crlf"},
      {"no final line feed", "localhost:5432:talmeraweb:talmera:last", 0600, "last"},
      {"no matching line", "other:5432:talmeraweb:talmera:x\n", 0600, ""},
      {"empty file", "", 0600, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string file = dir.write("pgpass", c.content, c.mode);
    // The password is left unset so that the file is consulted. The home folder holds no .pgpass,
    // so a refused file cannot be covered up by a password from there.
    database::PasswordEnvironment env{std::nullopt, file, dir.path()};
    EXPECT_EQ(c.want, database::LookupPassword(env)) << c.name;
  }
}

TEST(LookupPassword, ChoosesTheSourceByTheEnvironment) {
  TempDir dir;
  // Each source holds a different password, so the returned text itself tells which source was
  // used.
  const std::string passfile = dir.write("named", "*:*:*:*:from-pgpassfile\n", 0600);
  dir.write(".pgpass", "*:*:*:*:from-home\n", 0600);
  TempDir emptyHome;
  TempDir looseHome;
  looseHome.write(".pgpass", "*:*:*:*:loose\n", 0644);

  struct Case {
    const char* name;
    database::PasswordEnvironment env;
    std::string want;
  };
  // An empty PGPASSFILE counts as unset and leads to HOME, whereas one that names a missing file
  // or a folder ends in "", although dir has a usable .pgpass. In the same way a PGPASSWORD that
  // is set but empty wins over both files.
  const Case cases[] = {
      {"PGPASSWORD first", {"from-env", passfile, dir.path()}, "from-env"},
      {"PGPASSWORD set but empty", {"", passfile, dir.path()}, ""},
      {"PGPASSFILE", {std::nullopt, passfile, dir.path()}, "from-pgpassfile"},
      {"empty PGPASSFILE falls back to HOME", {std::nullopt, "", dir.path()}, "from-home"},
      {"unset PGPASSFILE falls back to HOME", {std::nullopt, std::nullopt, dir.path()}, "from-home"},
      {"PGPASSFILE missing", {std::nullopt, dir.path() + "/none", dir.path()}, ""},
      {"PGPASSFILE a folder", {std::nullopt, dir.path(), dir.path()}, ""},
      {"no .pgpass in HOME", {std::nullopt, std::nullopt, emptyHome.path()}, ""},
      {"loose .pgpass in HOME", {std::nullopt, std::nullopt, looseHome.path()}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, database::LookupPassword(c.env)) << c.name;
  }
}

// The value of a keyword in the settings; "" when absent.
std::string keyword(const pg::Settings& settings, std::string_view name) {
  for (const auto& [key, value] : settings.keywords) {
    // The first entry with the name wins. An absent keyword and one with an empty value look the
    // same to the caller.
    if (key == name) return value;
  }
  return {};
}

TEST(Connector, GivesLibpqEveryAddressOfLocalhostInOrder) {
  const std::vector<std::string> addresses = database::HostAddresses("localhost");
  ASSERT_FALSE(addresses.empty());
  // Membership is checked, not the position, because the resolver may list the IPv6 loopback
  // address first.
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  std::string hosts, hostaddrs;
  for (const std::string& a : addresses) {
    hosts += (hosts.empty() ? "" : ",") + std::string("localhost");
    hostaddrs += (hostaddrs.empty() ? "" : ",") + a;
  }
  const pg::Settings settings = database::Connector(5432).Settings();
  EXPECT_EQ(hosts, keyword(settings, "host"));
  EXPECT_EQ(hostaddrs, keyword(settings, "hostaddr"));
  // The top-level domain .invalid is reserved and does not resolve, so this covers a failed
  // lookup, which gives an empty list.
  EXPECT_TRUE(database::HostAddresses("no-such-host.invalid").empty());
}

// With an address supplied, the message of libpq shows just that address. The rewrite has to
// handle each line of a message with several attempts, and to leave alone text that already
// carries the name, has no address in it, or quotes a name such as "db".
TEST(Connector, NamesTheServerAsLibpqDoesWhenItLooksTheNameUp) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"connection to server at \"127.0.0.1\", port 5432 failed: Connection refused\n",
       "connection to server at \"localhost\" (127.0.0.1), port 5432 failed: Connection refused\n"},
      {"connection to server at \"::1\", port 5432 failed: x\nconnection to server at \"127.0.0.1\", port 5432 failed: y\n",
       "connection to server at \"localhost\" (::1), port 5432 failed: x\nconnection to server at \"localhost\" "
       "(127.0.0.1), port 5432 failed: y\n"},
      {"connection to server at \"localhost\" (127.0.0.1), port 5432 failed: z",
       "connection to server at \"localhost\" (127.0.0.1), port 5432 failed: z"},
      {"timeout expired", "timeout expired"},
      {"connection to server at \"db\", port 5432 failed", "connection to server at \"db\", port 5432 failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, database::NamedAfterHost(c.text)) << c.text;
}

// Base of the tests that talk to a server. The cluster is shared between tests, so a test that
// stops it or changes a role has to undo that itself. Members are destroyed in reverse order: the
// home folder goes first, then the environment is restored, then the io_context ends.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so a cluster that did not
    // start is reported here with its own error.
    ASSERT_TRUE(cluster().ok()) << cluster().error();
    // Each test chooses its own password source.
    env.set("PGPASSWORD", nullptr);
    env.set("PGPASSFILE", nullptr);
    // HOME points to a new, empty folder, which keeps a .pgpass of the person running the tests
    // from supplying a password.
    env.set("HOME", home.path().c_str());
    env.set("PGCONNECT_TIMEOUT", nullptr);
  }
  static testpg::Cluster& cluster() { return testpg::Cluster::Shared(); }

  // Runs one statement through a fresh handle.
  std::expected<pg::Result, pg::Error> statement(const char* sql) {
    // A new handle is made for each call, so tests can change the environment between two calls
    // and see the effect on the second.
    auto store = database::Connect(io.get_executor());
    // A failure to make the handle is turned into a pg::Error of the connect stage, so callers
    // check one kind of error wherever the attempt stopped.
    if (!store) return std::unexpected(pg::Error{pg::Stage::Connect, store.error().text, {}});
    return RunAwait(io, run(*store, sql));
  }

  // Takes the store by reference, so the caller has to keep it alive until the coroutine ends. The
  // handle is closed after the result has been taken, whether the statement succeeded or not.
  static asio::awaitable<std::expected<pg::Result, pg::Error>> run(database::Store& store, const char* sql) {
    auto out = co_await store.connection().execute(sql, {});
    store.Close();
    co_return out;
  }

  asio::io_context io;
  ScopedEnv env;
  TempDir home;
};

TEST_F(ConnectTest, LogsInWithThePasswordFromEachSource) {
  const std::string password = cluster().password();
  TempDir files;
  const std::string tight = files.write("tight", "localhost:5432:talmeraweb:talmera:" + password + "\n", 0600);
  const std::string loose = files.write("loose", "localhost:5432:talmeraweb:talmera:" + password + "\n", 0644);
  // This file holds the right password and stays in place for all cases. The row with the loose
  // PGPASSFILE must fail nevertheless, which shows that a refused file does not fall back to HOME.
  home.write(".pgpass", "*:*:*:talmera:" + password + "\n", 0600);
  struct Case {
    const char* name;
    const char* pgpassword;
    const char* pgpassfile;
    bool logsIn;
  };
  // The rows borrow the character data of password, tight and loose, so those strings must outlive
  // the table and stay unchanged. The empty PGPASSFILE in the third row is what sends the lookup
  // to HOME.
  const Case cases[] = {
      {"PGPASSWORD", password.c_str(), nullptr, true},
      {"PGPASSFILE", nullptr, tight.c_str(), true},
      {".pgpass in HOME", nullptr, "", true},
      {"password file others may read", nullptr, loose.c_str(), false},
      {"wrong PGPASSWORD beats a right file", "wrong", tight.c_str(), false},
  };
  for (const auto& c : cases) {
    env.set("PGPASSWORD", c.pgpassword);
    env.set("PGPASSFILE", c.pgpassfile);
    auto out = statement("select current_user");
    if (c.logsIn) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().text;
      EXPECT_EQ("talmera", out->text(0, 0)) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      // The error text may end up in logs, so it must not contain the password.
      EXPECT_EQ(std::string::npos, out.error().text.find(password)) << c.name;
      // There are two ways to fail: the server rejects a wrong password, while libpq itself gives
      // up when the server asks for one and it has none.
      EXPECT_TRUE(out.error().text.find("password authentication failed") != std::string::npos ||
                  out.error().text.find("no password supplied") != std::string::npos)
          << c.name << ": " << out.error().text;
    }
  }
}

TEST_F(ConnectTest, TheEnvironmentCannotRedirectTheConnection) {
  env.set("PGPASSWORD", cluster().password().c_str());
  // The values are chosen to show: if one took effect, the connection would fail or a column of
  // the query below would differ. They are set together, so a single login covers them.
  const std::pair<const char*, const char*> redirects[] = {
      {"PGHOST", "/nonexistent"},
      {"PGHOSTADDR", "10.255.255.1"},
      {"PGPORT", "1"},
      {"PGUSER", "postgres"},
      {"PGDATABASE", "postgres"},
      {"PGSSLMODE", "require"},
      {"PGREQUIRESSL", "1"},
      {"PGGSSENCMODE", "require"},
      {"PGCLIENTENCODING", "LATIN1"},
      {"PGPASSFILE", "/nonexistent"},
      {"PGDATESTYLE", "SQL, DMY"},
  };
  for (const auto& [name, value] : redirects) env.set(name, value);
  auto out = statement(
      "select current_user, current_database(), inet_server_port(), current_setting('client_encoding'), "
      "current_setting('DateStyle'), current_setting('extra_float_digits'), "
      "(select ssl from pg_stat_ssl where pid = pg_backend_pid())::text, "
      "'2024-01-07 15:04:05+00'::timestamptz");
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ("talmera", out->text(0, 0));
  EXPECT_EQ("talmeraweb", out->text(0, 1));
  // inet_server_port() is null on a Unix socket, so this value also shows that the connection went
  // over TCP.
  EXPECT_EQ(5432, out->int64(0, 2));
  EXPECT_EQ("UTF8", out->text(0, 3));
  EXPECT_TRUE(out->text(0, 4)->starts_with("ISO")) << *out->text(0, 4);
  EXPECT_EQ("2", out->text(0, 5));
  EXPECT_EQ("false", out->text(0, 6));
  EXPECT_TRUE(out->time(0, 7)) << *out->text(0, 7);
}

TEST_F(ConnectTest, WhatTheParametersLeaveOpenFollowsTheEnvironment) {
  env.set("PGPASSWORD", cluster().password().c_str());
  env.set("PGAPPNAME", "from-the-environment");
  // One variable carries both outcomes: search_path is expected to reach the session, while the
  // date style must not displace ISO, which the reading of the timestamp below depends on.
  env.set("PGOPTIONS", "-c search_path=nowhere -c datestyle=SQL,DMY");
  auto out = statement(
      "select (select application_name from pg_stat_activity where pid = pg_backend_pid()), "
      "current_setting('search_path'), current_setting('DateStyle'), current_setting('extra_float_digits'), "
      "'2024-01-07 15:04:05+00'::timestamptz");
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ("from-the-environment", out->text(0, 0));
  EXPECT_EQ("nowhere", out->text(0, 1));
  EXPECT_TRUE(out->text(0, 2)->starts_with("ISO")) << "timestamps are still read in ISO: " << *out->text(0, 2);
  EXPECT_EQ("2", out->text(0, 3));
  EXPECT_TRUE(out->time(0, 4)) << *out->text(0, 4);

  // Settings that only the client acts on: this server is a primary without TLS.
  const std::pair<const char*, const char*> refusing[] = {
      {"PGTARGETSESSIONATTRS", "standby"},
      {"PGCHANNELBINDING", "require"},
  };
  for (const auto& [name, value] : refusing) {
    env.set(name, value);
    auto refused = statement("select 1");
    EXPECT_FALSE(refused) << name << " had no effect";
    // Cleared before the next round, so that each variable has to cause the refusal by itself.
    env.set(name, nullptr);
  }
}

TEST_F(ConnectTest, TheStartupPacketCarriesOurSettingsThenTheEnvironments) {
  // Every login is refused with a recognisable text. The start-up packet has been recorded by
  // then, so the test needs neither a password nor a session.
  storetest::FakeServer server(storetest::Refusal("28000", "recorded"));
  ASSERT_NE(0, server.port());
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::map<std::string, std::string> want;
  };
  const std::string ours = "-c datestyle=ISO,MDY -c extra_float_digits=2 -c client_connection_check_interval=500";
  const std::map<std::string, std::string> fixed = {
      {"user", "talmera"}, {"database", "talmeraweb"}, {"client_encoding", "UTF8"}, {"options", ours}};
  // Inserting into a map does not replace an existing key, so the entries passed in win over the
  // fixed ones. For the last case the longer "options" stays, and user, database and
  // client_encoding are filled in from fixed.
  auto with = [&fixed](std::map<std::string, std::string> more) {
    for (const auto& kv : fixed) more.insert(kv);
    return more;
  };
  const Case cases[] = {
      {"nothing set", {}, fixed},
      {"redirects ignored",
       {{"PGUSER", "postgres"}, {"PGDATABASE", "postgres"}, {"PGCLIENTENCODING", "LATIN1"}, {"PGOPTIONS", ""}},
       fixed},
      {"application name", {{"PGAPPNAME", "reader"}}, with({{"application_name", "reader"}})},
      {"options appended", {{"PGOPTIONS", "-c work_mem=64kB -c datestyle=SQL"}},
       with({{"options", ours + " -c work_mem=64kB -c datestyle=SQL"}})},
  };
  for (const auto& c : cases) {
    ScopedEnv caseEnv;
    // libpq reads these too, and some become start-up parameters. The parameters are compared as a
    // whole map, so a value from the surrounding environment would make a case fail.
    for (const char* name : {"PGAPPNAME", "PGOPTIONS", "PGDATESTYLE", "PGTZ", "PGGEQO", "PGSERVICE"}) {
      caseEnv.set(name, nullptr);
    }
    // Has to follow the clearing above, which would otherwise wipe the case's own values. The same
    // object is used, so the values from before the loop are still the ones restored.
    for (const auto& [name, value] : c.env) caseEnv.set(name, value);
    // The server keeps its logins across the cases, so each case is judged by the growth of the
    // list and by its last entry.
    const std::size_t before = server.logins().size();
    {
      pg::Connection conn(io.get_executor(), database::ConnectionSettings(server.port()));
      auto out = RunAwait(io, conn.execute("select 1", {}));
      ASSERT_FALSE(out) << c.name;
      // The text comes from the fake server, so finding it proves that the attempt got there and
      // did not fail earlier in the client.
      EXPECT_NE(std::string::npos, out.error().text.find("recorded")) << c.name << ": " << out.error().text;
    }
    const auto logins = server.logins();
    // Exactly one more login also means that the refused attempt was not repeated.
    ASSERT_EQ(before + 1, logins.size()) << c.name;
    // 196608 is 3 * 65536: the major version 3 in the high 16 bits and the minor version 0 in the
    // low ones.
    EXPECT_EQ(196608u, logins.back().protocol) << c.name << ": the start-up packet comes first, no TLS request";
    auto got = logins.back().parameters;
    EXPECT_EQ(c.want, got) << c.name;
  }
}

TEST_F(ConnectTest, TheSessionStartsWithTheSettingsOfTheSite) {
  env.set("PGPASSWORD", cluster().password().c_str());
  // The fixture does not clear this variable, and the exact comparison with "ISO, MDY" below
  // should not depend on where the tests run.
  env.set("PGDATESTYLE", nullptr);
  auto out = statement(
      "select current_setting('DateStyle'), current_setting('extra_float_digits'), "
      "current_setting('client_encoding'), current_setting('client_connection_check_interval')");
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ("ISO, MDY", out->text(0, 0));
  EXPECT_EQ("2", out->text(0, 1));
  EXPECT_EQ("UTF8", out->text(0, 2));
  // The start-up options give a plain 500; the server reads it as milliseconds and shows it with
  // the unit.
  EXPECT_EQ("500ms", out->text(0, 3));
}

// SetUp has removed both variables and left HOME without a .pgpass, so no source is left. The
// lookup does not report this itself: it surfaces as the error of the first statement.
TEST_F(ConnectTest, AMissingPasswordFailsWithTheAuthenticationError) {
  auto out = statement("select 1");
  ASSERT_FALSE(out);
  EXPECT_NE(std::string::npos, out.error().text.find("no password supplied")) << out.error().text;
}

// Gives the process id of the server backend as text. A failure travels in the same string with
// the prefix "error", which the callers test for before comparing ids.
asio::awaitable<std::string> backendOf(database::Store& store) {
  auto out = co_await store.connection().execute("select pg_backend_pid()", {});
  if (!out) co_return "error: " + out.error().text;
  co_return std::string(*out->text(0, 0));
}

TEST_F(ConnectTest, TwoHandlesHoldTwoServerConnections) {
  env.set("PGPASSWORD", cluster().password().c_str());
  auto a = database::Connect(io.get_executor());
  auto b = database::Connect(io.get_executor());
  ASSERT_TRUE(a && b);
  std::string pidA, pidB;
  // Both coroutines are queued before the loop runs, and neither handle is closed until both ids
  // are known. The two connections are therefore open at the same time, and equal ids would mean a
  // shared one.
  asio::co_spawn(io, backendOf(*a), [&](std::exception_ptr, std::string pid) { pidA = pid; });
  asio::co_spawn(io, backendOf(*b), [&](std::exception_ptr, std::string pid) { pidB = pid; });
  io.run();
  ASSERT_FALSE(pidA.starts_with("error")) << pidA;
  ASSERT_FALSE(pidB.starts_with("error")) << pidB;
  EXPECT_NE(pidA, pidB);

  a->Close();
  EXPECT_FALSE(a->connection().connected());
  // A reconnect would be served by a new backend process, so the same id shows that the original
  // connection of b is still in use.
  EXPECT_EQ(pidB, RunAwait(io, backendOf(*b))) << "closing one handle leaves the other as it was";
}

TEST_F(ConnectTest, AHandleContactsNoServerUntilItsFirstStatementAndHonoursTheConnectTimeout) {
  // The port has to be free before the test can put its own listener there.
  auto stopped = cluster().stop();
  ASSERT_TRUE(stopped) << stopped.error();
  // Starts the shared cluster again even when an assertion leaves the test early. It is declared
  // before the listener and so destroyed after it, by which time port 5432 is free again.
  struct Restart {
    ~Restart() { EXPECT_TRUE(testpg::Cluster::Shared().start()); }
  } restart;

  // In the server's place, a listener that never answers.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5432));
  // With a blocking accept, the expected outcome, that nobody has connected, would hang the test;
  // this way it returns would_block at once.
  silent.non_blocking(true);
  env.set("PGCONNECT_TIMEOUT", "2");
  {
    auto store = database::Connect(io.get_executor());
    ASSERT_TRUE(store);
    store->Close();
  }
  asio::ip::tcp::socket peer(io);
  boost::system::error_code ec;
  silent.accept(peer, ec);
  EXPECT_EQ(asio::error::would_block, ec) << "Connect alone reached the server";

  const auto started = std::chrono::steady_clock::now();
  // The kernel completes the TCP handshake for a listening socket even though nothing accepts it.
  // The client therefore gets its connection and waits for an answer until the timeout ends the
  // attempt.
  auto out = statement("select 1");
  ASSERT_FALSE(out);
  EXPECT_EQ("timeout expired", out.error().text);
  // The limit is 2 seconds; 100 ms of slack allow for differences in timing. There is no upper
  // bound, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
}

TEST_F(ConnectTest, TheNextLoginAfterAChangeOfThePasswordFileUsesTheNewPassword) {
  const std::string old = cluster().password();
  // The role belongs to the shared cluster, so its old password is put back on every way out of
  // the test, including a failed assertion in the middle.
  struct Restore {
    std::string password;
    ~Restore() { testpg::Cluster::Shared().exec("alter role talmera password " + testpg::Literal(password)); }
  } restore{old};
  TempDir files;
  const std::string file = files.write("pass", "localhost:5432:talmeraweb:talmera:" + old + "\n", 0600);
  env.set("PGPASSFILE", file.c_str());
  database::Connector connector;
  // The watcher refers to the connector, so it is declared after it and destroyed before it. It
  // also has to exist before the file is changed, since the loops below wait for the connector's
  // settings to follow.
  const database::SettingsWatcher watcher(connector);
  // Logs in through the one connector made above, not through database::Connect as statement()
  // does, because the point is that an existing connector picks up the new password.
  auto login = [&]() -> std::expected<pg::Result, pg::Error> {
    auto store = connector.Connect(io.get_executor());
    if (!store) return std::unexpected(pg::Error{pg::Stage::Connect, store.error().text, {}});
    return RunAwait(io, run(*store, "select current_user"));
  };
  auto before = login();
  ASSERT_TRUE(before) << before.error().text;

  const std::string changed = old + "-changed";
  // From here on the server rejects the old password, so a later login can succeed only with the
  // one from the changed file.
  ASSERT_TRUE(cluster().exec("alter role talmera password " + testpg::Literal(changed)));
  // Written beside and renamed into place, as tools that write such files do.
  files.write("pass.new", "localhost:5432:talmeraweb:talmera:" + changed + "\n", 0600);
  // The rename puts a different file under the watched name in one step, so a watch tied to the
  // old file alone would miss it.
  ASSERT_EQ(0, std::rename((files.path() + "/pass.new").c_str(), file.c_str()));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls because the change arrives at a time the test does not control. Running into the
  // deadline is not reported here; the login that follows then fails and shows the error.
  while (keyword(connector.Settings(), "password") != changed && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto after = login();
  ASSERT_TRUE(after) << "the login after the change: " << after.error().text;
  EXPECT_EQ("talmera", after->text(0, 0));

  // Edited in place too.
  ASSERT_TRUE(cluster().exec("alter role talmera password " + testpg::Literal(old)));
  // Truncates and rewrites the file under its own name, so a reader may briefly find it empty or
  // incomplete. The loop below waits for the final password instead of for the first change.
  files.write("pass", "localhost:5432:talmeraweb:talmera:" + old + "\n", 0600);
  const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (keyword(connector.Settings(), "password") != old && std::chrono::steady_clock::now() < again) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto back = login();
  ASSERT_TRUE(back) << "the login after the second change: " << back.error().text;
}

}  // namespace
