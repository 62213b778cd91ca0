// Feeds any bytes to the request reader the way a connection does, once
// whole and once split at offsets chosen by the input, and checks that both
// read the same requests and end the same way: how bytes arrive must never
// change how a request is framed. Also holds the reader to its contract:
// it takes no more than it was given, takes a header whole or not at all,
// and fills what it framed.
//
// Input: one byte choosing the limits, one seeding the split offsets, then
// the bytes of the connection.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "http/detail/request_reader.h"
#include "http/request.h"

namespace {

using http::detail::RequestReader;

// A broken property: say which, then stop as a crash does.
void require(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "property broken at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
  std::abort();
}

// What a connection makes of the pieces: each request read, then how the
// bytes ended.
struct Outcome {
  std::vector<std::string> requests;
  std::string end;
  bool inHeader = false;  // whether it ended within a header
};

// Whether `split` framed the bytes as `whole` did: the same requests, and
// both refusing the rest, or both waiting for more with the same bytes held.
// Two leeways:
// - A refusal's status names the fault met first, and bytes with two faults
//   (a chunk line both malformed and too large, a header both malformed
//   and over its limit) may meet them in another order in pieces.
// - Beast looks at a header again only once its end has come, and limits
//   each of its steps (request line, fields) on its own, so whether it
//   refuses a header before more bytes come may depend on the pieces. Where
//   one side still waits, the caller checks that the header's end makes it
//   refuse too.
bool agree(const Outcome& split, const Outcome& whole) {
  if (split.requests != whole.requests) return false;
  const bool splitRefused = split.end.starts_with("bad"), wholeRefused = whole.end.starts_with("bad");
  if (splitRefused && wholeRefused) return true;
  if (split.end == whole.end) return true;
  return split.inHeader && whole.inHeader;
}

std::string describe(const http::Request& req, bool keepAlive) {
  std::string d;
  d.append(req.method).append(" ").append(req.target).append(" v").append(std::to_string(req.version));
  d.append(keepAlive ? " keep" : " close").append(" origin=").append(req.origin);
  d.append(" path=").append(req.path);
  if (req.query) d.append(" query=").append(*req.query);
  for (const http::Field& f : req.fields) d.append(" ").append(f.name).append("=").append(f.value);
  return d;
}

Outcome feedPieces(const std::vector<std::string_view>& pieces, std::size_t headerBytes,
                   std::uint64_t bodyBytes) {
  RequestReader reader(headerBytes, bodyBytes);
  Outcome out;
  std::string held;  // what the connection's buffer holds
  bool inHeader = true;
  for (std::string_view piece : pieces) {
    held.append(piece);
    for (;;) {
      const RequestReader::Step step = reader.feed(held);
      require(reader.taken() <= held.size());
      if (inHeader) require(step == RequestReader::Step::Header ? reader.taken() > 0 : reader.taken() == 0);
      held.erase(0, reader.taken());
      if (step == RequestReader::Step::Bad) {
        const auto status = static_cast<unsigned>(reader.badStatus());
        require(status == 400 || status == 413 || status == 431);
        out.end = "bad " + std::to_string(status);
        out.inHeader = inHeader;
        return out;
      }
      if (step == RequestReader::Step::NeedMore) break;
      if (step == RequestReader::Step::Header) {
        inHeader = false;
        continue;
      }
      http::Request req;
      if (!reader.fill(req)) {
        out.end = "bad target";
        return out;
      }
      out.requests.push_back(describe(req, reader.keepAlive()));
      reader.next();
      inHeader = true;
    }
  }
  out.end = "more, holding " + std::to_string(held.size());
  out.inHeader = inHeader;
  return out;
}

// What a broken property compared.
void show(const Outcome& whole, const Outcome& split) {
  for (const Outcome* o : {&whole, &split}) {
    std::fprintf(stderr, "%s:", o == &whole ? "whole" : "split");
    for (const std::string& r : o->requests) std::fprintf(stderr, " [%s]", r.c_str());
    std::fprintf(stderr, " %s\n", o->end.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Small limits, so that the fuzzer reaches them: header 64 to 4,096
  // bytes, body 0 to 4,096.
  const std::size_t headerBytes = 64u << (data[0] & 7);
  const std::uint64_t bodyBytes = (data[0] >> 3) * 132u;
  std::uint32_t seed = data[1] * 2654435761u + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  const Outcome whole = feedPieces({bytes}, headerBytes, bodyBytes);

  // Up to eight cuts at offsets from the seed, in order; then byte by byte,
  // the hardest split, for inputs short enough to afford it.
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (int i = 0; i < 8 && at < bytes.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t len = (seed >> 8) % (bytes.size() - at + 1);
    pieces.push_back(bytes.substr(at, len));
    at += len;
  }
  pieces.push_back(bytes.substr(at));
  std::vector<std::string_view> single;
  if (bytes.size() <= 512)
    for (std::size_t i = 0; i < bytes.size(); ++i) single.push_back(bytes.substr(i, 1));

  for (std::vector<std::string_view>* split : {&pieces, &single}) {
    if (split->empty()) continue;
    const Outcome o = feedPieces(*split, headerBytes, bodyBytes);
    if (!agree(o, whole)) show(whole, o);
    require(agree(o, whole));
    if (o.end == whole.end || (o.end.starts_with("bad") && whole.end.starts_with("bad"))) continue;
    // One of them waits for the rest of a header the other refused.
    std::vector<std::string_view> waiting = o.end.starts_with("more") ? *split : std::vector{bytes};
    waiting.push_back("\r\n\r\n");
    const Outcome ended = feedPieces(waiting, headerBytes, bodyBytes);
    if (!ended.end.starts_with("bad")) show(whole, ended);
    require(ended.requests == whole.requests && ended.end.starts_with("bad"));
  }
  return 0;
}
