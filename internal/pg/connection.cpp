#include "pg/connection.h"

#include "pg/detail/clear_text.h"
#include "pg/detail/login.h"
#include "pg/detail/one_write.h"
#include "pg/detail/pipeline.h"
#include "pg/detail/counters.h"  // counters

#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

namespace pg {
namespace {

namespace asio = boost::asio;
using Wait = asio::posix::stream_descriptor::wait_type;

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

// The position of the first parameter holding a NUL, or npos.
std::size_t nulParameter(const Statement& st) {
  for (std::size_t i = 0; i < st.params.size(); ++i) {
    if (st.params[i].find('\0') != std::string::npos) return i;
  }
  return std::string::npos;
}

std::uint32_t jitter() {
  thread_local std::minstd_rand random(std::random_device{}());
  return static_cast<std::uint32_t>(random());
}

// n outcomes, each failing with e.
std::vector<Outcome> failed(std::size_t n, const Error& e) {
  std::vector<Outcome> out;
  out.reserve(n);
  while (out.size() < n) out.emplace_back(std::unexpected(e));
  return out;
}

void ignoreNotice(void*, const char*) {}

const std::string closedText = "database connection closed";

// True when fd can be written to at once (its connect, if any, done or
// failed: libpq reads which from the socket's error).
bool writableNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

}  // namespace

void Connection::Finish::operator()(pg_conn* conn) const noexcept { PQfinish(conn); }

Connection::Connection(asio::any_io_executor executor, Settings settings)
    : executor_(std::move(executor)), settings_(std::move(settings)), socket_(executor_), deadline_(executor_) {}

Connection::~Connection() {
  if (watch_) watch_->conn = nullptr;
  drop();
}

void Connection::setDeadline(std::chrono::steady_clock::time_point at) {
  if (!watch_) watch_ = std::make_shared<Watch>(Watch{this});
  deadlineAt_ = at;
  deadline_.expires_at(at);
  deadline_.async_wait([watch = watch_](const boost::system::error_code& ec) {
    if (!ec && watch->conn) watch->conn->expire();
  });
}

// The deadline passed: the wait in progress, if any, ends now; every later
// one ends before it begins (awaitSocket).
void Connection::expire() {
  if (std::chrono::steady_clock::now() < deadlineAt_) return;  // moved later since
  expired_ = true;
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.cancel(ignored);
}

void Connection::close() {
  deadline_.cancel();
  drop();
  if (finishedText_.empty()) finishedText_ = closedText;
}

void Connection::drop() {
  // The descriptor belongs to libpq: let go of it before PQfinish closes it.
  if (socket_.is_open()) socket_.release();
  socketFd_ = -1;
  socketInode_ = 0;
  watchingWrites_ = false;
  conn_.reset();
}

Error Connection::abandon(Stage stage, const std::string& why) {
  drop();
  finishedText_ = "database connection abandoned: " + why;
  return Error{stage, why, {}};
}

// The deadline ended the wait at stage: the connection is abandoned, and the
// error names what was waited for.
Error Connection::timedOut(Stage stage) {
  const char* why = stage == Stage::Connect ? "the database did not answer the login in time"
                                            : "the database did not answer the query in time";
  Error e = abandon(stage, why);
  metrics::DatabaseStalled(stage == Stage::Connect);  // counters
  e.timedOut = true;
  finishedTimedOut_ = true;
  return e;
}

Error Connection::broken(Stage stage) {
  Error e{stage, ClientText(PQerrorMessage(conn_.get())), {}};
  drop();
  return e;
}

// A login that failed: libpq's message as its default verbosity words it,
// with the server's SQLSTATE where the server refused.
Error Connection::loginFailed() {
  std::string message = PQerrorMessage(conn_.get());
#if PG_REFUSES_CLEAR_TEXT
  // libpq's message ends with the address's "... failed: ", its cause ours.
  if (detail::TakeClearTextRefusal(conn_.get())) message.append(detail::ClearTextRefusalText).push_back('\n');
#endif
  LoginFailure failure = ParseVerboseLoginFailure(ClientText(message.c_str()));
  drop();
  return Error{Stage::Connect, std::move(failure.text), std::move(failure.sqlstate)};
}

// Points the descriptor at libpq's current socket. libpq may close its
// socket and open another while connecting, possibly under the same number,
// so the socket is recognised by its inode, not only its number. A new
// socket first asks for writability (its connect is in progress), so while
// libpq asks to read (mayHaveMoved false) the socket is the one watched and
// is not looked at again.
bool Connection::watchSocket(bool mayHaveMoved) {
  int fd = PQsocket(conn_.get());
  if (fd < 0) return false;
  if (!mayHaveMoved && fd == socketFd_ && socket_.is_open()) return true;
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
  watchingWrites_ = false;
  return true;
}

// Readies the descriptor for a wait. One waited on for writing stays
// registered with epoll for writability as well, and since Asio re-arms the
// registration on every wait (epoll_ctl), each later wait for reading would
// be woken at once by writability, for nothing; so before such a wait it is
// registered afresh, for reading alone.
bool Connection::watchFor(bool write) {
  if (write) {
    watchingWrites_ = true;
    return true;
  }
  if (!watchingWrites_) return true;
  watchingWrites_ = false;
  const int fd = socket_.release();
  boost::system::error_code ec;
  socket_.assign(fd, ec);
  if (ec) socketFd_ = -1;
  return !ec;
}

// Waits until the socket is writable, or readable; with `limit`, no longer
// than its expiry ("timeout expired"). Asio's epoll reactor
// re-arms the socket with epoll_ctl on each such wait, which its
// edge-triggered registration needs since libpq does not always read the
// socket empty; so the waits are kept few instead (see watchFor, pollLogin,
// readResults). It waits rather than peeks: a one-byte peek first only adds
// receive calls where the data has not yet come, which after a send is the
// usual case.
asio::awaitable<std::expected<void, Error>> Connection::awaitSocket(bool write, Stage stage,
                                                                    asio::steady_timer* limit) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) co_return std::unexpected(abandon(stage, "operation cancelled"));
  if (expired_) co_return std::unexpected(timedOut(stage));
  if (!watchFor(write)) co_return std::unexpected(abandon(stage, "cannot watch the database socket"));
  const Wait what = write ? Wait::wait_write : Wait::wait_read;
  if (!limit) {
    auto [ec] = co_await socket_.async_wait(what, asio::as_tuple(asio::use_awaitable));
    if (expired_) co_return std::unexpected(timedOut(stage));
    if (ec) co_return std::unexpected(abandon(stage, ec.message()));
    co_return std::expected<void, Error>{};
  }
  auto group = asio::experimental::make_parallel_group(socket_.async_wait(what, asio::deferred),
                                                       limit->async_wait(asio::deferred));
  auto outcome = co_await group.async_wait(asio::experimental::wait_for_one(), asio::as_tuple(asio::use_awaitable));
  const auto& order = std::get<0>(outcome);
  const boost::system::error_code socketEc = std::get<1>(outcome);
  const boost::system::error_code timerEc = std::get<2>(outcome);
  if (expired_) co_return std::unexpected(timedOut(stage));
  if (order[0] == 1 && !timerEc) {
    drop();
    co_return std::unexpected(Error{stage, "timeout expired", {}});
  }
  if (socketEc) co_return std::unexpected(abandon(stage, socketEc.message()));
  co_return std::expected<void, Error>{};
}

