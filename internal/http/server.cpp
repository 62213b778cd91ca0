#include "http/server.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/detail/connection.h"
#include "http/detail/log.h"
#include "metrics/notify.h"  // counters: the watchdog
#include "metrics/metrics.h"  // counters

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

// Each serving thread runs an io_context of its own, and every accepted
// connection is handed to one of them in turn: a connection's socket, its
// timers and its database sockets then live on one thread's reactor, with no
// lock shared by all threads in the way.
struct Server::Impl {
  detail::ServeConfig config;
  // Declared before ioc so that they outlive it: the accept loop on ioc holds
  // executors of theirs, and its pending accept a socket for one of them.
  std::vector<std::unique_ptr<asio::io_context>> workers;  // the other threads'
  asio::io_context ioc{1};  // the acceptor's, and the first thread's
  tcp::acceptor acceptor{ioc};
  std::error_code failure;  // what ended serving
  std::atomic<bool> stopping{false};
  std::mutex workersMutex;  // stop() may come from any thread while run() sets up

  asio::io_context& context(std::size_t i) { return i == 0 ? ioc : *workers[i - 1]; }
  void stopAll() {
    std::lock_guard lock(workersMutex);
    ioc.stop();
    for (auto& w : workers) w->stop();
  }
};

namespace {

asio::awaitable<void> acceptLoop(Server::Impl& s) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  std::chrono::milliseconds pause{0};
  asio::steady_timer timer(s.ioc);
  std::size_t next = 0;
  for (;;) {
    detail::Executor ex = s.context(next).get_executor();
    next = (next + 1) % (s.workers.size() + 1);
    auto [ec, socket] = co_await s.acceptor.async_accept(ex, token);
    if (!ec) {
      metrics::ConnectionAccepted();  // counters
      pause = std::chrono::milliseconds(0);
      detail::startConnection(std::move(socket), s.config);
      continue;
    }
    if (s.stopping.load()) co_return;
    metrics::AcceptFailed();  // counters
    std::error_code failure = ec;
    if (IsTemporaryAcceptError(failure)) {
      pause = NextBackoff(pause);
      std::string text = "http: accept error: " + failure.message() + "; retrying in " +
                         std::to_string(pause.count()) + "ms";
      detail::logLine(text);
      timer.expires_after(pause);
      auto [wec] = co_await timer.async_wait(token);
      (void)wec;
      continue;
    }
    s.failure = failure;
    s.stopAll();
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

std::expected<Server, std::error_code> Server::listen(const tcp::endpoint& endpoint, Limits limits,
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

std::error_code Server::run(unsigned threads) {
  if (threads == 0) threads = 1;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> idle;  // keeps a thread without connections waiting for some
  {
    std::lock_guard lock(impl_->workersMutex);
    for (unsigned i = 1; i < threads; ++i) {
      impl_->workers.push_back(std::make_unique<asio::io_context>(1));
      idle.push_back(asio::make_work_guard(*impl_->workers.back()));
    }
  }
  if (impl_->stopping.load()) impl_->stopAll();
  for (unsigned i = 0; i < threads; ++i) metrics::WatchLoop(impl_->context(i));  // counters: the watchdog
  asio::co_spawn(impl_->ioc, acceptLoop(*impl_), asio::detached);
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (auto& w : impl_->workers) pool.emplace_back([&ctx = *w] { runLoop(ctx); });
  runLoop(impl_->ioc);
  impl_->stopAll();
  for (std::thread& t : pool) t.join();
  return impl_->failure;
}

void Server::stop() {
  impl_->stopping.store(true);
  impl_->stopAll();
}

std::error_code Serve(const tcp::endpoint& endpoint, Limits limits, unsigned threads,
                      Handler handler) {
  auto server = Server::listen(endpoint, limits, std::move(handler));
  if (!server) return server.error();
  return server->run(threads);
}

bool IsTemporaryAcceptError(const std::error_code& ec) {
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

std::chrono::milliseconds NextBackoff(std::chrono::milliseconds previous) {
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
