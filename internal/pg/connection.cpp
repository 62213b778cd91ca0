#include "pg/connection.h"

#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <array>

namespace pg {
namespace {

namespace asio = boost::asio;
using Wait = asio::posix::stream_descriptor::wait_type;

// libpq's text without its trailing line feed.
std::string clientText(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) text = "unknown libpq error";
  return text;
}

// The server's message of an error result, or libpq's where the server sent
// none (a lost connection).
Error resultError(Stage stage, const PGresult* res, PGconn* conn) {
  Error e{stage, {}, {}};
  if (const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) {
    e.text = primary;
  } else {
    const char* message = PQresultErrorMessage(res);
    e.text = clientText(message && *message ? message : PQerrorMessage(conn));
  }
  if (const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE)) e.sqlstate = state;
  return e;
}

void appendQuoted(std::string& out, const std::string& value) {
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

std::string fullConninfo(const Settings& settings) {
  std::string info = settings.conninfo;
  for (const auto& [key, value] : settings.keywords) {
    if (!info.empty()) info.push_back(' ');
    info.append(key).push_back('=');
    appendQuoted(info, value);
  }
  return info;
}

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

void ignoreNotice(void*, const char*) {}

const std::string closedText = "database connection closed";

}  // namespace

void Connection::Finish::operator()(pg_conn* conn) const noexcept { PQfinish(conn); }

Connection::Connection(asio::any_io_executor executor, Settings settings)
    : executor_(std::move(executor)), settings_(std::move(settings)), socket_(executor_) {}

Connection::~Connection() { drop(); }

void Connection::Close() {
  drop();
  if (finishedText_.empty()) finishedText_ = closedText;
}

void Connection::drop() {
  // The descriptor belongs to libpq: let go of it before PQfinish closes it.
  if (socket_.is_open()) socket_.release();
  socketFd_ = -1;
  socketInode_ = 0;
  conn_.reset();
}

Error Connection::abandon(Stage stage, const std::string& why) {
  drop();
  finishedText_ = "database connection abandoned: " + why;
  return Error{stage, why, {}};
}

Error Connection::broken(Stage stage) {
  Error e{stage, clientText(PQerrorMessage(conn_.get())), {}};
  drop();
  return e;
}

// Points the descriptor at libpq's current socket. libpq may close its
// socket and open another while connecting, possibly under the same number,
// so the socket is recognised by its inode, not only its number.
bool Connection::watchSocket() {
  int fd = PQsocket(conn_.get());
  if (fd < 0) return false;
  struct stat st {};
  unsigned long inode = ::fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
  if (fd == socketFd_ && inode == socketInode_ && socket_.is_open()) return true;
  if (socket_.is_open()) socket_.release();
  boost::system::error_code ec;
  socket_.assign(fd, ec);
  if (ec) {
    socketFd_ = -1;
    return false;
  }
  socketFd_ = fd;
  socketInode_ = inode;
  return true;
}

asio::awaitable<std::expected<void, Error>> Connection::open() {
  const std::string info = fullConninfo(settings_);
  const char* keys[] = {"dbname", nullptr};
  const char* values[] = {info.c_str(), nullptr};
  conn_.reset(PQconnectStartParams(keys, values, 1));
  if (!conn_) co_return std::unexpected(Error{Stage::connect, "out of memory", {}});
  if (PQstatus(conn_.get()) == CONNECTION_BAD) co_return std::unexpected(broken(Stage::connect));
  PQsetNoticeProcessor(conn_.get(), ignoreNotice, nullptr);

  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::steady_timer timer(executor_);
  const bool limited = settings_.connectTimeout.count() > 0;
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED) co_return std::unexpected(broken(Stage::connect));
    const int fdBefore = socketFd_;
    const unsigned long inodeBefore = socketInode_;
    if (!watchSocket()) co_return std::unexpected(broken(Stage::connect));
    // Each address libpq tries gets the full time.
    if (limited && (socketFd_ != fdBefore || socketInode_ != inodeBefore)) {
      timer.expires_after(settings_.connectTimeout);
    }
    const Wait what = status == PGRES_POLLING_READING ? Wait::wait_read : Wait::wait_write;
    if (cancelled(state)) co_return std::unexpected(abandon(Stage::connect, "operation cancelled"));

    if (limited) {
      auto group = asio::experimental::make_parallel_group(socket_.async_wait(what, asio::deferred),
                                                           timer.async_wait(asio::deferred));
      auto outcome = co_await group.async_wait(asio::experimental::wait_for_one(), asio::as_tuple(asio::use_awaitable));
      const auto& order = std::get<0>(outcome);
      const boost::system::error_code socketEc = std::get<1>(outcome);
      const boost::system::error_code timerEc = std::get<2>(outcome);
      if (order[0] == 1 && !timerEc) {
        drop();
        co_return std::unexpected(Error{Stage::connect, "timeout expired", {}});
      }
      if (socketEc) co_return std::unexpected(abandon(Stage::connect, socketEc.message()));
    } else {
      auto [ec] = co_await socket_.async_wait(what, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(abandon(Stage::connect, ec.message()));
    }
    status = PQconnectPoll(conn_.get());
  }
  // Connecting never blocks (PQconnectPoll); statements need the non-blocking
  // mode. Set only now: setting it clears libpq's message buffer, which while
  // connecting holds the "connection to server at ..." part of any failure.
  if (!watchSocket() || PQsetnonblocking(conn_.get(), 1) != 0 || PQenterPipelineMode(conn_.get()) != 1) {
    co_return std::unexpected(broken(Stage::connect));
  }
  const char* dateStyle = PQparameterStatus(conn_.get(), "DateStyle");
  isoDates_ = dateStyle && std::string_view(dateStyle).starts_with("ISO");
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<Result, Error>> Connection::Execute(const char* sql,
                                                                  std::span<const std::string> params) {
  const Statement one[] = {{sql, params}};
  auto outcomes = co_await ExecuteEach(one);
  co_return std::move(outcomes.front());
}