// Logs in; a login the server refuses because it is full or starting up is
// tried again, after a growing pause, while settings_.loginRetryFor lasts
// and the deadline allows.
asio::awaitable<std::expected<void, Error>> Connection::open() {
  const auto giveUp = std::min(std::chrono::steady_clock::now() + settings_.loginRetryFor, deadlineAt_);
  asio::steady_timer pause(executor_);
  for (int refused = 0;; ++refused) {
    const auto loginStart = metrics::Now();  // counters
    auto opened = co_await login();
    metrics::LoginDone(loginStart, detail::loginOutcome(opened));  // counters
    if (opened || finished() || !IsPassingRefusal(opened.error().sqlstate)) co_return opened;
    const auto wait = LoginRetryPause(refused, jitter());
    if (std::chrono::steady_clock::now() + wait >= giveUp) co_return opened;
    metrics::LoginRetried();  // counters
    pause.expires_after(wait);
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(abandon(Stage::Connect, ec.message()));
  }
}

// One login: starts it, drives it to the end and readies the connection for
// statements.
asio::awaitable<std::expected<void, Error>> Connection::login() {
  const std::string info = fullConninfo(settings_);
  const char* keys[] = {"dbname", nullptr};
  const char* values[] = {info.c_str(), nullptr};
  conn_.reset(PQconnectStartParams(keys, values, 1));
  if (!conn_) co_return std::unexpected(Error{Stage::Connect, "out of memory", {}});
  if (PQstatus(conn_.get()) == CONNECTION_BAD) co_return std::unexpected(broken(Stage::Connect));
  PQsetNoticeProcessor(conn_.get(), ignoreNotice, nullptr);
  // The server's SQLSTATE reaches only libpq's verbose message text.
  PQsetErrorVerbosity(conn_.get(), PQERRORS_VERBOSE);

  auto polled = co_await pollLogin();
  if (!polled) co_return polled;
  PQsetErrorVerbosity(conn_.get(), PQERRORS_DEFAULT);
  // Connecting never blocks (PQconnectPoll); statements need the non-blocking
  // mode. Set only now: setting it clears libpq's message buffer, which while
  // connecting holds the "connection to server at ..." part of any failure.
  // The login ended reading on the socket watched.
  if (!watchSocket(false) || PQsetnonblocking(conn_.get(), 1) != 0 || PQenterPipelineMode(conn_.get()) != 1) {
    co_return std::unexpected(broken(Stage::Connect));
  }
  const char* dateStyle = PQparameterStatus(conn_.get(), "DateStyle");
  isoDates_ = dateStyle && std::string_view(dateStyle).starts_with("ISO");
  co_return std::expected<void, Error>{};
}

