#include "http/server.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/detail/connection.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Server::Impl {
  detail::ServeConfig config;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::error_code failure;  // what ended serving
  std::atomic<bool> stopping{false};
};

namespace {

asio::awaitable<void> acceptLoop(Server::Impl& s) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  std::chrono::milliseconds pause{0};
  asio::steady_timer timer(s.ioc);
  for (;;) {
    auto strand = asio::make_strand(s.ioc);
    auto [ec, socket] = co_await s.acceptor.async_accept(strand, token);
    if (!ec) {
      pause = std::chrono::milliseconds(0);
      detail::startConnection(std::move(socket), s.config);
      continue;
    }
    if (s.stopping.load()) co_return;
    std::error_code failure = ec;
    if (isTemporaryAcceptError(failure)) {
      pause = nextBackoff(pause);
      std::string text = "http: accept error: " + failure.message() + "; retrying in " +
                         std::to_string(pause.count()) + "ms";
      detail::logLine(text);
      timer.expires_after(pause);
      auto [wec] = co_await timer.async_wait(token);
      (void)wec;
      continue;
    }
    s.failure = failure;
    s.ioc.stop();
    co_return;
  }
}

void runLoop(asio::io_context& ioc) {
  // Handlers report their own failures; this only keeps a stray exception
  // from ending a serving thread.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      detail::logLine(std::string("http: ") + e.what());
    } catch (...) {
      detail::logLine("http: unknown exception");
    }
  }
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::expected<Server, std::error_code> Server::Listen(const tcp::endpoint& endpoint, Limits limits,
                                                     Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->config.limits = limits;
  impl->config.handler = std::move(handler);
  boost::system::error_code ec;
  tcp::acceptor& a = impl->acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::error_code(ec));
  return Server(std::move(impl));
}

tcp::endpoint Server::localEndpoint() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

std::error_code Server::Run(unsigned threads) {
  if (threads == 0) threads = 1;
  asio::co_spawn(impl_->ioc, acceptLoop(*impl_), asio::detached);
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { runLoop(impl_->ioc); });
  runLoop(impl_->ioc);
  for (std::thread& t : pool) t.join();
  return impl_->failure;
}

void Server::Stop() {
  impl_->stopping.store(true);
  impl_->ioc.stop();
}

std::error_code Serve(const tcp::endpoint& endpoint, Limits limits, unsigned threads,
                      Handler handler) {
  auto server = Server::Listen(endpoint, limits, std::move(handler));
  if (!server) return server.error();
  return server->Run(threads);
}

bool isTemporaryAcceptError(const std::error_code& ec) {
  std::error_condition cond = ec.default_error_condition();
  if (cond.category() != std::generic_category()) return false;
  switch (cond.value()) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    // accept(2) passes on these network errors of the pending connection
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds nextBackoff(std::chrono::milliseconds previous) {
  constexpr std::chrono::milliseconds first{5};
  constexpr std::chrono::milliseconds cap{1000};
  if (previous <= std::chrono::milliseconds(0)) return first;
  if (previous >= cap / 2) return cap;
  return previous * 2;
}

std::string FatalLine(std::string_view errorText) {
  std::string line;
  detail::appendLocalTimestamp(line);
  line.append(errorText);
  line.push_back('\n');
  return line;
}

}  // namespace http
