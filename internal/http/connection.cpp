// One connection: read a request, run the handler, write the reply, and keep
// the connection for the next request or close it.
//
// The connection's socket, its cancellation signal and its deadline live in
// a small shared object, because the deadline's timer callback needs them;
// everything else (buffer, request reader, request and reply) belongs to the
// session, a local of the coroutine.

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/detail/ascii.h"
#include "http/detail/connection.h"
#include "http/detail/deadline.h"
#include "http/detail/log.h"
#include "http/detail/reply_head.h"
#include "http/detail/request_reader.h"
#include "metrics/metrics.h"  // counters

#include <sys/socket.h>

#include <cerrno>

namespace http::detail {
namespace {

namespace asio = boost::asio;
using Clock = Deadline::Clock;
using Phase = Deadline::Phase;

constexpr auto token = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t initialReadSize = 2048;
// What an idle kept-alive connection may keep of grown buffers.
constexpr std::size_t keepReadBuffer = 8 * 1024;
constexpr std::size_t keepReplyBody = 8 * 1024;
constexpr std::size_t keepFields = 64;
// How long a closing connection waits for the client's end after the reply.
constexpr auto lingerLimit = std::chrono::milliseconds(500);

struct Conn {
  explicit Conn(Socket s) : socket(std::move(s)), deadline(socket, signal) {}

  Socket socket;
  asio::cancellation_signal signal;  // bound to the connection's coroutine
  Deadline deadline;
  bool handling = false;  // a handler runs
  bool watching = false;  // a wait for the reader is pending
  bool gone = false;      // the reader closed or reset the connection while a handler ran
};

// What one connection holds from request to request.
struct Session {
  explicit Session(const Limits& l)
      : limits(l), buffer(l.headerBytes + 1024), reader(l.headerBytes, l.bodyBytes) {}

  const Limits& limits;
  boost::beast::flat_buffer buffer;  // read but not yet taken by the reader
  RequestReader reader;
  Request req;
  Reply reply;
  std::string head;
  std::string_view body;              // of the reply, as far as it goes out
  std::size_t written = 0;            // of head and body
  Clock::time_point writeDeadline{};  // of the current request
  Status badStatus{};                 // when reading ended with a bad request
  metrics::ConnectionState counted;   // counters: the connection's state
  std::string_view badText;           // and the text of its reply