// PQconnectPoll until it is done, waiting on the socket in between, with
// settings_.connectTimeout for each server address libpq tries.
asio::awaitable<std::expected<void, Error>> Connection::pollLogin() {
  asio::steady_timer timer(executor_);
  const bool limited = settings_.connectTimeout.count() > 0;
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  bool foundWritable = false;
  for (;;) {
    if (status == PGRES_POLLING_OK) co_return std::expected<void, Error>{};
    if (status == PGRES_POLLING_FAILED) co_return std::unexpected(loginFailed());
    const int fdBefore = socketFd_;
    const unsigned long inodeBefore = socketInode_;
    const bool write = status != PGRES_POLLING_READING;
    if (!watchSocket(write)) co_return std::unexpected(loginFailed());
    const bool moved = socketFd_ != fdBefore || socketInode_ != inodeBefore;
    // Once its connection is made libpq asks for writability again before
    // it sends the start-up packet; the socket that was just found writable
    // and has sent nothing yet still is.
    if (write && foundWritable && !moved) {
      foundWritable = false;
      status = PQconnectPoll(conn_.get());
      continue;
    }
    // A connect in progress to a server on this machine has mostly been
    // made by the time connect() returns: asked at once, without waiting,
    // the socket spares the wait's epoll registration for writability (and
    // the one for reading alone after it) and a wake-up.
    if (write && writableNow(socketFd_)) {
      foundWritable = true;
      if (limited && moved) timer.expires_after(settings_.connectTimeout);
      status = PQconnectPoll(conn_.get());
      continue;
    }
    if (limited && moved) timer.expires_after(settings_.connectTimeout);
    auto waited = co_await awaitSocket(write, Stage::Connect, limited ? &timer : nullptr);
    if (!waited) co_return waited;
    foundWritable = write;
    status = PQconnectPoll(conn_.get());
  }
}

asio::awaitable<std::expected<Result, Error>> Connection::execute(const char* sql,
                                                                  std::span<const std::string> params) {
  const Statement one[] = {{sql, params}};
  auto outcomes = co_await executeEach(one);
  co_return std::move(outcomes.front());
}

asio::awaitable<std::vector<std::expected<Result, Error>>> Connection::executeEach(
    std::span<const Statement> statements) {
  if (finished()) co_return failed(statements.size(), finishedError());
  std::vector<Outcome> outcomes;
  outcomes.reserve(statements.size());
  // The statements that go to the server; one with a NUL in a parameter fails
  // here, as the text format would cut the parameter short.
  std::vector<std::size_t> sent;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (const std::size_t bad = nulParameter(statements[i]); bad != std::string::npos) {
      outcomes.emplace_back(std::unexpected(Error{
          Stage::Run, "parameter $" + std::to_string(bad + 1) + " holds a NUL byte, which no text may hold", {}}));
    } else {
      outcomes.emplace_back(Result());
      sent.push_back(i);
    }
  }
  if (sent.empty()) co_return outcomes;
  auto answered = co_await roundTrip(statements, sent);
  for (std::size_t k = 0; k < sent.size(); ++k) outcomes[sent[k]] = std::move(answered[k]);
  co_return outcomes;
}

