/*
 * Holds a connection to its current phase's deadline with one timer: enter() moves the deadline,
 * and fired() compares it with the clock, then re-arms or cancels.
 */
#include "http/detail/deadline.h"

namespace http::detail {

Deadline::Deadline(Socket& socket, boost::asio::cancellation_signal& signal)
    : socket_(socket), signal_(signal), timer_(socket.get_executor()) {}

void Deadline::enter(Phase phase, Clock::time_point at) {
  phase_ = phase;
  at_ = at;
  expired_ = false;
  if (waiting_ && waitAt_ <= at) return;  // re-checks when it fires
  arm(at);
}

void Deadline::stop() {
  phase_ = Phase::None;
  timer_.cancel();
}

void Deadline::arm(Clock::time_point at) {
  waiting_ = true;
  waitAt_ = at;
  const unsigned generation = ++generation_;
  timer_.expires_at(at);
  timer_.async_wait([this, owner = owner_.lock(), generation](boost::system::error_code ec) {
    fired(generation, ec);
  });
}

void Deadline::fired(unsigned generation, const boost::system::error_code& ec) {
  // Tested before waiting_ is touched: a superseded wait still completes, and would otherwise mark
  // the newer one as no longer pending.
  if (generation != generation_) return;
  waiting_ = false;
  if (ec || phase_ == Phase::None) return;
  // A wait armed for second 5 wakes early if the deadline has since moved to 30.
  if (Clock::now() < at_) {
    arm(at_);
    return;
  }
  expired_ = true;
  if (phase_ == Phase::Handler) {
    signal_.emit(boost::asio::cancellation_type::terminal);
  } else {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
}

}  // namespace http::detail
