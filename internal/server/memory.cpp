#include "server/memory.h"

#include <malloc.h>

#include "metrics/metrics.h"  // counters

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// Requests that used more than this leave enough behind to be worth a trim.
constexpr std::size_t trimAbove = 4u << 20;
// A trim waits until no large request has ended for this long. Not sooner:
// while large pages go on, a trim would make every serving thread that
// touches memory wait for the others' flushes, and what they free is used
// again by the next ones (the page budget bounds it).
constexpr auto quietFor = std::chrono::milliseconds(500);

// The serving threads share eight arenas instead of one each: fewer arenas
// keep less memory spread out between trims; with fewer than eight the
// arenas' locks cost more waiting (about 7 % more CPU per day page with four).
constexpr int arenas = 8;
// malloc_trim does not shrink the free top of an arena other than the main
// one; an arena does that itself on a free once its top passes this. Fixed
// (glibc would raise it to twice the largest block it mapped, up to 64 MiB
// per arena), with the mapping threshold at glibc's own upper bound.
constexpr int keepTop = 4 << 20;
constexpr int mapAbove = 32 << 20;

}  // namespace

// What the trimming thread and the requests share.
struct MemoryReturn::Trimmer {
  std::mutex mu;
  std::condition_variable wake;
  bool pending = false;   // guarded by mu
  bool stopping = false;  // guarded by mu
  std::atomic<Clock::rep> lastLarge{0};
};

namespace {

void trimLoop(MemoryReturn::Trimmer& t) {
  std::unique_lock lock(t.mu);
  for (;;) {
    t.wake.wait(lock, [&t] { return t.pending || t.stopping; });
    // Wait for a quiet moment.
    while (!t.stopping) {
      const auto last = Clock::time_point(Clock::duration(t.lastLarge.load(std::memory_order_relaxed)));
      const auto quietAt = last + quietFor;
      if (Clock::now() >= quietAt) break;
      t.wake.wait_until(lock, quietAt);
    }
    if (t.stopping) return;
    t.pending = false;
    lock.unlock();
    metrics::CountTrim([] { ::malloc_trim(0); });  // counters
    lock.lock();
  }
}

}  // namespace

void SetUpAllocator() {
  ::mallopt(M_ARENA_MAX, arenas);
#ifndef WEB_NO_MEMORY_RETURN
  ::mallopt(M_MMAP_THRESHOLD, mapAbove);
  ::mallopt(M_TRIM_THRESHOLD, keepTop);
#endif
}

MemoryReturn::MemoryReturn() : trimmer_(std::make_unique<Trimmer>()) {
#ifndef WEB_NO_MEMORY_RETURN
  thread_ = std::thread(trimLoop, std::ref(*trimmer_));
#endif
}

MemoryReturn::~MemoryReturn() {
  {
    std::lock_guard lock(trimmer_->mu);
    trimmer_->stopping = true;
  }
  trimmer_->wake.notify_one();
  if (thread_.joinable()) thread_.join();
}

void MemoryReturn::pageFreed(std::size_t bytes) const {
#ifdef WEB_NO_MEMORY_RETURN
  (void)bytes;
#else
  if (bytes <= trimAbove) return;
  Trimmer& t = *trimmer_;
  const auto now = Clock::now();
  t.lastLarge.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  std::lock_guard lock(t.mu);
  if (t.pending) return;
  t.pending = true;
  t.wake.notify_one();
#endif
}

}  // namespace server
