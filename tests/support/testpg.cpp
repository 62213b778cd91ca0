/*
 * Makes and controls a PostgreSQL server for tests by running a cluster script as a child process
 * and talking to the server through libpq. The constructor picks a folder and a password, starts
 * the watcher and then has the script create the cluster; a failure on the way is kept in error_,
 * which ok() and the later calls consult. Stopping, starting and removing go through runScript(),
 * while SQL goes through exec(), which opens a new superuser session for each call. TableLock and
 * PausedServer put the server into a special state for as long as they live.
 */
#include "support/testpg.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <memory>
#include <sstream>

extern char** environ;

namespace testpg {
namespace {

// The path is placed between single quotes in the watcher's shell command, so it must not contain
// one itself.
constexpr const char* script = TESTPG_SCRIPT;

// Closes its descriptor on every way out of runScript(). Code that closes one early sets fd to -1,
// or the destructor would close that number again, by then perhaps in use for something else.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Starts path with args (args[0] its name), standard input from `in`,
// standard output and error to `out` or, where out is -1, to /dev/null; in a
// session of its own with newSession. The pid, or posix_spawn's error.
std::expected<pid_t, int> spawn(const char* path, std::vector<std::string> args, int in, int out, bool newSession) {
  // The pointers lead into args, which is this function's own copy and lives until posix_spawn has
  // returned. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are made close-on-exec, and the duplicates at 0, 1 and 2 are not. So the child keeps
  // just these ends and never holds the parent's end of a pipe open.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  for (int fd : {1, 2}) {
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&actions, out, fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (newSession) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Runs scripts/pg-cluster with args, feeding it input; its output is the
// error text when it fails.
std::expected<void, std::string> runScript(std::vector<std::string> args, const std::string& input = {}) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  FdCloser inRead{in[0]}, inWrite{in[1]}, outRead{out[0]}, outWrite{out[1]};

  args.insert(args.begin(), script);
  const auto spawned = spawn(script, args, in[0], out[1], false);
  if (!spawned) return std::unexpected(std::string("cannot run ") + script + ": " + std::strerror(spawned.error()));
  const pid_t pid = *spawned;

  ::close(inRead.fd);
  // The parent gives up its copies of the child's ends. If it kept the write end of the output
  // pipe, the read loop below would never see the end of the output.
  inRead.fd = -1;
  ::close(outWrite.fd);
  outWrite.fd = -1;
  if (!input.empty()) {
    // One write is enough for the input used here, a password and a newline (25 bytes), which fits
    // into the empty pipe at once.
    [[maybe_unused]] ssize_t n = ::write(inWrite.fd, input.data(), input.size());
  }
  ::close(inWrite.fd);
  inWrite.fd = -1;

  std::string output;
  char buf[4096];
  // The output is read to its end before waitpid: a child blocked on a full pipe would never exit,
  // and the parent would wait for it forever.
  for (;;) {
    ssize_t n = ::read(outRead.fd, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // The script's path was put in front of args, so args[1] is the subcommand and the text reads
  // like "<script> create failed".
  if (output.empty()) output = args[0] + " " + args[1] + " failed";
  return std::unexpected(output);
}

std::string randomPassword() {
  static constexpr char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char bytes[24] = {};
  if (FILE* f = std::fopen("/dev/urandom", "rb")) {
    [[maybe_unused]] std::size_t n = std::fread(bytes, 1, sizeof bytes, f);
    std::fclose(f);
  }
  std::string password;
  // The array's size counts the closing zero byte, so the divisor is 57, the number of characters:
  // a byte of 60 gives index 3, the letter d.
  for (unsigned char b : bytes) password.push_back(alphabet[b % (sizeof alphabet - 1)]);
  return password;
}

// Starts a detached process that removes dir once the returned pipe end
// closes, which happens when this process ends in any way.
int startWatcher(const std::string& dir) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  // The shell's read blocks until the pipe's last write end is closed, which the kernel does even
  // when this process is killed. The remove command runs whether read got a line or the end of the
  // pipe.
  std::string command = std::string("read _; exec '") + script + "' remove '" + dir + "'";
  // Its own session, so that a signal to the test's process group leaves it be.
  const auto spawned = spawn("/bin/sh", {"/bin/sh", "-c", command}, p[0], -1, true);
  ::close(p[0]);
  if (!spawned) {
    ::close(p[1]);
    return -1;
  }
  return p[1];
}

// A connection-string value in quotes.
std::string quoted(std::string_view value) {
  // Connection strings escape with a backslash, so a'b becomes 'a\'b'. SQL text needs Literal(),
  // which doubles the quote instead.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string errorText(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Takes the place of libpq's default processor, which prints the server's notices to standard
// error.
void quiet(void*, const char*) {}

}  // namespace

Cluster& Cluster::Shared() {
  static Cluster cluster;
  return cluster;
}

Cluster::Cluster() {
  char dirTemplate[] = "/tmp/testpg.XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) {
    error_ = std::string("cannot make a temporary folder: ") + std::strerror(errno);
    return;
  }
  dir_ = dirTemplate;
  password_ = randomPassword();
  // Started before the cluster is created, so that a folder is removed even if the program dies
  // halfway through the creation.
  watcherPipe_ = startWatcher(dir_);
  auto created = runScript({"create", dir_, "-"}, password_ + "\n");
  if (!created) {
    error_ = "cannot start the test database: " + created.error();
    remove();
  }
}

Cluster::~Cluster() { remove(); }

// Clearing dir_ and watcherPipe_ makes a second call do nothing, as when the destructor runs after
// a failed creation or an explicit call. Closing the pipe wakes the watcher, so it must come after
// the removal here.
void Cluster::remove() {
  if (!dir_.empty()) {
    [[maybe_unused]] auto removed = runScript({"remove", dir_});
    dir_.clear();
  }
  if (watcherPipe_ >= 0) {
    ::close(watcherPipe_);
    watcherPipe_ = -1;
  }
}

std::expected<void, std::string> Cluster::stop() {
  if (!ok()) return std::unexpected(error_);
  return runScript({"stop", dir_});
}

std::expected<void, std::string> Cluster::start() {
  if (!ok()) return std::unexpected(error_);
  return runScript({"start", dir_});
}

std::expected<void, std::string> Cluster::addHbaLine(std::string_view line) {
  if (!ok()) return std::unexpected(error_);
  const std::string path = dir_ + "/data/pg_hba.conf";
  std::stringstream old;
  {
    std::ifstream in(path);
    if (!in) return std::unexpected("cannot read " + path);
    old << in.rdbuf();
  }
  {
    std::ofstream out(path, std::ios::trunc);
    out << line << '\n' << old.str();
    if (!out.flush()) return std::unexpected("cannot write " + path);
  }
  // This view parses the file as it is on disk, not the rules in force. A faulty line is therefore
  // reported before the reload, while the server still works by its old rules.
  auto bad = exec("select line_number, error from pg_hba_file_rules where error is not null");
  if (!bad) return std::unexpected(bad.error());
  if (!bad->empty()) return std::unexpected("pg_hba.conf: " + (*bad)[0][1].value_or("error"));
  // The postmaster reads the file in its SIGHUP handler, before it accepts
  // the next connection.
  auto reloaded = exec("select pg_reload_conf()");
  if (!reloaded) return std::unexpected(reloaded.error());
  return {};
}

std::expected<std::vector<Row>, std::string> Cluster::exec(std::string_view sql, std::string_view database) {
  if (!ok()) return std::unexpected(error_);
  // Every setting spelled out, so that PG* variables a test sets do not apply.
  std::string conninfo = "host=" + quoted(dir_) + " hostaddr='' port=5432 user=postgres dbname=" +
                         quoted(database) +
                         " password='' passfile=/dev/null/none sslmode=disable gssencmode=disable"
                         " options='' client_encoding=UTF8 target_session_attrs=any";
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  if (!conn) return std::unexpected(std::string("out of memory"));
  if (PQstatus(conn.get()) != CONNECTION_OK) return std::unexpected(errorText(PQerrorMessage(conn.get())));
  PQsetNoticeProcessor(conn.get(), quiet, nullptr);

  std::string text(sql);
  // Several statements in one PQexec run as a single transaction, unless the text has its own
  // begin or commit. A failure in one thus undoes those before it, and only the last result comes
  // back.
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), text.c_str()), &PQclear);
  if (!res) return std::unexpected(errorText(PQerrorMessage(conn.get())));
  auto status = PQresultStatus(res.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(errorText(PQresultErrorMessage(res.get())));
  }
  std::vector<Row> rows;
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    Row row;
    for (int c = 0; c < PQnfields(res.get()); ++c) {
      if (PQgetisnull(res.get(), r, c)) {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(PQgetvalue(res.get(), r, c),
                                     static_cast<std::size_t>(PQgetlength(res.get(), r, c))));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<int, std::string> Cluster::sessionsOf(std::string_view role) {
  // The query runs in a session of its own as postgres, so a count for that role includes it.
  auto rows = exec("select count(*) from pg_stat_activity where usename = " + Literal(role));
  if (!rows) return std::unexpected(rows.error());
  return std::stoi(rows->at(0).at(0).value_or("0"));
}

int Cluster::serverPid() const {
  std::ifstream in(dir_ + "/data/postmaster.pid");
  int pid = -1;
  if (!(in >> pid)) return -1;
  return pid;
}

TableLock::TableLock(Cluster& cluster) : conn_(nullptr, PQfinish) {
  if (!cluster.ok()) {
    error_ = cluster.error();
    return;
  }
  const std::string conninfo = "host=" + quoted(cluster.dir()) +
                               " hostaddr='' port=5432 user=postgres dbname=talmeraweb password='' "
                               "passfile=/dev/null/none sslmode=disable gssencmode=disable options=''";
  conn_.reset(PQconnectdb(conninfo.c_str()));
  if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
    error_ = conn_ ? errorText(PQerrorMessage(conn_.get())) : "out of memory";
    return;
  }
  // The transaction is left open on purpose: the lock lasts until conn_ is destroyed and the
  // server rolls back. PQexec itself waits while another session is using the table.
  std::unique_ptr<PGresult, decltype(&PQclear)> res(
      PQexec(conn_.get(), "begin; lock table articles in access exclusive mode"), &PQclear);
  if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) error_ = errorText(PQerrorMessage(conn_.get()));
}

PausedServer::PausedServer(const Cluster& cluster) {
  const int pid = cluster.serverPid();
  // The check on pid matters because serverPid() gives -1 on failure, and kill with -1 signals
  // every process this user may signal.
  if (pid > 0 && ::kill(pid, SIGSTOP) == 0) pid_ = pid;
}

PausedServer::~PausedServer() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// Only quotes are doubled. A backslash is copied as it is, which is plain text to the server under
// standard_conforming_strings, its default.
std::string Literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace testpg
