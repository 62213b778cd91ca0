#include "database/database.h"

#include "database/password_file.h"
#include "model/file.h"
#include "pg/connection.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace database {
namespace {

std::optional<std::string> variable(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

// The connection parameters; only tests name a port other than port.
std::string psqlInfo(int serverPort) {
  return "host=localhost port=" + std::to_string(serverPort) + " user=talmera dbname=talmeraweb sslmode=disable";
}

// The session settings of the site, then the environment's own. The server
// checks every half second whether the site is still connected while a
// statement runs (PostgreSQL 14 and later, on Linux), so a statement whose
// page has given up and closed its connection ends within that time, even
// one waiting for a lock: closing is the one way libpq 15 offers to call off
// a statement without blocking (its cancel request blocks).
std::string startupOptions() {
  std::string options = "-c datestyle=ISO,MDY -c extra_float_digits=2 -c client_connection_check_interval=500";
  if (auto more = variable("PGOPTIONS"); more && !more->empty()) options.append(" ").append(*more);
  return options;
}

// Logins refused because the server is full or starting up are tried again
// for this long: the page's write limit of 15 s then still leaves time for
// the page, or for its error reply.
constexpr std::chrono::seconds loginRetryFor{10};

std::string homeDirectory(const PasswordEnvironment& env) {
  if (env.home && !env.home->empty()) return *env.home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

// The whole file, when it is a regular file that only its owner may read
// and write.
std::optional<std::string> readPrivateFile(const std::string& path) {
  const auto file = model::FileDescriptor::OpenForReading(path);
  if (!file.open()) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0177) != 0) return std::nullopt;
  auto content = file.ReadAll();
  if (!content) return std::nullopt;
  return std::move(*content);
}

// PGCONNECT_TIMEOUT as libpq reads it: whole seconds, at least 2; zero,
// negative or unreadable values mean no limit.
std::chrono::milliseconds connectTimeout() {
  auto text = variable("PGCONNECT_TIMEOUT");
  if (!text) return std::chrono::milliseconds(0);
  char* end = nullptr;
  errno = 0;
  long seconds = std::strtol(text->c_str(), &end, 10);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (errno != 0 || end == text->c_str() || *end != '\0' || seconds <= 0 || seconds > 86400 * 365) {
    return std::chrono::milliseconds(0);
  }
  if (seconds < 2) seconds = 2;
  return std::chrono::seconds(seconds);
}

}  // namespace

PasswordEnvironment ProcessPasswordEnvironment() {
  return PasswordEnvironment{variable("PGPASSWORD"), variable("PGPASSFILE"), variable("HOME")};
}

std::string LookupPassword(const PasswordEnvironment& env) {
  if (env.pgpassword) return *env.pgpassword;
  std::string path;
  if (env.pgpassfile && !env.pgpassfile->empty()) {
    path = *env.pgpassfile;
  } else {
    std::string home = homeDirectory(env);
    if (home.empty()) return {};
    path = home + "/.pgpass";
  }
  auto content = readPrivateFile(path);
  if (!content) return {};
  return PasswordFromFile(*content).value_or(std::string());
}

Store::Store(std::unique_ptr<pg::Connection> conn) : conn_(std::move(conn)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

void Store::Close() {
  if (conn_) conn_->close();
}

void Store::SetDeadline(std::chrono::steady_clock::time_point at) { conn_->setDeadline(at); }

pg::Connection& Store::connection() { return *conn_; }

pg::Settings ConnectionSettings(int serverPort) {
  pg::Settings settings;
  settings.conninfo = psqlInfo(serverPort);
  // What a PG* variable could change about where and how the connection
  // goes is fixed here, as are the session settings the site reads by; the
  // rest (application name, target session attributes, channel binding and
  // the like) is left to libpq's environment. The password is ours to find;
  // libpq's own password-file lookup gets a path that cannot exist.
  settings.keywords = {
      {"hostaddr", ""},
      {"password", LookupPassword(ProcessPasswordEnvironment())},
      {"passfile", "/dev/null/none"},
      {"gssencmode", "disable"},
      {"options", startupOptions()},
      {"client_encoding", "UTF8"},
      {"connect_timeout", ""},
  };
  settings.connectTimeout = connectTimeout();
  settings.loginRetryFor = loginRetryFor;
  return settings;
}

std::expected<Store, Error> Connect(boost::asio::any_io_executor executor) {
  auto conn = std::make_unique<pg::Connection>(std::move(executor), ConnectionSettings(port));
  return Store(std::move(conn));
}

}  // namespace database
