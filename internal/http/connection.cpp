// One connection: read a request, run the handler, write the reply, repeat
// while the connection is kept alive.
//
// The connection's socket, its one timer and its cancellation signal live in
// a small shared object, because the timer's callback needs them; everything
// else (buffers, parser, request and reply) is a local of the coroutine.
//
// Deadlines: the timer is not re-armed per operation. Each phase (reading,
// running the handler, writing) records its deadline; the timer fires at some
// earlier or equal deadline, and if the current one has not come yet it is
// re-armed for it. When a deadline passes, a pending read or write is
// cancelled, or, while the handler runs, the signal bound to the coroutine is
// emitted so that the handler's pending wait is cancelled.

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "http/detail/connection.h"
#include "http/detail/ascii.h"
#include "http/sniff.h"

namespace http::detail {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;

constexpr auto token = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t initialReadSize = 2048;
// What an idle kept-alive connection may keep of grown buffers.
constexpr std::size_t keepReadBuffer = 8 * 1024;
constexpr std::size_t keepReplyBody = 8 * 1024;
constexpr std::size_t keepFields = 64;
// How long a closing connection waits for the client's end after the reply.
constexpr auto lingerLimit = std::chrono::milliseconds(500);

// ---- request parsing --------------------------------------------------------

// Offsets into the bytes the parser was given, so that the buffer may move
// while a header arrives in pieces.
struct Span {
  std::uint32_t off = 0;
  std::uint32_t len = 0;
};
struct FieldSpan {
  Span name;
  Span value;
};

class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(std::vector<FieldSpan>& fields) : fields_(fields) { fields_.clear(); }

  const char* base = nullptr;  // start of the bytes offsets are relative to
  Span method;
  Span target;
  unsigned version = 11;
  bool expectContinue = false;

 private:
  Span span(boost::beast::string_view v) const {
    return {static_cast<std::uint32_t>(v.data() - base), static_cast<std::uint32_t>(v.size())};
  }

  void on_request_impl(bhttp::verb, boost::beast::string_view methodText,
                       boost::beast::string_view targetText, int v,
                       boost::beast::error_code&) override {
    method = span(methodText);
    target = span(targetText);
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override {
    if (headerDone_) return;  // trailer fields of a chunked body are not kept
    fields_.push_back({span(name), span(value)});
    if (f == bhttp::field::expect && boost::beast::iequals(value, "100-continue"))
      expectContinue = true;
  }
  void on_header_impl(boost::beast::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();  // thrown away
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    return body.size();  // thrown away
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  std::vector<FieldSpan>& fields_;
  bool headerDone_ = false;
};

std::string_view view(const char* base, Span s) { return {base + s.off, s.len}; }

std::size_t readSize(const boost::beast::flat_buffer& b) {
  std::size_t room = b.capacity() - b.size();
  std::size_t want = room > initialReadSize ? room : initialReadSize;
  std::size_t limit = b.max_size() - b.size();
  return want < limit ? want : limit;
}

unsigned statusForParseError(const boost::beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  return 400;
}

std::string_view errorText(unsigned status) {
  switch (status) {
    case 413: return "413 Request Entity Too Large";
    case 431: return "431 Request Header Fields Too Large";
    default: return "400 Bad Request";
  }
}

// ---- reply header -----------------------------------------------------------

using detail::iequals;

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// IMF-fixdate of the current second, formatted once per second per thread.
void appendDate(std::string& out) {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[40];
  thread_local std::size_t cachedLength = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    gmtime_r(&now, &t);
    int n = std::snprintf(cached, sizeof cached, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          days[t.tm_wday], t.tm_mday, months[t.tm_mon], t.tm_year + 1900,
                          t.tm_hour, t.tm_min, t.tm_sec);
    cachedLength = n > 0 ? static_cast<std::size_t>(n) : 0;
    cachedSecond = now;
  }
  out.append(cached, cachedLength);
}

bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// Builds the status line and header of `reply`; tells whether a body goes
// out with it.
bool composeHead(std::string& head, const Reply& reply, unsigned version, bool headRequest,
                 bool keepAlive) {
  unsigned status = reply.status();
  if (status < 100 || status > 999) status = 500;
  head.clear();
  head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(head, status);
  head.push_back(' ');
  boost::beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason != "<unknown-status>") head.append(reason.data(), reason.size());
  head.append("\r\n");