// The statements of statements named by sent, in one round trip: connect if
// need be, send, flush, read. One outcome for each of sent, in order.
asio::awaitable<std::vector<Outcome>> Connection::roundTrip(std::span<const Statement> statements,
                                                            std::span<const std::size_t> sent) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) co_return failed(sent.size(), abandon(Stage::Prepare, "operation cancelled"));
  if (expired_) co_return failed(sent.size(), timedOut(conn_ ? Stage::Prepare : Stage::Connect));
  if (!conn_) {
    auto opened = co_await open();
    if (!opened) co_return failed(sent.size(), opened.error());
  }
  const bool setDateStyle = !isoDates_;
  PipelineReader reader(sent.size(), setDateStyle);
  // Unless the round trip ends in its last sync, the connection's state is
  // unknown (an exception, or the frame destroyed while suspended): end it.
  struct DropUnlessDone {
    Connection& conn;
    const PipelineReader& reader;
    ~DropUnlessDone() {
      if (!reader.done()) conn.drop();
    }
  } guard{*this, reader};

  const auto roundTripStart = metrics::Now();  // counters
  if (!send(statements, sent, setDateStyle)) {
    reader.failRest(broken(Stage::Prepare));
    co_return std::move(reader).outcomes();
  }
  auto flushed = co_await flush();
  if (!flushed) {
    reader.failRest(flushed.error());
    co_return std::move(reader).outcomes();
  }
  co_await readResults(reader);
  metrics::RoundTripDone(roundTripStart);  // counters
  if (conn_) isoDates_ = true;
  co_return std::move(reader).outcomes();
}

bool Connection::send(std::span<const Statement> statements, std::span<const std::size_t> sent,
                      bool setDateStyle) {
  PGconn* c = conn_.get();
  // Timestamps are read in the ISO style. PGDATESTYLE in the environment
  // overrides the style asked for at start-up; set it back in this same
  // round trip.
  if (setDateStyle && PQsendQueryParams(c, "SET DateStyle = ISO", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
    return false;
  }
  // Each statement ends in its own sync, so that one failing leaves the
  // following ones to run; the syncs' flushes are held, and flush() sends
  // the round trip in one write.
#if PG_ONE_WRITE
  const detail::HoldFlushes held;
#endif
  std::vector<const char*> values;
  for (std::size_t i : sent) {
    const Statement& st = statements[i];
    values.clear();
    for (const auto& p : st.params) values.push_back(p.c_str());
    const int count = static_cast<int>(values.size());
    if (PQsendPrepare(c, "", st.sql, count, nullptr) != 1 ||
        PQsendQueryPrepared(c, "", count, values.data(), nullptr, nullptr, 0) != 1 || PQpipelineSync(c) != 1) {
      return false;
    }
  }
  return true;
}

// The messages are small: they leave at once unless the socket buffer is
// full, and the server reads them before it answers.
asio::awaitable<std::expected<void, Error>> Connection::flush() {
  for (;;) {
    const int flushed = PQflush(conn_.get());
    if (flushed == 0) co_return std::expected<void, Error>{};
    if (flushed < 0) co_return std::unexpected(broken(Stage::Prepare));
    auto waited = co_await awaitSocket(true, Stage::Prepare);
    if (!waited) co_return waited;
  }
}

// Hands every result of the round trip to reader, waiting while libpq has
// none. A lost connection ends it in one place: libpq then hands over the
// error result that carries the server's last message (such as why it ended
// the session) where one came, and reports the connection as bad.
asio::awaitable<void> Connection::readResults(PipelineReader& reader) {
  PGconn* c = conn_.get();
  while (!reader.done()) {
    bool consumed = true;
    bool readOn = false;
    while (consumed && PQisBusy(c)) {
      // A long result is mostly in the socket already when a read leaves it
      // incomplete: read once more before waiting, which spares the wait's
      // epoll_ctl and epoll_wait whenever that read finds more.
      if (!readOn) {
        auto waited = co_await awaitSocket(false, reader.awaited());
        if (!waited) {
          reader.failRest(waited.error());
          co_return;
        }
      }
      consumed = PQconsumeInput(c) == 1;
      readOn = !readOn;
    }
    // Null between one query's results and the next one's.
    if (PGresult* res = PQgetResult(c)) reader.take(res, c);
    if (PQstatus(c) == CONNECTION_BAD) {
      reader.lose(ClientText(PQerrorMessage(c)));
      drop();
      co_return;
    }
  }
}

}  // namespace pg
