// The request reader alone, in process: requests framed per second for a
// few kinds of request, fed as a connection feeds it (whole, and in pieces
// of 1,460 bytes, a TCP segment's payload). No I/O, so the figures show the
// framing's own cost.
//
//   http_reader_bench [SECONDS_PER_ROW [ROW_PREFIX]]
//
// ROW_PREFIX runs only the rows whose name begins with it ("GET", "POST, 64").
// Each row prints its requests framed in all, so that a count of
// instructions (perf stat -e instructions:u) can be divided by them: a figure
// that a busy machine does not disturb.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/detail/request_reader.h"

namespace {

using http::detail::RequestReader;
using Clock = std::chrono::steady_clock;

std::string chunked(std::size_t chunks, std::size_t chunkBytes) {
  std::string r = "POST /c HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx;name=\"v\"\r\n", chunkBytes);
  for (std::size_t i = 0; i < chunks; ++i) r.append(size).append(chunkBytes, 'b').append("\r\n");
  return r + "0\r\nX-Trailer: t\r\n\r\n";
}

// Feeds `bytes` in pieces of `piece` bytes; returns the requests read, or
// -1 when the reader refused them.
long feedAll(RequestReader& reader, std::string_view bytes, std::size_t piece) {
  std::string held;
  long requests = 0;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    held.append(bytes.substr(at, piece));
    for (;;) {
      const RequestReader::Step step = reader.feed(held);
      held.erase(0, reader.taken());
      if (step == RequestReader::Step::Bad) return -1;
      if (step == RequestReader::Step::NeedMore) break;
      if (step == RequestReader::Step::Done) {
        ++requests;
        reader.next();
      }
    }
  }
  return requests;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::string_view only = argc > 2 ? argv[2] : "";
  struct Row {
    const char* what;
    std::string request;
  };
  const Row rows[] = {
      {"GET, no body", "GET /dan/2024-01-08 HTTP/1.1\r\nHost: bench\r\nUser-Agent: b\r\nAccept: */*\r\n\r\n"},
      {"POST, 4 KiB by length",
       "POST /p HTTP/1.1\r\nHost: bench\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b')},
      {"POST, 64 chunks of 64 B", chunked(64, 64)},
      {"POST, 4 chunks of 16 KiB", chunked(4, 16384)},
  };
  std::printf("%-26s %8s %14s %12s %12s\n", "request", "pieces", "requests/s", "MB/s", "requests");
  for (const Row& row : rows) {
    if (!std::string_view(row.what).starts_with(only)) continue;
    // Forty pipelined copies, fed again and again.
    std::string stream;
    for (int i = 0; i < 40; ++i) stream += row.request;
    for (std::size_t piece : {stream.size(), std::size_t{1460}}) {
      RequestReader reader(64 * 1024, 1024 * 1024);
      long requests = 0;
      const auto start = Clock::now();
      double elapsed = 0;
      while (elapsed < seconds) {
        const long n = feedAll(reader, stream, piece);
        if (n != 40) {
          std::fprintf(stderr, "%s: read %ld of 40 requests\n", row.what, n);
          return 1;
        }
        requests += n;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      }
      const double rate = requests / elapsed;
      std::printf("%-26s %8s %14.0f %12.1f %12ld\n", row.what, piece == stream.size() ? "whole" : "1460 B",
                  rate, rate * static_cast<double>(row.request.size()) / 1e6, requests);
    }
  }
  return 0;
}