  bool haveType = false;
  bool haveDate = false;
  for (const Reply::Header* h = reply.headersBegin(); h != reply.headersEnd(); ++h) {
    // Framing is the server's business.
    if (iequals(h->name, "Content-Length") || iequals(h->name, "Transfer-Encoding") ||
        iequals(h->name, "Connection"))
      continue;
    if (iequals(h->name, "Content-Type")) haveType = true;
    if (iequals(h->name, "Date")) haveDate = true;
    head.append(h->name);
    head.append(": ");
    head.append(h->value);
    head.append("\r\n");
  }
  if (!haveDate) {
    head.append("Date: ");
    appendDate(head);
    head.append("\r\n");
  }
  const bool allowed = bodyAllowed(status);
  if (allowed) {
    const std::string& body = reply.body();
    if (!haveType && !body.empty()) {
      head.append("Content-Type: ");
      head.append(SniffContentType(body));
      head.append("\r\n");
    }
    head.append("Content-Length: ");
    appendNumber(head, body.size());
    head.append("\r\n");
  }
  if (!keepAlive) {
    head.append("Connection: close\r\n");
  } else if (version == 10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  return allowed && !headRequest;
}

// ---- writing ----------------------------------------------------------------

// The part of head + body from `written` on.
std::array<asio::const_buffer, 2> unwritten(const std::string& head, const char* body,
                                            std::size_t bodySize, std::size_t written) {
  if (written < head.size())
    return {asio::const_buffer(head.data() + written, head.size() - written),
            asio::const_buffer(body, bodySize)};
  std::size_t intoBody = written - head.size();
  return {asio::const_buffer(body + intoBody, bodySize - intoBody), asio::const_buffer()};
}

// Writes without waiting (the socket is in non-blocking mode) as much as the
// kernel takes; would_block when some is left for an asynchronous write.
boost::system::error_code writeNow(Socket& socket, const std::string& head, const char* body,
                                   std::size_t bodySize, std::size_t& written) {
  const std::size_t total = head.size() + bodySize;
  boost::system::error_code ec;
  while (written < total) {
    std::size_t n = socket.write_some(unwritten(head, body, bodySize, written), ec);
    if (ec) return ec;
    written += n;
  }
  return ec;
}

// ---- the connection ---------------------------------------------------------

struct Conn {
  explicit Conn(Socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  enum class Phase { none, io, handler };

  Socket socket;
  Timer timer;
  asio::cancellation_signal signal;  // bound to the connection's coroutine

  Phase phase = Phase::none;
  Clock::time_point deadline{};     // of the current phase
  Clock::time_point timerExpiry{};  // of the pending wait
  bool timerWaiting = false;
  unsigned generation = 0;  // identifies the latest wait; older ones are stale
  bool expired = false;     // the current phase's deadline passed
};

void armTimer(const std::shared_ptr<Conn>& c, Clock::time_point at);

void onTimer(const std::shared_ptr<Conn>& c, unsigned generation, boost::system::error_code ec) {
  if (generation != c->generation) return;
  c->timerWaiting = false;
  if (ec || c->phase == Conn::Phase::none) return;
  if (Clock::now() < c->deadline) {
    armTimer(c, c->deadline);
    return;
  }
  c->expired = true;
  if (c->phase == Conn::Phase::handler) {
    c->signal.emit(asio::cancellation_type::terminal);
  } else {
    boost::system::error_code ignored;
    c->socket.cancel(ignored);
  }
}

void armTimer(const std::shared_ptr<Conn>& c, Clock::time_point at) {
  c->timerWaiting = true;
  c->timerExpiry = at;
  unsigned generation = ++c->generation;
  c->timer.expires_at(at);
  c->timer.async_wait(
      [c, generation](boost::system::error_code ec) { onTimer(c, generation, ec); });
}

// Enters a phase that must end by `deadline`.
void watch(const std::shared_ptr<Conn>& c, Conn::Phase phase, Clock::time_point deadline) {
  c->phase = phase;
  c->deadline = deadline;
  c->expired = false;
  if (c->timerWaiting && c->timerExpiry <= deadline) return;  // re-checks when it fires
  armTimer(c, deadline);
}

void closeConnection(Conn& c) {
  c.phase = Conn::Phase::none;
  c.timer.cancel();
  boost::system::error_code ignored;
  c.socket.close(ignored);
}

void logException(std::exception_ptr e) {
  std::string text = "http: handler failed: ";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text += ex.what();
  } catch (...) {
    text += "unknown exception";
  }
  logLine(text);
}

enum class Ending { close, linger };

asio::awaitable<void> serve(std::shared_ptr<Conn> c, const ServeConfig& cfg) {
  const Limits& limits = cfg.limits;
  boost::beast::flat_buffer buffer(limits.headerBytes + 1024);
  std::vector<FieldSpan> spans;
  std::string saved;  // the header, kept aside while a body is read
  std::string head;
  Request req;
  Reply reply;
  Ending ending = Ending::close;
  bool first = true;

  for (;;) {
    // Wait for the next request to begin; the first one's time runs from accept.
    if (buffer.size() == 0 && !first) {
      watch(c, Conn::Phase::io, Clock::now() + limits.read);
      // The client has only just had its reply, so its next request is
      // seldom there yet: wait until the socket is readable, then read,
      // rather than try a read that finds nothing first.
      auto [wec] = co_await c->socket.async_wait(Socket::wait_read, token);
      if (wec || c->expired) break;
      boost::system::error_code ec;
      const std::size_t n = c->socket.read_some(buffer.prepare(readSize(buffer)), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec || c->expired) break;
      buffer.commit(n);
    }
    first = false;
    watch(c, Conn::Phase::io, Clock::now() + limits.read);

    // The header. Beast's own limit counts from where each parse step
    // starts, so the whole header's size is checked here as well.
    RequestParser parser(spans);
    parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    parser.body_limit(limits.bodyBytes);
    std::size_t parsed = 0;  // bytes of the buffer the parser has taken
    unsigned errorStatus = 0;
    bool lost = false;  // the client went away or the read limit passed
    for (;;) {
      if (parsed < buffer.size()) {
        const char* data = static_cast<const char*>(buffer.data().data());
        parser.base = data;
        boost::beast::error_code pec;
        parsed += parser.put(asio::const_buffer(data + parsed, buffer.size() - parsed), pec);
        if (pec == bhttp::error::need_more) pec = {};
        if (pec) {
          errorStatus = statusForParseError(pec);
          break;
        }
        if (parser.is_header_done()) {
          if (parsed > limits.headerBytes) errorStatus = 431;
          break;
        }
      }
      if (buffer.size() > limits.headerBytes) {
        errorStatus = 431;
        break;
      }
      auto space = buffer.prepare(readSize(buffer));
      auto [ec, n] = co_await c->socket.async_read_some(space, token);
      if (ec || c->expired) {
        lost = true;
        break;
      }
      buffer.commit(n);
    }
    if (lost) break;
    const Clock::time_point writeDeadline = Clock::now() + limits.write;
    const std::size_t headerSize = parsed;

    // The body, read and thrown away: first what is in the buffer already,
    // then, with the header set aside, whatever must still be read.
    bool keepAlive = false;
    bool headerInBuffer = true;
    if (errorStatus == 0 && !parser.is_done()) {
      parser.eager(true);
      while (!parser.is_done() && parsed < buffer.size()) {
        const char* data = static_cast<const char*>(buffer.data().data());
        boost::beast::error_code pec;
        std::size_t used =
            parser.put(asio::const_buffer(data + parsed, buffer.size() - parsed), pec);
        parsed += used;
        if (pec == bhttp::error::need_more) pec = {};
        if (pec) {
          errorStatus = statusForParseError(pec);
          break;
        }
        if (used == 0) break;
      }
    }
    if (errorStatus == 0 && !parser.is_done()) {
      saved.assign(static_cast<const char*>(buffer.data().data()), headerSize);
      buffer.consume(parsed);
      parsed = 0;
      headerInBuffer = false;
      if (parser.expectContinue && parser.version == 11) {
        static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
        auto out = asio::buffer(goOn.data(), goOn.size());
        auto [ec, n] = co_await asio::async_write(c->socket, out, token);
        if (ec || c->expired) break;
      }
      while (!parser.is_done()) {
        if (buffer.size() > 0) {
          boost::beast::error_code pec;
          std::size_t used = parser.put(buffer.data(), pec);
          buffer.consume(used);
          if (pec == bhttp::error::need_more) pec = {};
          if (pec) {
            errorStatus = statusForParseError(pec);
            break;
          }
          if (parser.is_done()) break;
          if (used > 0 && buffer.size() > 0) continue;
        }
        if (buffer.size() >= buffer.max_size()) {
          errorStatus = 400;
          break;
        }
        auto space = buffer.prepare(readSize(buffer));
        auto [ec, n] = co_await c->socket.async_read_some(space, token);
        if (ec || c->expired) {
          lost = true;
          break;
        }
        buffer.commit(n);
      }
      if (lost) break;
    }
    if (errorStatus == 0) keepAlive = parser.keep_alive();

    // The request as handlers see it.
    bool headRequest = false;
    if (errorStatus == 0) {
      const char* base =
          headerInBuffer ? static_cast<const char*>(buffer.data().data()) : saved.data();
      req.method = view(base, parser.method);
      req.version = parser.version;
      req.fields.clear();
      for (const FieldSpan& f : spans) req.fields.push_back({view(base, f.name), view(base, f.value)});
      headRequest = req.method == "HEAD";
      if (!ParseTarget(view(base, parser.target), req)) errorStatus = 400;
    }

    reply.clear();
    if (errorStatus != 0) {
      PlainError(reply, errorStatus, errorText(errorStatus));
      keepAlive = false;
    } else {
      watch(c, Conn::Phase::handler, writeDeadline);
      std::exception_ptr failure;
      try {
        asio::awaitable<void> run = cfg.handler(req, reply);
        co_await std::move(run);
      } catch (...) {
        failure = std::current_exception();
      }
      // After a cancellation every co_await would throw: leave without one.
      if (c->expired) break;
      if (failure) {
        logException(failure);
        break;
      }
      if (iequals(reply.header("Connection"), "close")) keepAlive = false;
    }

    // The reply, in one gather write.
    const bool withBody = composeHead(head, reply, parser.version, headRequest, keepAlive);
    // Most replies fit the socket's send buffer: try writing at once, which
    // saves a trip through the scheduler, and wait only for what is left.
    watch(c, Conn::Phase::io, writeDeadline);
    const std::size_t bodySize = withBody ? reply.body().size() : 0;
    std::size_t written = 0;
    boost::system::error_code wec = writeNow(c->socket, head, reply.body().data(), bodySize, written);
    if (wec == asio::error::would_block) {
      std::array<asio::const_buffer, 2> rest = unwritten(head, reply.body().data(), bodySize, written);
      auto [aec, n] = co_await asio::async_write(c->socket, rest, token);
      wec = aec;
    }
    if (wec || c->expired) break;

    if (headerInBuffer) {
      buffer.consume(parsed);  // pipelined requests stay
    } else {
      saved.clear();
      if (saved.capacity() > keepReadBuffer) std::string().swap(saved);
    }
    if (!keepAlive) {
      ending = Ending::linger;
      break;
    }
    // Idle connections keep small buffers only.
    if (buffer.size() == 0 && buffer.capacity() > keepReadBuffer) buffer.shrink_to_fit();
    reply.trim(keepReplyBody);
    if (req.path.capacity() > keepReadBuffer) std::string().swap(req.path);
    if (spans.capacity() > keepFields) {
      std::vector<FieldSpan>().swap(spans);
      std::vector<Field>().swap(req.fields);
    }
  }

  if (ending == Ending::linger) {
    // Let the client read the reply before the socket goes: drain what it
    // still sends until it closes, for a short while.
    boost::system::error_code ignored;
    c->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    auto limit = limits.read < lingerLimit ? limits.read : std::chrono::nanoseconds(lingerLimit);
    watch(c, Conn::Phase::io, Clock::now() + limit);
    buffer.consume(buffer.size());
    for (;;) {
      auto space = buffer.prepare(readSize(buffer));
      auto [ec, n] = co_await c->socket.async_read_some(space, token);
      if (ec || c->expired) break;
      buffer.commit(n);
      buffer.consume(n);
    }
  }
  closeConnection(*c);
}

}  // namespace

void startConnection(Socket socket, const ServeConfig& config) {
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // for writeNow; waits go through the reactor
  auto c = std::make_shared<Conn>(std::move(socket));
  Strand ex = c->socket.get_executor();
  asio::cancellation_slot slot = c->signal.slot();
  asio::co_spawn(ex, serve(c, config),
                 asio::bind_cancellation_slot(slot, [c](std::exception_ptr e) {
                   if (e) logException(e);
                   closeConnection(*c);
                 }));
}

void appendLocalTimestamp(std::string& out) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char text[32];
  int n = std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (n > 0) out.append(text, static_cast<std::size_t>(n));
}

void logLine(std::string_view text) {
  std::string line;
  appendLocalTimestamp(line);
  line.append(text);
  line.push_back('\n');
  // One write, so that lines of different threads do not mix.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace http::detail
