#pragma once
// The HTTP/1.0 and HTTP/1.1 server: each serving thread runs an io_context
// of its own and accepted connections are handed to them in turn; every
// connection is one coroutine on its thread's io_context, so a connection's
// steps never run on two threads at once while connections run side by side.
//
// Limits, per request:
// - read: from the moment the server begins reading a request (accepting the
//   connection, or the first byte of a kept-alive connection's next request)
//   the request line, header and body must arrive within it, or the
//   connection is closed;
// - idle: a kept-alive connection on which no new request begins within the
//   read limit after the last reply is closed;
// - write: from the end of the request header, the handler's run and writing
//   the whole reply must fit in it (Request::deadline tells the handler when
//   it ends). When it passes, the handler is cancelled, its reply dropped and
//   the connection closed.
//
// Cancelling a handler uses Asio's per-operation cancellation (terminal): the
// wait the handler is suspended in completes with operation_aborted, and,
// since the server leaves Asio's throw_if_cancelled on, every later co_await
// of that handler throws boost::system::system_error(operation_aborted), so a
// handler that carries on cannot hang: it unwinds and its RAII resources
// close. The server catches that, and anything else a handler throws, around
// the handler call; a throw other than the cancellation is logged to standard
// error and the connection is closed without a reply.
//
// Replies go out with Content-Length and Date, and with the Content-Type the
// handler set as a field or declared (Reply::setContentType); when it did
// neither, one sniffed from the body (SniffContentType) if the body is not
// empty. HEAD gets the fields a GET would have and no body. The server's
// own error replies (400 malformed request or bad escape in the path, 431
// header too large, 413 body too large) are plain text with
// "X-Content-Type-Options: nosniff" and close the connection. Malformed
// includes an absolute-form target whose scheme is not http or https (its
// reply says so); a body framed by a Transfer-Encoding whose last coding is not
// "chunked" or by both Transfer-Encoding and Content-Length; chunk framing
// that cannot become valid, and a Content-Length that overflows or differs
// from an earlier one, answered as soon as the bytes show it; a field value
// folded over lines; an HTTP/1.1 request without Host, two Host fields or
// an invalid one; the target "*" with any method but OPTIONS. One empty
// line before a request line is ignored. An HTTP/1.0 request with a
// Transfer-Encoding is answered and the connection closed after it.
//
// "OPTIONS *" is answered by the server itself: 200 with an empty body.
// A request body is read and thrown away before the handler runs.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/reply.h"
#include "http/request.h"

namespace http {

// Handlers run on the connection's executor (its thread's io_context);
// `co_await boost::asio::this_coro::executor` gives it.
using Handler = std::function<boost::asio::awaitable<void>(const Request&, Reply&)>;

struct Limits {
  std::chrono::nanoseconds read;
  std::chrono::nanoseconds write;
  std::size_t headerBytes = 64 * 1024;  // request line and header; more gets 431
  std::size_t bodyBytes = 1024 * 1024;  // request body; more gets 413
};

class Server {
 public:
  // Binds `endpoint` and listens (port 0 picks a free port). Nothing is served
  // until run().
  static std::expected<Server, std::error_code> listen(
      const boost::asio::ip::tcp::endpoint& endpoint, Limits limits, Handler handler);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // The address actually bound, with the real port.
  boost::asio::ip::tcp::endpoint localEndpoint() const;

  // Serves on `threads` threads (the caller's among them) until serving fails
  // or stop() is called. Returns the error that ended serving (a non-temporary
  // accept failure), or an empty code after stop(). Call once.
  std::error_code run(unsigned threads);

  // Makes run() return soon; safe from any thread. Connections in progress are
  // cut off when the Server is destroyed.
  void stop();

  struct Impl;  // opaque

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// listen(), then run(): returns only when serving fails (listen failure, or an
// accept failure that is not temporary), with that error.
std::error_code Serve(const boost::asio::ip::tcp::endpoint& endpoint, Limits limits,
                      unsigned threads, Handler handler);

// Accept failures that only mean "try again later": out of descriptors or
// memory, an aborted or reset handshake, network hiccups.
bool IsTemporaryAcceptError(const std::error_code& ec);
// The pause before retrying after a temporary accept failure, given the
// previous pause (zero after a success): 5 ms, then doubling, at most 1 s.
std::chrono::milliseconds NextBackoff(std::chrono::milliseconds previous);

// "YYYY/MM/DD HH:MM:SS <text>\n" in local time: the line written to standard
// error when serving ends.
std::string FatalLine(std::string_view errorText);

}  // namespace http
