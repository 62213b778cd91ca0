#pragma once
// The per-request database handle and how it is made.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pg {
class Connection;
struct Settings;
}  // namespace pg

namespace database {

inline constexpr int port = 5432;

// An error of the article store: the PostgreSQL client's or server's text,
// unchanged. noRows marks the "sql: no rows in result set" case; timedOut a
// statement that the handle's deadline ended (the database did not answer
// in time).
struct Error {
  std::string text;
  bool noRows = false;
  bool timedOut = false;
};

// One request's database handle. Making it contacts no server; the first
// statement opens the connection; destruction (or Close) ends it with the
// protocol's Terminate and closes its socket. Movable, not copyable.
class Store {
 public:
  explicit Store(std::unique_ptr<pg::Connection> conn);
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  void Close();
  // The statements of this handle wait for the database until `at` and no
  // longer: then the one waiting fails with timedOut, its server connection
  // is closed and the server ends its session, even one waiting for a lock.
  void SetDeadline(std::chrono::steady_clock::time_point at);
  pg::Connection& connection();

 private:
  std::unique_ptr<pg::Connection> conn_;
};

// The site's connection settings, worked out off the serving threads: the
// fixed connection parameters, our session settings followed by PGOPTIONS
// (the environment keeps its say over whatever the parameters leave open),
// the password from the password sources and every address of localhost (libpq's meaning of the name: all
// that getaddrinfo gives, in its order), so that making a connection reads
// no file and asks no name service. Built at start; Refresh() works them
// out again (a SettingsWatcher calls it when a source changes). Thread-safe.
class Connector {
 public:
  // Reads the environment and the password sources and resolves localhost
  // now. Only tests name a port other than `port`.
  explicit Connector(int serverPort = port);

  // The settings as they are now.
  pg::Settings Settings() const;
  // Makes a handle for this request on the given executor (the request's
  // own) with the settings as they are now.
  std::expected<Store, Error> Connect(boost::asio::any_io_executor executor) const;

  // Reads the password sources and resolves localhost again.
  void Refresh();
  // The files whose change calls for Refresh(): the password file (when
  // PGPASSWORD does not decide) and the hosts file.
  std::vector<std::string> Sources() const;

 private:
  struct Worked;
  int port_;
  std::string passwordPath_;  // empty when PGPASSWORD decides or no home is known
  mutable std::mutex mu_;
  std::shared_ptr<const pg::Settings> settings_;  // guarded by mu_
};

// A thread that calls Refresh() on a Connector whenever a file of its
// Sources() changes (inotify on their folders), and every half minute in
// any case. Stopped and joined on destruction; the Connector must outlive it.
class SettingsWatcher {
 public:
  explicit SettingsWatcher(Connector& connector);
  ~SettingsWatcher();
  SettingsWatcher(const SettingsWatcher&) = delete;
  SettingsWatcher& operator=(const SettingsWatcher&) = delete;

 private:
  int stop_ = -1;  // an eventfd that ends the thread
  std::thread thread_;
};

// A handle made with a Connector built now: for tools and tests that make a
// few connections (this reads the password sources and resolves localhost
// on the calling thread).
std::expected<Store, Error> Connect(boost::asio::any_io_executor executor);

// A Connector's settings for serverPort, worked out now. Tests may point
// them at a server of their own.
pg::Settings ConnectionSettings(int serverPort);

// libpq's text for a failure, with each server it names by address (as it
// does when given the address) named as it names a server it looked up:
// `connection to server at "localhost" (127.0.0.1), port 5432 failed`.
std::string NamedAfterHost(std::string text);

// The addresses of `host` as libpq would try them (getaddrinfo, any family,
// stream sockets), as numeric texts; none when the name cannot be resolved.
std::vector<std::string> HostAddresses(const std::string& host);

// The environment the password is looked up in; an unset variable is empty.
struct PasswordEnvironment {
  std::optional<std::string> pgpassword;  // PGPASSWORD
  std::optional<std::string> pgpassfile;  // PGPASSFILE
  std::optional<std::string> home;        // HOME
};

// This process's PGPASSWORD, PGPASSFILE and HOME.
PasswordEnvironment ProcessPasswordEnvironment();

// The password for localhost:5432, database talmeraweb, role talmera: PGPASSWORD
// when set; else the first matching line of the password file (PGPASSFILE, or
// .pgpass in HOME or the user's home directory) when that file's mode is 0600
// or stricter; else empty.
std::string LookupPassword(const PasswordEnvironment& env);

}  // namespace database
