// The request reader in process: every input is also fed split at every
// byte offset, and must read the same as when it comes whole.
#include "http/detail/request_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using http::detail::ChunkedBody;
using http::detail::RequestReader;
using httptest::request;

// What a connection would make of the pieces: each request read, then how
// the bytes ended ("more" when the reader waits for more, "bad N" when it
// refused them).
struct Outcome {
  // One line per completed request, in the order they were read, as describe writes it.
  std::vector<std::string> requests;
  std::string end;
  // Comparing both members means a case fails when a request is missing or extra, even if the
  // bytes ended in the expected way.
  bool operator==(const Outcome&) const = default;
};

// gtest finds this by argument-dependent lookup and prints a failed Outcome with it, so it has to
// stay in the same namespace as the type.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  for (const std::string& r : o.requests) os << "[" << r << "] ";
  return os << o.end;
}

// The text holds method, target, version, keep-alive and the fields in order, but not the body. A
// body read to the wrong length shows up instead in what follows it: the next request, the bytes
// still held or a refusal.
std::string describe(const http::Request& req, bool keepAlive) {
  std::string d = std::string(req.method) + " " + std::string(req.target) + " v" +
                  std::to_string(req.version) + (keepAlive ? " keep" : " close");
  for (const http::Field& f : req.fields) d += " " + std::string(f.name) + "=" + std::string(f.value);
  return d;
}

// Plays the part of a connection: it appends each piece to a buffer, feeds the buffer until the
// reader wants more, and drops what was taken. The default bounds are far above any input in
// cases(), so the size limits come into play only in the tests that pass their own.
Outcome feedPieces(const std::vector<std::string>& pieces, std::size_t headerBytes = 64 * 1024,
                   std::uint64_t bodyBytes = 1024 * 1024) {
  RequestReader reader(headerBytes, bodyBytes);
  Outcome out;
  std::string held;  // what a connection's buffer would hold
  for (const std::string& piece : pieces) {
    held += piece;
    // One piece can hold the end of one request and several whole ones, so the loop goes on until
    // the reader asks for more. A Header step matches none of the branches below and simply feeds
    // again, now with the body's bytes at the front.
    for (;;) {
      const RequestReader::Step step = reader.feed(held);
      // Taken bytes must go before the next feed, or the reader would see them twice. This happens
      // before the step is looked at, because a step that ends a request has also taken bytes.
      held.erase(0, reader.taken());
      // A refusal ends the run: later pieces are not fed, but requests completed earlier stay in
      // the outcome. That is how a good first request followed by a bad second one gives one entry
      // and "bad 400".
      if (step == RequestReader::Step::Bad) {
        out.end = "bad " + std::to_string(static_cast<unsigned>(reader.badStatus()));
        return out;
      }
      if (step == RequestReader::Step::NeedMore) break;
      if (step == RequestReader::Step::Done) {
        http::Request req;
        // The target is judged here, after the request has been framed to its end, so a bad one
        // arrives as Done with fill returning false. Its own wording keeps it apart from a refusal
        // by feed.
        if (!reader.fill(req)) {
          out.end = "bad 400 (target)";
          return out;
        }
        // describe copies everything into a string of its own, so the entry stays valid once
        // next() makes the reader ready for another request.
        out.requests.push_back(describe(req, reader.keepAlive()));
        reader.next();
      }
    }
  }
  // An unfinished header stays in the buffer and is counted: "GET /2 HTTP/1.1", its CRLF and "Ho"
  // make 15 + 2 + 2 = 19. Body and chunk bytes are taken as they come, so an unfinished chunked
  // body ends in a plain "more" with no request listed.
  out.end = held.empty() ? "more" : "more, holding " + std::to_string(held.size());
  return out;
}

struct Case {
  const char* what;
  std::string bytes;
  // The same outcome is expected however the bytes are cut, so it must not depend on where a piece
  // ends.
  Outcome want;
};

// Expects a refusal before any request was completed; rows with a good request first spell out
// their outcome instead.
Outcome bad(unsigned status) { return {{}, "bad " + std::to_string(status)}; }

