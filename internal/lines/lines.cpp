#include "lines/lines.h"

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace lines {

struct Sink::State {
  State(int f, std::size_t cap) : fd(f), capacity(cap) {}

  const int fd;
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable wake;  // the writer: a line is queued, or closing
  std::condition_variable idle;  // flush(): all queued lines are written
  std::deque<std::string> queue;
  std::size_t queuedBytes = 0;
  std::uint64_t unreported = 0;  // dropped since the last notice
  std::uint64_t dropped = 0;     // dropped in all
  bool started = false;
  bool writing = false;
  bool closing = false;

  bool drained() const { return queue.empty() && !writing && unreported == 0; }
  // Queues the notice for the lines dropped so far, if it fits with `more`.
  bool queueNotice(std::size_t more);
  void run();
};

namespace {

// One write per line; the loop only finishes what a signal or a partial
// write of a long line left over.
void writeWhole(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone: the line is lost, as any later ones
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool Sink::State::queueNotice(std::size_t more) {
  char buffer[48];
  const std::string_view notice = DroppedText(unreported, buffer);
  if (queuedBytes + notice.size() + more > capacity) return false;
  queue.emplace_back(notice);
  queuedBytes += notice.size();
  unreported = 0;
  return true;
}

void Sink::State::run() {
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return !queue.empty() || unreported > 0 || closing; });
    if (queue.empty()) {
      // The reader has caught up with everything that was kept: say what was not.
      if (unreported > 0 && queueNotice(0)) continue;
      if (closing) return;
      continue;
    }
    std::string line = std::move(queue.front());
    queue.pop_front();
    queuedBytes -= line.size();
    writing = true;
    lock.unlock();
    writeWhole(fd, line);
    lock.lock();
    writing = false;
    if (drained()) idle.notify_all();
  }
}

// Room for the notice at least, so that a drop can always be told.
Sink::Sink(int fd, std::size_t capacityBytes)
    : state_(std::make_shared<State>(fd, capacityBytes < 64 ? 64 : capacityBytes)) {}

Sink::~Sink() {
  flush(std::chrono::seconds(1));
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->wake.notify_all();
  // The writer holds the state and ends by itself once the queue is empty.
}

void Sink::write(std::string_view text) {
  const bool addFeed = text.empty() || text.back() != '\n';
  const std::size_t size = text.size() + (addFeed ? 1 : 0);
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.started) {
    s.started = true;
    try {
      std::thread([state = state_] { state->run(); }).detach();
    } catch (const std::system_error&) {
      s.started = false;  // no thread to be had: this line is written in place
      std::string line(text);
      if (addFeed) line.push_back('\n');
      writeWhole(s.fd, line);
      return;
    }
  }
  if (s.unreported > 0 && !s.queueNotice(size)) {
    ++s.unreported;
    ++s.dropped;
    return;
  }
  if (s.queuedBytes + size > s.capacity) {
    ++s.unreported;
    ++s.dropped;
    return;
  }
  std::string& line = s.queue.emplace_back();
  line.reserve(size);
  line.append(text);
  if (addFeed) line.push_back('\n');
  s.queuedBytes += size;
  s.wake.notify_one();
}

bool Sink::flush(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.unreported > 0) s.wake.notify_one();
  return s.idle.wait_for(lock, limit, [&s] { return s.drained(); });
}

std::uint64_t Sink::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

std::string_view DroppedText(std::uint64_t count, char (&buffer)[48]) {
  constexpr std::string_view prefix = "lines dropped: ";
  char* p = buffer;
  for (char c : prefix) *p++ = c;
  p = std::to_chars(p, buffer + sizeof buffer - 1, count).ptr;
  *p++ = '\n';
  return {buffer, static_cast<std::size_t>(p - buffer)};
}

Sink& Out() {
  static Sink* const out = new Sink(STDOUT_FILENO, defaultCapacity);
  return *out;
}

Sink& Err() {
  static Sink* const err = new Sink(STDERR_FILENO, defaultCapacity);
  return *err;
}

void FlushAll(std::chrono::milliseconds limit) {
  Out().flush(limit);
  Err().flush(limit);
}

}  // namespace lines
