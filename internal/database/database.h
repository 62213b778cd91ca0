#pragma once
// The per-request database handle and how it is made.

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <memory>
#include <string>

namespace pg { class Connection; }

namespace database {

inline constexpr int port = 5432;

// An error of the article store: the PostgreSQL client's or server's text,
// unchanged. noRows marks the "sql: no rows in result set" case.
struct Error {
  std::string text;
  bool noRows = false;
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
  pg::Connection& connection();

 private:
  std::unique_ptr<pg::Connection> conn_;
};

// Makes a handle for this request on the given executor (the request's own).
std::expected<Store, Error> Connect(boost::asio::any_io_executor executor);

}  // namespace database
