#include "database/database.h"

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

const std::string psqlInfo = "host=localhost port=" + std::to_string(port) +
                             " user=talmera dbname=talmeraweb sslmode=disable";

std::optional<std::string> variable(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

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

// One line split at ":", a backslash taking the next character literally.
std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> fields(1);
  bool escaped = false;
  for (char c : line) {
    if (escaped) {
      fields.back().push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

std::optional<std::string> passwordFromFile(std::string_view content) {
  static const std::string_view wanted[4] = {"localhost", "5432", "talmeraweb", "talmera"};
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    auto fields = splitFields(line);
    if (fields.size() != 5) continue;
    bool matches = true;
    for (int i = 0; i < 4; ++i) {
      if (fields[i] != "*" && fields[i] != wanted[i]) matches = false;
    }
    if (matches) return fields[4];
  }
  return std::nullopt;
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
  return passwordFromFile(*content).value_or(std::string());
}

Store::Store(std::unique_ptr<pg::Connection> conn) : conn_(std::move(conn)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

void Store::Close() {
  if (conn_) conn_->Close();
}

pg::Connection& Store::connection() { return *conn_; }

std::expected<Store, Error> Connect(boost::asio::any_io_executor executor) {
  pg::Settings settings;
  settings.conninfo = psqlInfo;
  // Every other setting that a PG* variable could supply is given here, so
  // that the connection is the same whatever the environment holds. The
  // password is ours to find; libpq's own password-file lookup gets a path
  // that cannot exist.
  settings.keywords = {
      {"hostaddr", ""},
      {"password", LookupPassword(ProcessPasswordEnvironment())},
      {"passfile", "/dev/null/none"},
      {"gssencmode", "disable"},
      {"channel_binding", "prefer"},
      {"options", "-c datestyle=ISO,MDY -c extra_float_digits=2"},
      {"client_encoding", "UTF8"},
      {"application_name", ""},
      {"target_session_attrs", "any"},
      {"connect_timeout", ""},
  };
  settings.connectTimeout = connectTimeout();
  auto conn = std::make_unique<pg::Connection>(std::move(executor), std::move(settings));
  return Store(std::move(conn));
}

}  // namespace database
