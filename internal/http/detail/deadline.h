#pragma once
// Private to the server: the one timer of a connection and the deadline of
// what the connection is doing now.
//
// Rules:
// - The connection is always in one phase: none, io (reading or writing the
//   socket) or handler (running the handler). enter() starts a phase with
//   its deadline and clears expired().
// - The timer is not re-armed per phase: while a wait for an earlier or equal
//   instant is pending, entering a phase costs nothing; when that wait fires
//   before the current deadline, it is re-armed for the current one.
// - Each arming gets a new generation; a wait of an older one does nothing.
// - When the current deadline passes, expired() turns true and the phase's
//   operation is stopped: pending socket operations are cancelled (io), or
//   the handler's cancellation signal is emitted (handler).
// - stop() ends watching for good; nothing is cancelled after it.
// A pending wait keeps the connection it watches alive (keepAlive()).

#include <chrono>
#include <memory>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "http/detail/connection.h"

namespace http::detail {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Phase { None, Io, Handler };

  Deadline(Socket& socket, boost::asio::cancellation_signal& signal);

  // What a pending wait holds on to; set once, before the first enter().
  void keepAlive(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // Starts `phase`, which must end by `at`.
  void enter(Phase phase, Clock::time_point at);
  // Whether the current phase's deadline has passed.
  bool expired() const { return expired_; }
  void stop();

 private:
  using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Executor>;

  void arm(Clock::time_point at);
  void fired(unsigned generation, const boost::system::error_code& ec);

  Socket& socket_;
  boost::asio::cancellation_signal& signal_;
  Timer timer_;
  std::weak_ptr<void> owner_;
  Phase phase_ = Phase::None;
  Clock::time_point at_{};       // the current phase's deadline
  Clock::time_point waitAt_{};   // when the pending wait fires
  bool waiting_ = false;
  unsigned generation_ = 0;      // of the latest wait
  bool expired_ = false;
};

}  // namespace http::detail
