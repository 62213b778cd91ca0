// Sinks on real pipes: a reader that stalls never holds a writer up, lines
// leave whole and in order, and dropped ones are counted and told.
#include "lines/lines.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Runs a lines::Sink against a real kernel pipe and checks what arrives at the read end. The Sink
// tests hand the pipe's write end to a sink, write lines, flush, and compare what drain returned.
// The Pipe is declared before the sink, so the sink goes first, while its descriptor is still
// open. The last test needs no pipe: it pins the text of the drop notice that the first one parses
// back.
struct Pipe {
  Pipe() {
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  }
  ~Pipe() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  // Reads until nothing comes for `quiet`.
  std::string drain(std::chrono::milliseconds quiet) {
    std::string got;
    char chunk[65536];
    for (;;) {
      pollfd p{ends[0], POLLIN, 0};
      // Silence is the only end: the Pipe keeps its own write end open, so read sees no end of
      // file. A timeout gives 0 and an error -1, and both return what came so far.
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
      const ssize_t n = ::read(ends[0], chunk, sizeof chunk);
      if (n <= 0) return got;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int ends[2] = {-1, -1};
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(Sink, AStalledReaderNeverHoldsTheWriterUpAndTheDropsAreTold) {
  Pipe pipe;
  ::fcntl(pipe.ends[1], F_SETPIPE_SZ, 4096);  // the smallest a pipe gets
  // Each line is 9 characters and a feed, so 2000 of them make 20,000 bytes against the 4096 asked
  // for the pipe.
  constexpr int count = 2000;
  lines::Sink sink(pipe.ends[1], 1000);
  auto writing = std::async(std::launch::async, [&sink] {
    for (int i = 0; i < count; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "line %04d", i);
      sink.write(line);
    }
  });
  ASSERT_EQ(writing.wait_for(20s), std::future_status::ready) << "write waited for the reader";
  // Read once the writer has finished and before "after" is sent, so the count covers just the
  // numbered lines.
  const std::uint64_t dropped = sink.dropped();
  EXPECT_GT(dropped, 0u);

  // The reader catches up: the kept lines, then the count of the others.
  std::string got = pipe.drain(300ms);
  EXPECT_TRUE(sink.flush(5s));
  sink.write("after");
  EXPECT_TRUE(sink.flush(5s));
  got += pipe.drain(100ms);

  // Every gap in the numbers is told, where it is, with its size.
  const std::vector<std::string> seen = splitLines(got);
  ASSERT_GE(seen.size(), 2u) << got;
  EXPECT_EQ(seen.back(), "after");
  int next = 0;           // the number the next kept line must carry
  std::uint64_t told = 0;  // dropped lines told so far
  for (std::size_t k = 0; k + 1 < seen.size(); ++k) {
    const std::string& line = seen[k];
    if (line.starts_with("lines dropped: ")) {
      const int gap = std::stoi(line.substr(15));
      EXPECT_GT(gap, 0) << line;
      next += gap;
      told += static_cast<std::uint64_t>(gap);
      continue;
    }
    char want[32];
    std::snprintf(want, sizeof want, "line %04d", next);
    ASSERT_EQ(line, want) << "at line " << k;
    ++next;
  }
  // Holds only if the drops at the tail are told too.
  EXPECT_EQ(next, count);
  EXPECT_EQ(told, dropped);
}

TEST(Sink, LinesFromManyThreadsLeaveWholeAndInOrder) {
  Pipe pipe;
  constexpr int threads = 8;
  constexpr int perThread = 2000;
  std::string got;
  // Reads while the writers run, so the pipe keeps emptying; got may be looked at only after the
  // join.
  std::thread reader([&] { got = pipe.drain(2000ms); });
  {
    lines::Sink sink(pipe.ends[1], lines::defaultCapacity);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&sink, t] {
        for (int i = 0; i < perThread; ++i)
          sink.write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                     std::string(static_cast<std::size_t>(i % 300), 'x') + "\n");
      });
    }
    for (std::thread& w : writers) w.join();
    EXPECT_TRUE(sink.flush(10s));
    EXPECT_EQ(sink.dropped(), 0u);
  }
  reader.join();
  std::map<int, int> next;
  int total = 0;
  for (const std::string& line : splitLines(got)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d ", &t, &i), 2) << line;
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
    // Counts the padding after the last space: i = 301 has one x, i = 300 none.
    EXPECT_EQ(line.size() - line.find_last_of(' ') - 1, static_cast<std::size_t>(i % 300)) << line;
    ++total;
  }
  EXPECT_EQ(total, threads * perThread);
}

TEST(Sink, AddsTheLineFeedWhereItIsMissing) {
  Pipe pipe;
  lines::Sink sink(pipe.ends[1], 1000);
  sink.write("no feed");
  sink.write("with feed\n");
  sink.write("");
  EXPECT_TRUE(sink.flush(5s));
  EXPECT_EQ(pipe.drain(100ms), "no feed\nwith feed\n\n");
}

TEST(DroppedText, Form) {
  char buffer[48];
  EXPECT_EQ(lines::DroppedText(1, buffer), "lines dropped: 1\n");
  // The largest 64-bit count: 15 characters of text, 20 digits and the feed make 36, within the
  // 48.
  EXPECT_EQ(lines::DroppedText(18446744073709551615u, buffer), "lines dropped: 18446744073709551615\n");
}

}  // namespace
