#pragma once
// The per-request database handle and how it is made.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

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

// Makes a handle for this request on the given executor (the request's own).
std::expected<Store, Error> Connect(boost::asio::any_io_executor executor);

// What Connect hands the PostgreSQL layer: the fixed connection parameters
// with serverPort as the port, the password from the password sources, our
// session settings followed by PGOPTIONS, and the environment's say over
// whatever the parameters leave open. Connect passes port; tests may point
// it at a server of their own.
pg::Settings ConnectionSettings(int serverPort);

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