  // Idle connections keep small buffers only.
  void trim() {
    if (buffer.size() == 0 && buffer.capacity() > keepReadBuffer) buffer.shrink_to_fit();
    reply.trim(keepReplyBody);
    reader.trim(keepReadBuffer, keepFields);
    if (req.path.capacity() > keepReadBuffer) std::string().swap(req.path);
    if (req.fields.capacity() > keepFields) std::vector<Field>().swap(req.fields);
  }
};

// How reading a request ended.
enum class ReadEnd {
  Request,  // complete and well-formed: run the handler
  Bad,      // answer Session::badStatus and close
  Lost,     // the client went away or the read limit passed: close, no reply
};

std::size_t readSize(const boost::beast::flat_buffer& b) {
  std::size_t room = b.capacity() - b.size();
  std::size_t want = room > initialReadSize ? room : initialReadSize;
  std::size_t limit = b.max_size() - b.size();
  return want < limit ? want : limit;
}

std::string_view bytesOf(const boost::beast::flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

// Reads one request within the read limit, feeding the reader what arrives.
// On a kept-alive connection (`keptAlive`) it first waits for the next
// request to begin, within the idle limit. Its client has only just had its
// reply, so the request is seldom there yet: wait until the socket is
// readable, then read, rather than try a read that finds nothing first.
asio::awaitable<ReadEnd> readRequest(Conn& c, Session& s, bool keptAlive) {
  while (keptAlive && s.buffer.size() == 0) {
    c.deadline.enter(Phase::Io, Clock::now() + s.limits.read);
    auto [wec] = co_await c.socket.async_wait(Socket::wait_read, token);
    if (wec || c.deadline.expired()) co_return ReadEnd::Lost;
    boost::system::error_code ec;
    const std::size_t n = c.socket.read_some(s.buffer.prepare(readSize(s.buffer)), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || c.deadline.expired()) co_return ReadEnd::Lost;
    s.buffer.commit(n);
  }
  s.counted.set(metrics::ConnState::Reading);  // counters
  c.deadline.enter(Phase::Io, Clock::now() + s.limits.read);
  s.reader.next();
  for (;;) {
    const RequestReader::Step step = s.reader.feed(bytesOf(s.buffer));
    s.buffer.consume(s.reader.taken());
    if (step == RequestReader::Step::Header) {
      s.writeDeadline = Clock::now() + s.limits.write;
      continue;
    }
    if (step == RequestReader::Step::Bad) {
      s.badStatus = s.reader.badStatus();
      s.badText = StatusText(s.badStatus);
      co_return ReadEnd::Bad;
    }
    if (step == RequestReader::Step::Done) break;
    if (s.reader.continueDue()) {
      static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
      auto out = asio::buffer(goOn.data(), goOn.size());
      auto [ec, n] = co_await asio::async_write(c.socket, out, token);
      if (ec || c.deadline.expired()) co_return ReadEnd::Lost;
    }
    auto space = s.buffer.prepare(readSize(s.buffer));
    auto [ec, n] = co_await c.socket.async_read_some(space, token);
    if (c.deadline.expired()) metrics::LimitHit(metrics::LimitPhase::Read);  // counters
    if (ec || c.deadline.expired()) co_return ReadEnd::Lost;
    s.buffer.commit(n);
  }
  const std::expected<void, TargetError> filled = s.reader.fill(s.req);
  if (!filled) {
    s.badStatus = Status::BadRequest;
    s.badText = TargetErrorText(filled.error());
    co_return ReadEnd::Bad;
  }
  co_return ReadEnd::Request;
}

// While a handler runs, watches whether the reader is still there: an end
// of stream or a reset on the socket means it has gone, and the handler is
// cancelled as at the write limit (its database work ends, what it holds
// goes). Bytes of a next request end the watch. The wait is left pending
// after the handler (the next request's bytes end it, beside the read that
// takes them): cancelling it after every request cost a fast reply's rate.
void watchReader(const std::shared_ptr<Conn>& c) {
  c->watching = true;
  c->socket.async_wait(Socket::wait_read, [c](boost::system::error_code ec) {
    c->watching = false;
    if (ec || !c->handling) return;
    char byte = 0;
    const ssize_t n = ::recv(c->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      watchReader(c);
      return;
    }
    c->gone = true;
    c->signal.emit(asio::cancellation_type::terminal);
  });
}

// Runs the handler within the write limit. False when it was cancelled or
// threw: then there is no reply, and after a cancellation every further
// co_await would throw, so the caller must leave without one.
asio::awaitable<bool> handle(const std::shared_ptr<Conn>& conn, const ServeConfig& cfg, Session& s) {
  Conn& c = *conn;
  c.deadline.enter(Phase::Handler, s.writeDeadline);
  s.req.deadline = s.writeDeadline;
  c.handling = true;
  if (!c.watching) watchReader(conn);
  std::exception_ptr failure;
  try {
    asio::awaitable<void> run = cfg.handler(s.req, s.reply);
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  c.handling = false;
  if (c.deadline.expired()) metrics::LimitHit(metrics::LimitPhase::Write);  // counters
  if (c.deadline.expired() || c.gone) co_return false;
  if (failure) {
    logException(failure);
    co_return false;
  }
  co_return true;
}

// The part of head + body from `written` on.
std::array<asio::const_buffer, 2> unwritten(const std::string& head, std::string_view body,
                                            std::size_t written) {
  if (written < head.size())
    return {asio::const_buffer(head.data() + written, head.size() - written),
            asio::const_buffer(body.data(), body.size())};
  std::size_t intoBody = written - head.size();
  return {asio::const_buffer(body.data() + intoBody, body.size() - intoBody), asio::const_buffer()};
}

enum class WriteStep { Done, Pending, Failed };

// Writes the reply in one gather write within the write limit. Most replies
// fit the socket's send buffer: write at once (the socket is in
// non-blocking mode), which saves a trip through the scheduler; what the
// socket would not take is left for writeRest.
WriteStep writeNow(Conn& c, Session& s, HeadFor what) {
  thread_local DateCache dates;
  const std::string_view date = dates.at(std::time(nullptr));
  const bool withBody = composeHead(s.head, s.reply, what, date);
  s.body = withBody ? std::string_view(s.reply.body()) : std::string_view();
  s.written = 0;
  c.deadline.enter(Phase::Io, s.writeDeadline);
  const std::size_t total = s.head.size() + s.body.size();
  boost::system::error_code ec;
  while (s.written < total && !ec)
    s.written += c.socket.write_some(unwritten(s.head, s.body, s.written), ec);
  if (ec == asio::error::would_block) return WriteStep::Pending;
  return ec || c.deadline.expired() ? WriteStep::Failed : WriteStep::Done;
}

asio::awaitable<WriteStep> writeRest(Conn& c, Session& s) {
  std::array<asio::const_buffer, 2> rest = unwritten(s.head, s.body, s.written);
  auto [ec, n] = co_await asio::async_write(c.socket, rest, token);
  s.written += n;  // counters: what went out
  co_return ec || c.deadline.expired() ? WriteStep::Failed : WriteStep::Done;
}

// Lets the client read the reply before the socket goes: drains what it
// still sends until it closes, for a short while.
asio::awaitable<void> linger(Conn& c, Session& s) {
  boost::system::error_code ignored;
  c.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  auto limit = s.limits.read < lingerLimit ? s.limits.read : std::chrono::nanoseconds(lingerLimit);
  c.deadline.enter(Phase::Io, Clock::now() + limit);
  s.buffer.consume(s.buffer.size());
  for (;;) {
    auto space = s.buffer.prepare(readSize(s.buffer));
    auto [ec, n] = co_await c.socket.async_read_some(space, token);
    if (ec || c.deadline.expired()) break;
    s.buffer.commit(n);
    s.buffer.consume(n);
  }
}

void closeConnection(Conn& c) {
  c.deadline.stop();
  boost::system::error_code ignored;
  c.socket.close(ignored);
}

asio::awaitable<void> serve(std::shared_ptr<Conn> c, const ServeConfig& cfg) {
  Session s(cfg.limits);
  bool keptAlive = false;  // the first request's read limit runs from accept
  bool closing = false;    // the reply went out and the connection ends
  for (;;) {
    const ReadEnd read = co_await readRequest(*c, s, keptAlive);
    if (read == ReadEnd::Lost) break;

    s.reply.clear();
    s.counted.set(metrics::ConnState::Writing);  // counters
    HeadFor what{s.reader.version(), false, false};
    if (read == ReadEnd::Bad) {
      metrics::BadRequest(static_cast<unsigned>(s.badStatus));  // counters
      PlainError(s.reply, s.badText, s.badStatus);
    } else if (s.req.target == "*") {
      // "OPTIONS *" asks about the server, not a resource: no handler, an
      // empty 200 (the reader lets no other method through with "*").
      what.keepAlive = s.reader.keepAlive();
    } else {
      const bool handled = co_await handle(c, cfg, s);
      if (!handled) break;
      what.headRequest = s.req.method == "HEAD";
      what.keepAlive = s.reader.keepAlive() && !asciiIequals(s.reply.header("Connection"), "close");
    }

    WriteStep written = writeNow(*c, s, what);
    if (written == WriteStep::Pending) {
      const WriteStep rest = co_await writeRest(*c, s);
      written = rest;
    }
    metrics::RequestDone(read == ReadEnd::Request ? std::string_view(s.req.path) : std::string_view(), static_cast<unsigned>(s.reply.status()), s.written, s.writeDeadline - s.limits.write);  // counters
    if (written == WriteStep::Failed && c->deadline.expired()) metrics::LimitHit(metrics::LimitPhase::Write);  // counters
    if (written == WriteStep::Failed) break;
    closing = !what.keepAlive;
    if (closing) break;
    keptAlive = true;
    s.counted.set(metrics::ConnState::Idle);  // counters
    s.trim();
  }
  if (closing) {
    s.reply.trim(0);  // the reply is out: its body and what it holds go now
    co_await linger(*c, s);
  }
  closeConnection(*c);
}

}  // namespace

void startConnection(Socket socket, const ServeConfig& config) {
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // for the first write try; waits go through the reactor
  auto c = std::make_shared<Conn>(std::move(socket));
  c->deadline.keepAlive(c);
  Executor ex = c->socket.get_executor();
  asio::cancellation_slot slot = c->signal.slot();
  asio::co_spawn(ex, serve(c, config),
                 asio::bind_cancellation_slot(slot, [c](std::exception_ptr e) {
                   if (e) logException(e);
                   closeConnection(*c);
                 }));
}

}  // namespace http::detail
