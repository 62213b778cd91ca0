#pragma once
// A budget of bytes for the pages in flight: what their rows and their page
// hold from the moment their database work begins until the reply is written.
//
// - A request asks for room under a key (the page it makes: a day, an
//   article) before its database work and waits, up to a limit, while the
//   bytes the key is expected to need do not fit. What a key needs is learned
//   from its last request (settle()); a key not seen yet counts as
//   `unknownBytes`, and while one request of an unseen key is in flight the
//   others of that key wait for it to show what the key needs.
// - Room fits when what is held plus the request's bytes stay within the
//   budget, or when nothing is held (a page larger than the budget still
//   gets made, alone). Pages that need more than `unknownBytes` fill only
//   seven eighths of it: the rest stays for the small pages, nearly all of
//   them, so that large pages in flight do not hold up ordinary ones.
//   Waiters are let in in order of arrival, each as soon as it fits: a small
//   page does not wait behind a large one.
// - A Room holds its bytes until it goes; shrink() lowers them as the
//   request lets go of what it held (its rows after the render).
// Thread-safe: requests on every serving thread share one budget.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace server {

class PageBudget {
 public:
  // Bytes a key not seen yet is expected to need.
  static constexpr std::size_t unknownBytes = 1u << 20;

  explicit PageBudget(std::size_t bytes);
  ~PageBudget();
  PageBudget(const PageBudget&) = delete;
  PageBudget& operator=(const PageBudget&) = delete;

  class Room;
  // Waits for room for `key` on the calling coroutine's executor, at most
  // `limit`; null when none came in time. Cancelling the wait (the
  // request's deadline) ends it like the limit.
  boost::asio::awaitable<std::shared_ptr<Room>> wait(std::string key, std::chrono::nanoseconds limit);

  std::size_t bytes() const { return bytes_; }
  // Bytes held by rooms now.
  std::size_t held() const;

  struct State;

 private:
  const std::size_t bytes_;
  std::shared_ptr<State> state_;
};

class PageBudget::Room {
 public:
  Room(std::shared_ptr<State> state, std::string key, std::size_t bytes, bool probe);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Records what the key needed at its peak (rows and page together): the
  // next request of the key waits for that much. Also holds that much now,
  // without waiting (the request holds it already).
  void settle(std::size_t peakBytes);
  // Holds `bytes` from now on, fewer than before.
  void shrink(std::size_t bytes);
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<State> state_;
  std::string key_;
  std::size_t bytes_;
  bool probe_;  // the first request of an unseen key
};

// The budget for this machine: a sixteenth of its memory, at least 64 MiB
// and at most 4 GiB.
std::size_t PageBudgetBytes();
// For `memoryBytes` of memory (PageBudgetBytes's rule).
std::size_t PageBudgetFor(std::size_t memoryBytes);

}  // namespace server
