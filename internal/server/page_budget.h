#pragma once
// A budget of bytes for the pages in flight: what their rows and their page
// hold from the moment their database work begins until the reply is written.
//
// - A request asks for room under a key (the page it makes: "day
//   2024-01-07", "article 7"; the word before the space is the key's kind)
//   before its database work and waits, up to a limit, while the bytes the
//   key is expected to need do not fit.
// - What a key needs is learned from what its requests show (settle()). A
//   key not seen yet is charged unseenBytes(): the largest page of its kind
//   that the budget remembers, and never less than a sixteenth of the
//   budget, so that many different unseen pages cannot together hold more
//   than the budget. While one request of an unseen key is in flight, the
//   others of that key wait for it to show what the key needs.
// - A key that turned out missing (missing(): "no such article") learns
//   nothing: its later requests are charged like an unseen key's, without
//   waiting for one another, so that an article stored later under that key
//   is not let in as small.
// - What is remembered is bounded and cannot be flushed by asking for many
//   different pages: the sizes of large pages (above unknownBytes) in a map
//   of at most keysKept keys that gives up its smallest first; small and
//   missing pages as marks in a fixed table, where another key may take a
//   mark's place (that key is then unseen again: charged more, never less).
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
  // Bytes a small page is charged: one known to need no more, and the least
  // an unseen page is charged.
  static constexpr std::size_t unknownBytes = 1u << 20;
  // Large keys whose sizes are kept at most.
  static constexpr std::size_t keysKept = 4096;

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
  // What a request of `key` would be charged now.
  std::size_t need(std::string_view key) const;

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

  // Records what the key's page needs (rows and page together): the next
  // request of the key waits for that much. Also holds that much now,
  // without waiting (the request holds it already). Called as soon as the
  // rows show it, and again with the peak once the page is made.
  void settle(std::size_t peakBytes);
  // The key names nothing (a missing article): nothing is learned, and its
  // next requests do not wait for one another.
  void missing();
  // Holds `bytes` from now on, fewer than before.
  void shrink(std::size_t bytes);
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<State> state_;
  std::string key_;
  std::size_t bytes_;
  bool probe_;  // the first request of an unseen key
};

// The memory a budget is sized from: what the machine has free and, inside
// a control group, what the group's limit leaves.
struct MemoryReading {
  std::size_t available = 0;      // MemAvailable of /proc/meminfo
  std::size_t groupLimit = 0;     // memory.max; 0 when there is none ("max")
  std::size_t groupUsage = 0;     // memory.current
};

// MemAvailable of a /proc/meminfo text, in bytes; 0 when it has none.
std::size_t MemAvailableOf(std::string_view meminfo);
// A cgroup v2 memory.max or memory.current text in bytes; 0 for "max" or
// anything unreadable.
std::size_t GroupBytesOf(std::string_view text);
// This process's reading (the files read now; call at start).
MemoryReading ReadMemory();

// The budget for a reading: a quarter of the memory the pages may still
// take (the free memory, or what the group's limit leaves when that is
// less), at least 64 MiB and at most 16 GiB.
std::size_t PageBudgetFor(const MemoryReading& memory);

}  // namespace server
