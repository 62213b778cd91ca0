#pragma once
// Whole lines to standard output and standard error, written so that the
// caller never waits for the reader.
//
// Each stream has a writer thread and a bounded queue. A line is queued and
// the caller goes on; the writer hands each line to the kernel in one write,
// in the order the lines were queued. While the reader stalls, lines wait in
// the queue; when it is full, further lines are dropped and counted, and once
// there is room again a line "lines dropped: N" takes their place, so a reader
// sees where and how many went missing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace lines {

// What a queue may hold before lines are dropped.
inline constexpr std::size_t defaultCapacity = 4u << 20;

// One stream's queue and writer. The process-wide ones are Out() and Err();
// others serve tests.
class Sink {
 public:
  Sink(int fd, std::size_t capacityBytes);
  ~Sink();  // waits for the writer, which writes what is queued first
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Queues `line`; a line feed is added when it has none. Never blocks on
  // the reader.
  void write(std::string_view line);
  // Waits until everything queued has been written, at most `limit`; true
  // when it has.
  bool flush(std::chrono::milliseconds limit);
  // Lines dropped since the sink was made.
  std::uint64_t dropped() const;

  struct State;  // opaque

 private:
  std::shared_ptr<State> state_;
};

// The text that stands for `count` dropped lines, line feed included.
std::string_view DroppedText(std::uint64_t count, char (&buffer)[48]);

// Standard output and standard error; made on first use, never destroyed.
Sink& Out();
Sink& Err();

// Flushes both streams, at most `limit` for each.
void FlushAll(std::chrono::milliseconds limit);

}  // namespace lines
