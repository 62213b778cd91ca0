#include "database/database.h"

#include "database/password_file.h"
#include "model/file.h"
#include "pg/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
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
  const auto st = file.Stat();
  if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 0177) != 0) return std::nullopt;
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

namespace {

// The name the site connects to; its addresses are looked up off the
// serving threads and handed to libpq with it.
const std::string serverHostName = "localhost";

// The password file the environment points at; empty when PGPASSWORD
// decides or no home is known.
std::string passwordFilePath(const PasswordEnvironment& env) {
  if (env.pgpassword) return {};
  if (env.pgpassfile && !env.pgpassfile->empty()) return *env.pgpassfile;
  std::string home = homeDirectory(env);
  if (home.empty()) return {};
  return home + "/.pgpass";
}

}  // namespace

std::string LookupPassword(const PasswordEnvironment& env) {
  if (env.pgpassword) return *env.pgpassword;
  const std::string path = passwordFilePath(env);
  if (path.empty()) return {};
  auto content = readPrivateFile(path);
  if (!content) return {};
  return PasswordFromFile(*content).value_or(std::string());
}

std::string NamedAfterHost(std::string text) {
  static constexpr std::string_view before = "connection to server at \"";
  static constexpr std::string_view after = "\", port ";
  for (std::size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
    const std::size_t start = at + before.size();
    const std::size_t end = text.find(after, start);
    if (end == std::string::npos) break;
    const std::string address = text.substr(start, end - start);
    unsigned char raw[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, address.c_str(), raw) != 1 && ::inet_pton(AF_INET6, address.c_str(), raw) != 1) continue;
    text.replace(start, end + 1 - start, serverHostName + "\" (" + address + ")");
  }
  return text;
}

std::vector<std::string> HostAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (raw && ::inet_ntop(a->ai_family, raw, text, sizeof text)) addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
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

namespace {


// Each of `items` joined by commas, `item` when there are none.
std::string listOf(const std::vector<std::string>& items, const std::string& each) {
  std::string out;
  for (const std::string& item : items) out.append(out.empty() ? "" : ",").append(each.empty() ? item : each);
  return out;
}

}  // namespace

struct Connector::Worked {
  static pg::Settings settings(int serverPort) {
    pg::Settings settings;
    settings.conninfo = psqlInfo(serverPort);
    // What a PG* variable could change about where and how the connection
    // goes is fixed here, as are the session settings the site reads by; the
    // rest (application name, target session attributes, channel binding and
    // the like) is left to libpq's environment. The password is ours to find;
    // libpq's own password-file lookup gets a path that cannot exist. The
    // host's addresses go with it (libpq then looks nothing up); where the
    // name does not resolve, libpq tries and reports that itself.
    const std::vector<std::string> addresses = HostAddresses(serverHostName);
    settings.keywords = {
        {"host", addresses.empty() ? serverHostName : listOf(addresses, serverHostName)},
        {"hostaddr", listOf(addresses, "")},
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
};

Connector::Connector(int serverPort)
    : port_(serverPort),
      passwordPath_(passwordFilePath(ProcessPasswordEnvironment())),
      settings_(std::make_shared<const pg::Settings>(Worked::settings(serverPort))) {}

pg::Settings Connector::Settings() const {
  std::shared_ptr<const pg::Settings> now;
  {
    std::lock_guard lock(mu_);
    now = settings_;
  }
  return *now;
}

std::expected<Store, Error> Connector::Connect(boost::asio::any_io_executor executor) const {
  return Store(std::make_unique<pg::Connection>(std::move(executor), Settings()));
}

void Connector::Refresh() {
  auto worked = std::make_shared<const pg::Settings>(Worked::settings(port_));
  std::lock_guard lock(mu_);
  settings_ = std::move(worked);
}

std::vector<std::string> Connector::Sources() const {
  std::vector<std::string> files = {"/etc/hosts"};
  if (!passwordPath_.empty()) files.push_back(passwordPath_);
  return files;
}

namespace {

// How often the watcher works the settings out again without being told.
constexpr int refreshEveryMs = 30'000;

void watch(Connector& connector, int stop) {
  const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (events >= 0) {
    // The folders: a file replaced by a rename (an editor, a secret store's
    // swap of a linked folder) is seen there, where a watch on the file
    // itself would stay with the old one.
    for (const std::string& file : connector.Sources()) {
      const std::size_t slash = file.rfind('/');
      const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
      ::inotify_add_watch(events, dir.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB);
    }
  }
  pollfd fds[2] = {{stop, POLLIN, 0}, {events, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, events >= 0 ? 2 : 1, refreshEveryMs);
    if (ready < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) break;
    if (ready > 0 && fds[1].revents != 0) {
      alignas(inotify_event) char buffer[4096];
      while (::read(events, buffer, sizeof buffer) > 0) {
      }
    }
    connector.Refresh();
  }
  if (events >= 0) ::close(events);
}

}  // namespace

SettingsWatcher::SettingsWatcher(Connector& connector) : stop_(::eventfd(0, EFD_CLOEXEC)) {
  if (stop_ >= 0) thread_ = std::thread(watch, std::ref(connector), stop_);
}

SettingsWatcher::~SettingsWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (stop_ >= 0) ::close(stop_);
}

pg::Settings ConnectionSettings(int serverPort) { return Connector(serverPort).Settings(); }

std::expected<Store, Error> Connect(boost::asio::any_io_executor executor) {
  return Connector(port).Connect(std::move(executor));
}

}  // namespace database
