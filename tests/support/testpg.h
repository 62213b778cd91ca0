#pragma once
// A throwaway PostgreSQL 15 cluster for tests that talk to a real server.
//
// The first call of Cluster::Shared() creates a cluster in a temporary folder
// (through scripts/pg-cluster) and starts it on localhost:5432: role
// "talmera" with password(), database "talmeraweb", table "articles"
// (id bigint primary key, title, content, slug, original_url text,
// source_id bigint, created_at timestamptz) readable by talmera, every TCP
// login by scram-sha-256, server time zone UTC. The cluster is removed when
// the program exits, however it exits: a watcher process removes it should
// the program die without running its exit handlers.
//
// A test fixture checks it first, so that every test fails with the plain
// reason (such as port 5432 being taken) when there is no cluster:
//   ASSERT_TRUE(testpg::Cluster::Shared().ok()) << testpg::Cluster::Shared().error();
// (header "support/testpg.h", CMake library testpg)

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;

namespace testpg {

// One result row; NULL columns are empty optionals.
using Row = std::vector<std::optional<std::string>>;

class Cluster {
 public:
  static Cluster& Shared();

  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  ~Cluster();

  bool ok() const { return error_.empty(); }
  // Why the cluster could not be made; empty when ok().
  const std::string& error() const { return error_; }
  // The password of the role "talmera".
  const std::string& password() const { return password_; }
  // The cluster's folder; the server's unix socket lives in it.
  const std::string& dir() const { return dir_; }
  // The server's log file, where it writes the ERROR line of every failed
  // statement.
  std::string logPath() const { return dir_ + "/server.log"; }

  // Runs one or more SQL statements as the superuser over the unix socket and
  // returns the rows of the last one, or the server's error text. Unaffected
  // by PG* variables in the environment.
  std::expected<std::vector<Row>, std::string> exec(std::string_view sql,
                                                    std::string_view database = "talmeraweb");

  // Shuts the server down (fast shutdown: sessions are ended) and starts it
  // again, keeping the data.
  std::expected<void, std::string> stop();
  std::expected<void, std::string> start();

  // Puts line (such as "host all someone 127.0.0.1/32 trust") at the top of
  // pg_hba.conf, where it wins over the scram-sha-256 lines for the logins it
  // matches, and has the server read the file again. Connections made after
  // the call follow it.
  std::expected<void, std::string> addHbaLine(std::string_view line);

  // The number of sessions logged in as role (pg_stat_activity).
  std::expected<int, std::string> sessionsOf(std::string_view role);

  // The process id of the server's main process, which accepts every login;
  // -1 when its pid file cannot be read.
  int serverPid() const;

  // Stops the server and deletes the folder; later calls do nothing. Runs by
  // itself at exit.
  void remove();

 private:
  Cluster();

  std::string dir_;
  std::string password_;
  std::string error_;
  int watcherPipe_ = -1;
};

// While it lives, a session of the superuser holds the table "articles" in
// access exclusive mode, in an open transaction: every statement that reads
// the table waits for it. Destruction ends the session and the lock.
class TableLock {
 public:
  explicit TableLock(Cluster& cluster);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<pg_conn, void (*)(pg_conn*)> conn_;
  std::string error_;
};

// While it lives, the server's main process is stopped (SIGSTOP): sessions
// already open go on, new logins wait unanswered. Destruction lets it go on.
class PausedServer {
 public:
  explicit PausedServer(const Cluster& cluster);
  ~PausedServer();
  PausedServer(const PausedServer&) = delete;
  PausedServer& operator=(const PausedServer&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

// SQL literal of a text: 'it''s'.
std::string Literal(std::string_view text);

}  // namespace testpg