asio::awaitable<std::vector<std::expected<Result, Error>>> Connection::ExecuteEach(
    std::span<const Statement> statements) {
  using Outcome = std::expected<Result, Error>;
  const std::size_t n = statements.size();
  std::vector<Outcome> outcomes;
  outcomes.reserve(n);
  // Every statement not yet answered fails with e.
  const auto failRest = [&outcomes, n](const Error& e) {
    while (outcomes.size() < n) outcomes.emplace_back(std::unexpected(e));
    return std::move(outcomes);
  };
  if (n == 0) co_return outcomes;
  if (finished()) co_return failRest(finishedError());
  // Unless the round trip ends in its last sync, the connection's state is
  // unknown (an exception, or the frame destroyed while suspended): end it.
  struct DropUnlessSynced {
    Connection& conn;
    bool synced = false;
    ~DropUnlessSynced() {
      if (!synced) conn.drop();
    }
  } guard{*this};

  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) co_return failRest(abandon(Stage::prepare, "operation cancelled"));
  if (!conn_) {
    auto opened = co_await open();
    if (!opened) {
      Error e = std::move(opened.error());
      // A failure to connect is the preparing statement's failure.
      e.stage = Stage::prepare;
      co_return failRest(e);
    }
  }

  PGconn* c = conn_.get();
  // Timestamps are read in the ISO style. PGDATESTYLE in the environment
  // overrides the style asked for at start-up; set it back in this same
  // round trip.
  const int setup = isoDates_ ? 0 : 1;
  if (setup && PQsendQueryParams(c, "SET DateStyle = ISO", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
    co_return failRest(broken(Stage::prepare));
  }
  // Each statement ends in its own sync, so that one failing leaves the
  // following ones to run.
  std::vector<const char*> values;
  for (const Statement& st : statements) {
    values.clear();
    for (const auto& p : st.params) values.push_back(p.c_str());
    const int count = static_cast<int>(values.size());
    if (PQsendPrepare(c, "", st.sql, count, nullptr) != 1 ||
        PQsendQueryPrepared(c, "", count, values.data(), nullptr, nullptr, 0) != 1 || PQpipelineSync(c) != 1) {
      co_return failRest(broken(Stage::prepare));
    }
  }

  // The messages are small: they leave at once unless the socket buffer is
  // full, and the server reads them before it answers.
  for (;;) {
    const int flushed = PQflush(c);
    if (flushed == 0) break;
    if (flushed < 0) co_return failRest(broken(Stage::prepare));
    if (cancelled(state)) co_return failRest(abandon(Stage::prepare, "operation cancelled"));
    auto [ec] = co_await socket_.async_wait(Wait::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return failRest(abandon(Stage::prepare, ec.message()));
  }

  // Results of each statement in order: the DateStyle setting's if sent
  // (first statement only), the prepare's, the run's (or "aborted" after a
  // failure), then the sync that ends it.
  int seen = 0;
  const auto stageOf = [&outcomes, setup](int index) {
    const int before = outcomes.empty() ? setup : 0;
    return index <= before ? Stage::prepare : Stage::run;
  };
  std::optional<Error> failure;
  Result rows;
  while (outcomes.size() < n) {
    while (PQisBusy(c)) {
      const Stage stage = stageOf(seen);
      if (cancelled(state)) co_return failRest(abandon(stage, "operation cancelled"));
      auto [ec] = co_await socket_.async_wait(Wait::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return failRest(abandon(stage, ec.message()));
      // A lost connection: the error result below carries the server's last
      // message (such as why it ended the session) where one came.
      if (PQconsumeInput(c) != 1) break;
    }
    PGresult* raw = PQgetResult(c);
    const Stage stage = stageOf(seen);
    if (!raw) {
      if (PQstatus(c) == CONNECTION_BAD) {
        if (failure) {
          const std::string lost = clientText(PQerrorMessage(c));
          outcomes.emplace_back(std::unexpected(std::move(*failure)));
          drop();
          co_return failRest(Error{Stage::prepare, lost, {}});
        }
        co_return failRest(broken(stage));
      }
      continue;  // the end of one query's results
    }
    Result res(raw);
    const ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_PIPELINE_SYNC) {
      if (failure) {
        outcomes.emplace_back(std::unexpected(std::move(*failure)));
      } else {
        outcomes.emplace_back(std::move(rows));
      }
      failure.reset();
      rows = Result();
      seen = 0;
      continue;
    }
    ++seen;
    if (status == PGRES_FATAL_ERROR) {
      if (!failure) failure = resultError(stage, raw, c);
    } else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      if (stage == Stage::run) rows = std::move(res);
    } else if (status != PGRES_PIPELINE_ABORTED && !failure) {
      failure = Error{stage, std::string("unexpected result: ") + PQresStatus(status), {}};
    }
    if (PQstatus(c) == CONNECTION_BAD) {
      Error e = failure ? std::move(*failure) : Error{stage, clientText(PQerrorMessage(c)), {}};
      const std::string lost = clientText(PQerrorMessage(c));
      outcomes.emplace_back(std::unexpected(std::move(e)));
      drop();
      co_return failRest(Error{Stage::prepare, lost, {}});
    }
  }
  guard.synced = true;
  isoDates_ = true;
  co_return outcomes;
}

}  // namespace pg
