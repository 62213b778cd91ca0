#pragma once
// One PostgreSQL server connection, driven without blocking a thread: libpq
// in non-blocking mode, its socket watched through Asio.

#include "pg/error.h"
#include "pg/result.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct pg_conn;

namespace pg {

class PipelineReader;

// What libpq is told when the connection opens.
struct Settings {
  // Connection keywords in libpq's "key=value ..." form.
  std::string conninfo;
  // Further keywords, applied after conninfo and overriding it. An empty
  // value stays empty: the matching PG* environment variable does not fill it.
  std::vector<std::pair<std::string, std::string>> keywords;
  // Limit for reaching and logging in to each server address libpq tries;
  // zero waits as long as it takes.
  std::chrono::milliseconds connectTimeout{0};
  // How long a login that the server refuses because it is full or still
  // starting up is tried again, after a pause that grows with each refusal;
  // zero tries once. No other failure is tried again.
  std::chrono::milliseconds loginRetryFor{0};
};

// One statement of a round trip: SQL with $1, $2 ... and the texts of
// its parameters. A parameter holding a NUL byte, which no PostgreSQL text
// can hold and libpq's text format would cut short, fails its statement
// (Stage::Run) without being sent.
struct Statement {
  const char* sql;
  std::span<const std::string> params;
};

// Not connected until the first statement. A statement is one round trip in
// libpq's pipeline mode: prepare as the unnamed statement, run once, sync.
//
// Waits honour the awaiting coroutine's cancellation: a cancelled wait ends
// the server connection at once and the connection is abandoned, so every
// later statement fails without waiting. A failed connection attempt or a
// broken connection leaves nothing open; the next statement connects anew.
//
// Used by one coroutine at a time. Destruction ends the connection with the
// protocol's Terminate and closes its socket.
class Connection {
 public:
  Connection(boost::asio::any_io_executor executor, Settings settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares sql (parameters $1, $2 ... typed by the server), runs it once
  // with params sent as text and returns every row. A failure says whether
  // it came while connecting (with the server's SQLSTATE where it refused
  // the login), preparing or running. sql and params must stay alive until
  // the call completes.
  boost::asio::awaitable<std::expected<Result, Error>> execute(const char* sql,
                                                               std::span<const std::string> params);

  // Several statements in one round trip, each on its own: one that fails
  // does not keep the next from running. One outcome per statement, in order.
  boost::asio::awaitable<std::vector<std::expected<Result, Error>>> executeEach(
      std::span<const Statement> statements);

  // Ends every wait of this connection by `at` (moving an earlier deadline):
  // a statement still waiting then, for the login or for its answer, fails
  // with Error::timedOut and the connection is abandoned as on a cancelled
  // wait. Abandoning closes the server connection, which is how the server
  // learns that the statement is no longer wanted (libpq 15's cancel request
  // blocks its caller); a server with client_connection_check_interval set
  // notices the closed socket within that interval even while the statement
  // waits for a lock, and ends the session. The deadline's timer is pending
  // work of the executor until it fires, close() or destruction.
  void setDeadline(std::chrono::steady_clock::time_point at);

  // Ends the server connection, if any; later statements fail at once.
  void close();

  // True once a wait was cancelled or timed out, or close() ran: statements
  // fail at once.
  bool finished() const { return !finishedText_.empty(); }
  // The error every statement returns once finished().
  Error finishedError() const { return Error{Stage::Prepare, finishedText_, {}, finishedTimedOut_}; }

  // True while a server connection is open.
  bool connected() const { return conn_ != nullptr; }

 private:
  struct Finish {
    void operator()(pg_conn* conn) const noexcept;
  };
  // What the deadline's timer reaches when it fires: the connection, or
  // null once it is gone.
  struct Watch {
    Connection* conn;
  };

  boost::asio::awaitable<std::expected<void, Error>> open();
  boost::asio::awaitable<std::expected<void, Error>> login();
  boost::asio::awaitable<std::expected<void, Error>> pollLogin();
  boost::asio::awaitable<std::expected<void, Error>> awaitSocket(bool write, Stage stage,
                                                                 boost::asio::steady_timer* limit = nullptr);
  boost::asio::awaitable<std::expected<void, Error>> flush();
  boost::asio::awaitable<std::vector<std::expected<Result, Error>>> roundTrip(
      std::span<const Statement> statements, std::span<const std::size_t> sent);
  bool send(std::span<const Statement> statements, std::span<const std::size_t> sent, bool setDateStyle);
  boost::asio::awaitable<void> readResults(PipelineReader& reader);
  bool watchSocket(bool mayHaveMoved = true);
  bool watchFor(bool write);
  void drop();
  Error abandon(Stage stage, const std::string& why);
  Error timedOut(Stage stage);
  void expire();
  Error broken(Stage stage);
  Error loginFailed();

  boost::asio::any_io_executor executor_;
  Settings settings_;
  std::unique_ptr<pg_conn, Finish> conn_;
  boost::asio::posix::stream_descriptor socket_;
  int socketFd_ = -1;
  unsigned long socketInode_ = 0;
  bool watchingWrites_ = false;
  boost::asio::steady_timer deadline_;
  std::shared_ptr<Watch> watch_;
  std::chrono::steady_clock::time_point deadlineAt_ = std::chrono::steady_clock::time_point::max();
  bool expired_ = false;  // the deadline passed
  std::string finishedText_;
  bool finishedTimedOut_ = false;
  bool isoDates_ = true;
};

}  // namespace pg
