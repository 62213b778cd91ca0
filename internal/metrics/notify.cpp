/*
 * Carries proof of life from event loops to the service manager: a timer chain on each watched
 * loop stores timestamps, and one notifier thread reads them and decides which datagrams to send.
 * The two sides meet in the beat list, guarded by mu_, and in the atomic inside each beat.
 * WatchLoop and StartNotify reach one process-wide Watchdog, and readiness is held back until as
 * many loops as start was given have been watched.
 */
#include "metrics/notify.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace metrics {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// How often a loop beats: often enough that a healthy loop is never seen as
// stale; once only where there is no watchdog (READY=1 needs one beat).
std::chrono::nanoseconds beatEvery(std::chrono::microseconds interval) {
  if (interval.count() <= 0) return std::chrono::nanoseconds(0);
  // A 2 s interval gives a beat every 500 ms, and 30 s is capped at one a second; allFresh then
  // tolerates 1 s and 15 s of silence.
  return std::min<std::chrono::nanoseconds>(interval / 4, std::chrono::seconds(1));
}

void beat(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<Watchdog::Beat> b,
          std::chrono::nanoseconds every) {
  b->lastNs.store(nowNs(), std::memory_order_relaxed);
  if (every.count() <= 0) return;
  timer->expires_after(every);
  // The handler's own copy of timer keeps it alive between beats; a cancelled wait arrives with an
  // error and ends the chain.
  timer->async_wait([timer, b, every](const boost::system::error_code& ec) {
    if (!ec) beat(timer, b, every);
  });
}

}  // namespace

bool SendNotify(std::string_view socketPath, std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Below two characters there is no name after the '/' or '@'; the upper bound leaves room for a
  // file path's ending NUL.
  if (socketPath.size() < 2 || socketPath.size() >= sizeof addr.sun_path) return false;
  if (socketPath[0] != '/' && socketPath[0] != '@') return false;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  if (socketPath[0] == '@') addr.sun_path[0] = '\0';  // the abstract namespace
  // An abstract name is delimited by length, not by a NUL: for "@ab" exactly three bytes count,
  // and trailing zeros would name another socket.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), length);
  ::close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

Watchdog::Watchdog(std::string socketPath, std::chrono::microseconds interval)
    : socket_(std::move(socketPath)), interval_(interval) {}

Watchdog::~Watchdog() {
  {
    // Set under mu_, so the notifier cannot check stopping_, miss the change and then sleep
    // through the wake-up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (notifier_.joinable()) notifier_.join();
}

void Watchdog::watch(asio::io_context& loop) {
  auto b = std::make_shared<Beat>();
  {
    std::lock_guard lock(mu_);
    beats_.push_back(b);
  }
  auto timer = std::make_shared<asio::steady_timer>(loop);
  const auto every = beatEvery(interval_);
  // The first beat, too, comes from the loop itself: proof that it runs.
  asio::post(loop, [timer, b, every] { beat(timer, b, every); });
}

void Watchdog::start(unsigned loops) {
  notifier_ = std::thread([this, loops] { run(loops); });
}

bool Watchdog::allBeaten(unsigned loops) {
  std::lock_guard lock(mu_);
  if (beats_.size() < loops) return false;
  for (const auto& b : beats_)
    if (b->lastNs.load(std::memory_order_relaxed) == 0) return false;
  return true;
}

bool Watchdog::allFresh(std::int64_t now) {
  const std::int64_t stale = std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count() / 2;
  std::lock_guard lock(mu_);
  for (const auto& b : beats_)
    if (now - b->lastNs.load(std::memory_order_relaxed) > stale) return false;
  return true;
}

void Watchdog::run(unsigned loops) {
  std::unique_lock lock(mu_);
  // Ready once every loop serves.
  for (;;) {
    // allBeaten takes mu_ itself and std::mutex is not recursive, so it is released around the
    // call; stopping_ is read after relocking to catch a stop made meanwhile.
    lock.unlock();
    const bool ready = allBeaten(loops);
    lock.lock();
    if (stopping_) return;
    if (ready) break;
    wake_.wait_for(lock, std::chrono::milliseconds(5));
  }
  lock.unlock();
  SendNotify(socket_, "READY=1");
  lock.lock();
  if (interval_.count() <= 0) return;
  const auto every = interval_ / 3;
  while (!wake_.wait_for(lock, every, [this] { return stopping_; })) {
    lock.unlock();
    // A stale loop only skips this ping; pings resume once all are fresh again.
    if (allFresh(nowNs())) SendNotify(socket_, "WATCHDOG=1");
    lock.lock();
  }
}

namespace {

// The process's watchdog, made on first use from the environment; null
// without NOTIFY_SOCKET. Never destroyed: its notifier runs until the end.
Watchdog* processWatchdog() {
  static Watchdog* const dog = []() -> Watchdog* {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return nullptr;
    std::chrono::microseconds interval{0};
    const char* usec = std::getenv("WATCHDOG_USEC");
    const char* pid = std::getenv("WATCHDOG_PID");
    // WATCHDOG_PID naming another process leaves interval at zero, so this one sends READY=1 and
    // no pings.
    const bool ours = !pid || std::strtol(pid, nullptr, 10) == ::getpid();
    if (usec && ours) interval = std::chrono::microseconds(std::strtoll(usec, nullptr, 10));
    if (interval.count() < 0) interval = std::chrono::microseconds(0);
    return new Watchdog(socket, interval);
  }();
  return dog;
}

}  // namespace

void WatchLoop(asio::io_context& loop) {
  if (Watchdog* dog = processWatchdog()) dog->watch(loop);
}

void StartNotify(unsigned loops) {
  if (Watchdog* dog = processWatchdog()) dog->start(loops);
}

}  // namespace metrics