// Builds the inputs shared by the whole, split and byte-by-byte tests. A new row is therefore run
// at each of its offsets, and its cost grows with its length.
std::vector<Case> cases() {
  // A complete header, so that what a row appends is read as chunk lines, data or trailer.
  const std::string chunkedPost = "POST /c HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Lengths compare as numbers: 5 and 005 agree, 01 and 2 do not. 18446744073709551615 is the
  // largest 64-bit value and waits while the header is open; one more overflows and is refused.
  // The 55 bytes held there are 17 for the request line and 38 for the field. A row containing a
  // NUL passes its size, 21, because the literal would otherwise end at the NUL.
  std::vector<Case> c = {
      {"GET", request("GET", "/a/b?c=d", "X-A: v1\r\nX-Other: something longer\r\n"),
       {{"GET /a/b?c=d v11 keep Host=test X-A=v1 X-Other=something longer"}, "more"}},
      {"body by length", request("PUT", "/put", "Content-Length: 11\r\n") + "hello world",
       {{"PUT /put v11 keep Host=test Content-Length=11"}, "more"}},
      {"chunked, the last chunk only", chunkedPost + "0\r\n\r\n",
       {{"POST /c v11 keep Host=test Transfer-Encoding=chunked"}, "more"}},
      {"chunked with trailer",
       chunkedPost + "5\r\nhello\r\n6;ext=1;q=\"a \\\" b\"\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
       {{"POST /c v11 keep Host=test Transfer-Encoding=chunked"}, "more"}},
      {"two pipelined",
       request("GET", "/1") + request("POST", "/2", "Content-Length: 3\r\n") + "abc",
       {{"GET /1 v11 keep Host=test", "POST /2 v11 keep Host=test Content-Length=3"}, "more"}},
      {"HTTP/1.0 closes", "GET /old HTTP/1.0\r\n\r\n", {{"GET /old v10 close"}, "more"}},
      {"a request begun after one complete",
       request("GET", "/1") + "GET /2 HTTP/1.1\r\nHo",
       {{"GET /1 v11 keep Host=test"}, "more, holding 19"}},
      // HTTP/1.0 framed by Transfer-Encoding: answered, never kept alive.
      {"HTTP/1.0 with Transfer-Encoding",
       "POST /nope HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {{"POST /nope v10 close Connection=keep-alive Transfer-Encoding=chunked"}, "more"}},
      // One empty line before a request line is ignored, as after a body.
      {"empty line first", "\r\n" + request("GET", "/e"), {{"GET /e v11 keep Host=test"}, "more"}},
      {"empty line after a body",
       request("POST", "/b", "Content-Length: 3\r\n") + "abc\r\n" + request("GET", "/e"),
       {{"POST /b v11 keep Host=test Content-Length=3", "GET /e v11 keep Host=test"}, "more"}},
      {"empty line alone", "\r\n", {{}, "more, holding 2"}},
      {"two empty lines first", "\r\n\r\n" + request("GET", "/e"), bad(400)},
      // Host: one, valid, and present on HTTP/1.1.
      {"HTTP/1.0 needs no Host", "GET /h HTTP/1.0\r\n\r\n", {{"GET /h v10 close"}, "more"}},
      {"Host forms",
       "GET /h HTTP/1.1\r\nHost: [::1]:8080\r\n\r\nGET /h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
       "GET /h HTTP/1.1\r\nHost: xn--d1a.example:80\r\n\r\nGET /h HTTP/1.1\r\nHost: a%2D!$&'()*+,;=~_\r\n\r\n"
       "GET /h HTTP/1.1\r\nHost:\r\n\r\n",
       {{"GET /h v11 keep Host=[::1]:8080", "GET /h v11 keep Host=127.0.0.1",
         "GET /h v11 keep Host=xn--d1a.example:80", "GET /h v11 keep Host=a%2D!$&'()*+,;=~_",
         "GET /h v11 keep Host="},
        "more"}},
      {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\nX-A: a\r\n\r\n", bad(400)},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", bad(400)},
      {"two Hosts on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", bad(400)},
      {"Host with space and user", "GET / HTTP/1.1\r\nHost: a b@c\r\n\r\n", bad(400)},
      {"Host with user", "GET / HTTP/1.1\r\nHost: u@c\r\n\r\n", bad(400)},
      {"Host with path", "GET / HTTP/1.1\r\nHost: c/d\r\n\r\n", bad(400)},
      {"Host with bad port", "GET / HTTP/1.1\r\nHost: c:8x\r\n\r\n", bad(400)},
      {"Host with open bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", bad(400)},
      {"Host with bad escape", "GET / HTTP/1.1\r\nHost: a%4\r\n\r\n", bad(400)},
      // "*" is for OPTIONS alone.
      {"OPTIONS *", request("OPTIONS", "*"), {{"OPTIONS * v11 keep Host=test"}, "more"}},
      {"GET *", request("GET", "*"), {{}, "bad 400 (target)"}},
      // A folded field value is refused (and never kept as a view).
      {"folded value", request("GET", "/", "X-A: a\r\n b\r\n"), bad(400)},
      // malformed forms: the ones a socket test also sends, then framing
      {"garbage", "GARBAGE\r\n\r\n", bad(400)},
      {"field without colon", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", bad(400)},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", bad(400)},
      {"request line with more", "GET / HTTP/1.1 extra\r\n\r\n", bad(400)},
      {"control byte in target", "GET /\x01 HTTP/1.1\r\n\r\n", bad(400)},
      {"length not a number", "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", bad(400)},
      {"two lengths", "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", bad(400)},
      // A length that can frame no body is refused at its own line, before
      // the header ends.
      {"overflowing length", "PUT /u HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n", bad(400)},
      {"overflowing length among others",
       "PUT /u HTTP/1.1\r\nContent-Length: 3, 100000000000000000000\r\n", bad(400)},
      {"a second, different length", "PUT /u HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n",
       bad(400)},
      {"a different length after other fields",
       "PUT /u HTTP/1.1\r\nContent-Length: 01\r\nX-A: a\r\ncontent-length:2 \r\n", bad(400)},
      {"lengths of the next request are its own",
       request("GET", "/1", "Content-Length: 1\r\n") + "x" +
           "GET /2 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n",
       {{"GET /1 v11 keep Host=test Content-Length=1"}, "bad 400"}},
      {"largest length, header still open", "PUT /u HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n",
       {{}, "more, holding 55"}},
      {"equal lengths, header still open", "PUT /u HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 005\r\n",
       {{}, "more, holding 57"}},
      {"equal lengths", request("PUT", "/u", "Content-Length: 3\r\nContent-Length: 3\r\n") + "abc",
       {{"PUT /u v11 keep Host=test Content-Length=3 Content-Length=3"}, "more"}},
      {"chunk size not hex", chunkedPost + "zz\r\n", bad(400)},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", {{}, "bad 400 (target)"}},
      {"short escape", "GET /a%4 HTTP/1.1\r\nHost: t\r\n\r\n", {{}, "bad 400 (target)"}},
      {"relative target", "GET relative HTTP/1.1\r\nHost: t\r\n\r\n", {{}, "bad 400 (target)"}},
      {"TLS hello", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", bad(400)},
      {"chunk data without CRLF", chunkedPost + "3\r\nabcX", bad(400)},
      {"chunk data with CR only", chunkedPost + "3\r\nabc\rX", bad(400)},
      {"unbalanced quote in extension", chunkedPost + "3;a=\"b\r\nabc\r\n0\r\n\r\n", bad(400)},
      // Refused only when the line came in pieces, once: Beast takes any
      // byte inside quotes.
      {"NUL in a quoted extension", chunkedPost + std::string("3;a=\"b\0c\"\r\nabc\r\n0\r\n\r\n", 21), bad(400)},
      {"DEL in the last chunk's extension", chunkedPost + "3\r\nabc\r\n0;a=\"\x7f\"\r\n\r\n", bad(400)},
      // Chunk data that ends in "0" is data: the line after its CRLF is
      // the next chunk's, whether it comes with the data or after it.
      {"chunk data ending in 0, then a bad line", chunkedPost + "3\r\nAB0\r\nX", bad(400)},
      {"chunk data ending in 0, the last chunk begun", chunkedPost + "3\r\nAB0\r\n0", {{}, "more"}},
      {"chunk data ending in 0, then the last chunk", chunkedPost + "3\r\nAB0\r\n0\r\n\r\n",
       {{"POST /c v11 keep Host=test Transfer-Encoding=chunked"}, "more"}},
      {"data that looks like the last chunk", chunkedPost + "5\r\n0\r\n\r\n\r\n0\r\n\r\n" + request("GET", "/n"),
       {{"POST /c v11 keep Host=test Transfer-Encoding=chunked", "GET /n v11 keep Host=test"}, "more"}},
      {"last chunk of zeros with an extension", chunkedPost + "000;x=y\r\n\r\n",
       {{"POST /c v11 keep Host=test Transfer-Encoding=chunked"}, "more"}},
      {"chunk line ending in a bare LF", chunkedPost + "3\nabc\r\n0\r\n\r\n", bad(400)},
      {"chunk data followed by a bare LF", chunkedPost + "3\r\nabc\n0\r\n\r\n", bad(400)},
      {"white space before a chunk line's end", chunkedPost + "3 \r\nabc\r\n0\r\n\r\n", bad(400)},
      {"trailer fields",
       chunkedPost + "0\r\nX-T: a b\r\nY:\r\n\r\n" + request("GET", "/n"),
       {{"POST /c v11 keep Host=test Transfer-Encoding=chunked", "GET /n v11 keep Host=test"}, "more"}},
      {"folded trailer field", chunkedPost + "0\r\nX-T: a\r\n b\r\n\r\n", bad(400)},
      {"trailer field without a name", chunkedPost + "0\r\n: a\r\n\r\n", bad(400)},
      {"trailer field name with a space", chunkedPost + "0\r\nX T: a\r\n\r\n", bad(400)},
      {"trailer field with a bare LF", chunkedPost + "0\r\nX-T: a\nb\r\n\r\n", bad(400)},
      {"final CRLF with a bare LF", chunkedPost + "0\r\n\n", bad(400)},
      {"chunked and length", request("POST", "/", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"),
       bad(400)},
      {"length and chunked", request("POST", "/", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"),
       bad(400)},
      // A value folded over lines (obs-fold) once left the reader holding
      // a view into Beast's scratch copy.
      {"folded value", request("GET", "/", "X-A: one\r\n two\r\n"), bad(400)},
      {"folded value after another field",
       request("PUT", "/up", "Expect: 100-continue\r\nX-B: 4\r\n 100-continue\r\n") + "data", bad(400)},
      {"folded value, tab", request("GET", "/", "X-A: one\r\n\ttwo\r\nX-C: three\r\n"), bad(400)},
  };
  // A body framed by a coding other than a final "chunked", with or without
  // a length, and with a second request after it.
  for (const char* coding : {"identity", "xchunked", "gzip", "chunked, identity", "gzip, chunked, gzip"}) {
    // With no length the body's end is unknown, and with one the two framings disagree. Both are
    // refused, which makes ten rows in all from five codings.
    for (const char* length : {"", "Content-Length: 5\r\n"}) {
      std::string fields = std::string("Transfer-Encoding: ") + coding + "\r\n" + length;
      // bad(400) also demands an empty request list, so neither the POST nor the GET behind it may
      // be reported. If the reader guessed a body length and went on, "/after" would appear as a
      // request.
      c.push_back({"coding", request("POST", "/", fields) + "hello" + request("GET", "/after"), bad(400)});
    }
  }
  return c;
}

TEST(RequestReader, ReadsTheSameWholeAndSplitAtEveryOffset) {
  for (const Case& k : cases()) {
    // The uncut run comes first, so a wrong expectation is told apart from a fault that depends on
    // the cut.
    EXPECT_EQ(feedPieces({k.bytes}), k.want) << k.what;
    // The range includes both 0 and the full size, where one of the two pieces is empty; feeding
    // nothing new must change nothing. substr accepts a position equal to the size, so the last
    // cut is valid.
    for (std::size_t cut = 0; cut <= k.bytes.size(); ++cut) {
      EXPECT_EQ(feedPieces({k.bytes.substr(0, cut), k.bytes.substr(cut)}), k.want)
          << k.what << ", cut at " << cut;
    }
  }
}

// A single cut makes the reader resume once; here it resumes after every byte, so state that
// survives one pause but not a second is caught.
TEST(RequestReader, ReadsTheSameByteByByte) {
  for (const Case& k : cases()) {
    std::vector<std::string> bytes;
    // Going through the string by its size keeps NUL bytes, and each piece is a string of exactly
    // one character.
    for (char ch : k.bytes) bytes.emplace_back(1, ch);
    EXPECT_EQ(feedPieces(bytes), k.want) << k.what;
  }
}

// Small bounds put the limits within reach. An oversized header gives 431, an oversized body 413,
// and a chunk line or trailer that runs on without end gives 400.
TEST(RequestReader, Bounds) {
  const std::size_t headerBytes = 4096;
  const std::uint64_t bodyBytes = 1000;
  struct Bound {
    const char* what;
    std::string bytes;
    // Only the end is compared, so a row says nothing about which requests were read. A plain
    // "more" still proves that no byte was left over.
    std::string end;
  };
  std::string manyFields;
  // The fields are 9, 10 or 11 bytes long depending on the digits, 90 + 900 + 3300 = 4290 in all,
  // so together they pass 4096 although each is tiny.
  for (int i = 0; i < 400; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  // Chunk sizes are hexadecimal: 3e8 is 1000 and just fits, 3e9 is 1001 and is refused before its
  // line ends, and 7d0 is 2000. The bound is on the sum, so 3e7 and 1 (999 + 1) pass while 3e8 and
  // 1 (1000 + 1) do not. Thirty leading zeros leave the value at 1000, so the size has to be
  // judged by value and not by its number of digits.
  const Bound bounds[] = {
      {"header just fits", request("GET", "/", "X-Pad: " + std::string(3900, 'p') + "\r\n"), "more"},
      {"header too large", request("GET", "/", "X-Pad: " + std::string(5000, 'p') + "\r\n"), "bad 431"},
      {"many fields", request("GET", "/", manyFields), "bad 431"},
      {"request line too large", "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\n\r\n", "bad 431"},
      {"header that never ends", "GET / HTTP/1.1\r\nX-Pad: " + std::string(5000, 'p'), "bad 431"},
      {"body fits", request("POST", "/", "Content-Length: 1000\r\n") + std::string(1000, 'b'), "more"},
      {"body too large", request("POST", "/", "Content-Length: 1001\r\n") + std::string(1001, 'b'),
       "bad 413"},
      {"chunked too large",
       request("POST", "/", "Transfer-Encoding: chunked\r\n") + "7d0\r\n" + std::string(2000, 'b') +
           "\r\n0\r\n\r\n",
       "bad 413"},
      {"chunk line that never ends",
       request("POST", "/", "Transfer-Encoding: chunked\r\n") + "5;" + std::string(6000, 'e'), "bad 400"},
      // A chunk size past the bound is refused at the digit that passes it.
      {"chunk size past the bound, its line still open",
       request("POST", "/", "Transfer-Encoding: chunked\r\n") + "3e9", "bad 413"},
      {"chunks past the bound together",
       request("POST", "/", "Transfer-Encoding: chunked\r\n") + "3e8\r\n" + std::string(1000, 'b') +
           "\r\n1\r\n",
       "bad 413"},
      {"chunks that fill the bound",
       request("POST", "/", "Transfer-Encoding: chunked\r\n") + "3e7\r\n" + std::string(999, 'b') +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       "more"},
      {"a chunk size with many leading zeros",
       request("POST", "/", "Transfer-Encoding: chunked\r\n") + std::string(30, '0') + "3e8\r\n" +
           std::string(1000, 'b') + "\r\n0\r\n\r\n",
       "more"},
      {"trailer that never ends",
       request("POST", "/", "Transfer-Encoding: chunked\r\n") + "0\r\nX-T: " + std::string(6000, 't'),
       "bad 400"},
  };
  for (const Bound& b : bounds) {
    EXPECT_EQ(feedPieces({b.bytes}, headerBytes, bodyBytes).end, b.end) << b.what;
    // Cutting in the middle makes the reader wait once inside the oversized part, so a limit must
    // hold across feeds and give the same status as for the whole input.
    EXPECT_EQ(feedPieces({b.bytes.substr(0, b.bytes.size() / 2), b.bytes.substr(b.bytes.size() / 2)},
                         headerBytes, bodyBytes)
                  .end,
              b.end)
        << b.what << ", in halves";
  }
}

// A bad length is refused as 400 however the header arrives, before the
// header's bound is looked at; Beast, once it has waited for more, checks
// the bound first.
TEST(RequestReader, ALengthIsRefusedBeforeTheHeaderBound) {
  // Well under the bound and valid so far, with the header still open. The conflict comes from the
  // first line of rest, which also falls within the first 4096 bytes; the padding after it is what
  // passes the bound.
  const std::string start = "PUT /u HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n";
  const std::string rest = "Content-Length: 2\r\nX-Pad: " + std::string(5000, 'p');
  EXPECT_EQ(feedPieces({start + rest}, 4096, 1000).end, "bad 400");
  // Here the reader has already waited once before the second length arrives together with too
  // many bytes.
  EXPECT_EQ(feedPieces({start, rest}, 4096, 1000).end, "bad 400");
  // The cut after 10 bytes falls inside "HTTP/1.1", so neither length has been seen when the
  // reader first waits.
  EXPECT_EQ(feedPieces({start.substr(0, 10), start.substr(10) + rest}, 4096, 1000).end, "bad 400");
  // Past the bound, the header is too large before its lengths are judged.
  const std::string late = "X-Pad: " + std::string(5000, 'p') + "\r\nContent-Length: 2\r\n";
  // Here the padding comes first, so the conflicting length lies beyond byte 4096 and the size
  // decides.
  EXPECT_EQ(feedPieces({start + late}, 4096, 1000).end, "bad 431");
  EXPECT_EQ(feedPieces({start, late}, 4096, 1000).end, "bad 431");
}

TEST(RequestReader, ContinueIsDueOnceWhileTheBodyIsToCome) {
  RequestReader reader(64 * 1024, 1024);
  std::string held = request("PUT", "/up", "Content-Length: 4\r\nExpect: 100-continue\r\n");
  // The header is reported as a step of its own, before the body is asked for; that leaves a
  // caller room to act between the two.
  EXPECT_EQ(reader.feed(held), RequestReader::Step::Header);
  held.erase(0, reader.taken());
  // Nothing is left in held, so this feed finds the body still to come. It is this wait that makes
  // the interim reply due.
  EXPECT_EQ(reader.feed(held), RequestReader::Step::NeedMore);
  EXPECT_TRUE(reader.continueDue());
  // Asking clears the answer, so a caller that asks after every wait sends "100 Continue" once per
  // request. Ask once and keep the result if it is needed twice.
  EXPECT_FALSE(reader.continueDue());
  EXPECT_EQ(reader.feed("data"), RequestReader::Step::Done);

  // A body that came with the header needs no interim reply.
  reader.next();
  held = request("PUT", "/up", "Content-Length: 4\r\nExpect: 100-continue\r\n") + "data";
  // Still Header and not Done although the whole body is in the buffer, so the body takes a second
  // feed after the erase.
  EXPECT_EQ(reader.feed(held), RequestReader::Step::Header);
  held.erase(0, reader.taken());
  EXPECT_EQ(reader.feed(held), RequestReader::Step::Done);
  // The body was completed without a wait, so the client is not holding it back and an interim
  // reply would be pointless.
  EXPECT_FALSE(reader.continueDue());
}

// Chunk lines alone: a prefix of a valid line waits for more, a byte that
// no valid line can hold is refused at once.
TEST(ChunkedBody, PrefixesOfValidLinesWaitAndBadBytesAreRefused) {
  // The flag says whether the bytes can still begin a valid line. A space may stand before ";" but
  // not before the line's end, so "5 " waits and "5 \r" is refused. "5;" waits for a name, which
  // "5;=" shows to be missing. An open quote may wait, but CR or DEL inside it is refused.
  const std::pair<std::string, bool> cases[] = {
      {"", true},           {"5", true},          {"5\r", true},       {"5\r\n", true},
      {"5;a", true},        {"5 ;a = b", true},   {"5;a=\"x\\\"y\"", true}, {"5;a=\"open", true},
      {"5x", false},        {"x", false},         {"5\rx", false},     {"5;", true},
      {"5;=", false},       {"5;a=\"b\r\n", false}, {"5;a=b c", false},  {"5;a=\"\x7f\"", false},
      {"5 ", true},         {"5 \r", false},      {"5;a \r", false},   {"5;a=\"b\"c", false},
      {"5;a=\"b\" ;c", true}, {"5\n", false},    {"5;a=b\n", false},
  };
  for (const auto& [line, possible] : cases) {
    // A new body for each line, since a refusal or a half-read line would carry over into the next
    // case.
    ChunkedBody body(1024, 4096);
    EXPECT_EQ(body.feed(line) != ChunkedBody::Step::Bad, possible) << line;
    // Even an unfinished line is taken whole, so ChunkedBody has to remember where in the line it
    // stopped; the caller does not feed those bytes again.
    if (possible) EXPECT_EQ(body.taken(), line.size()) << line;
  }
  // After chunk data: its CRLF, then the next line.
  const std::pair<std::string, bool> afterData[] = {
      {"\r", true}, {"\r\n0\r\n", true}, {"X", false}, {"\rX", false}, {"0\r\n", false}};
  // The last row, "0\r\n", would be a good chunk line, but directly after data it is refused
  // because the data's own CRLF has to come first.
  for (const auto& [rest, possible] : afterData) {
    ChunkedBody body(1024, 4096);
    // Announces three bytes and brings two; the "c" in the next feed completes the data, so rest
    // begins exactly where the CRLF is due.
    ASSERT_EQ(body.feed("3\r\nab"), ChunkedBody::Step::NeedMore);
    ASSERT_EQ(body.feed("c"), ChunkedBody::Step::NeedMore);
    EXPECT_EQ(body.feed(rest) != ChunkedBody::Step::Bad, possible) << rest;
  }
}

// The body ends at its final CRLF: what follows is not taken.
TEST(ChunkedBody, TakesNothingPastItsEnd) {
  ChunkedBody body(1024, 4096);
  EXPECT_EQ(body.feed("2\r\nhi\r\n0\r\nT: v\r\n\r\nGET"), ChunkedBody::Step::Done);
  // 3 for the size line, 4 for "hi" and its CRLF, 3 for the last chunk, 6 for the trailer field
  // and 2 for the final CRLF make 18; "GET" is left for the next request.
  EXPECT_EQ(body.taken(), 18u);
  EXPECT_EQ(body.feed("more"), ChunkedBody::Step::Done);
  // taken() counts the latest feed alone and not a running total, so a finished body reports 0 and
  // a caller that erases by it loses nothing.
  EXPECT_EQ(body.taken(), 0u);
  // Once done, the body stays done until start() readies it for another; without this call the
  // next feed would take nothing and still answer Done.
  body.start();
  EXPECT_EQ(body.feed("0\r\n\r\n"), ChunkedBody::Step::Done);
}

}  // namespace
