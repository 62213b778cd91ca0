#pragma once
// Telling systemd that the site is up and still serving (the sd_notify
// protocol: one datagram per message to the socket named by NOTIFY_SOCKET).
//
// Each serving thread's event loop beats on a timer of its own. One notifier
// thread sends READY=1 once every loop it waits for has beaten, and then,
// where a watchdog is set (WATCHDOG_USEC), WATCHDOG=1 every third of its
// interval while every loop has beaten within half of it: a loop that is
// wedged (a handler that never yields, a thread stuck in a call) stops the
// pings, and systemd restarts the service. Without NOTIFY_SOCKET nothing runs
// and nothing is sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace metrics {

// Sends `message` to the service manager's socket `socketPath`: a file
// path, or "@name" for a name in the abstract namespace. False when it
// could not be sent (or the path is neither).
bool SendNotify(std::string_view socketPath, std::string_view message);

class Watchdog {
 public:
  // `interval` zero: READY=1 only, no watchdog pings.
  Watchdog(std::string socketPath, std::chrono::microseconds interval);
  ~Watchdog();  // stops the notifier
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Beats on `loop` from now on; call before or while the loop runs, from
  // any thread. The beat lives as long as the loop's pending work does.
  void watch(boost::asio::io_context& loop);
  // Starts the notifier: READY=1 once `loops` loops are watched and each has
  // beaten, then the pings. Call once.
  void start(unsigned loops);

  struct Beat {
    std::atomic<std::int64_t> lastNs{0};  // steady clock; 0: not yet
  };

 private:
  void run(unsigned loops);
  bool allBeaten(unsigned loops);
  bool allFresh(std::int64_t now);

  const std::string socket_;
  const std::chrono::microseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::vector<std::shared_ptr<Beat>> beats_;  // guarded by mu_
  std::thread notifier_;
};

// The process's watchdog, from NOTIFY_SOCKET and WATCHDOG_USEC (with
// WATCHDOG_PID, when set, naming this process); both do nothing without
// NOTIFY_SOCKET.
void WatchLoop(boost::asio::io_context& loop);
void StartNotify(unsigned loops);

}  // namespace metrics
