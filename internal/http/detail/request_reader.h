#pragma once
// Private to the server: reading one request from bytes, without I/O.
//
// The connection hands the reader every byte it holds that the reader has
// not yet taken, and drops the bytes the reader reports taken before it
// hands over more (bytes are taken in order; none are taken of a header
// until it is complete). The header is taken whole once it is complete (and kept
// aside, so the request's views stay valid while the body is read); the
// body is taken as it comes and thrown away. Bytes after the request stay
// with the connection for the next one.
//
// Beast's parser reads the header; the body's framing is ours: a length
// counted down, or a chunked body read by ChunkedBody.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/detail/chunked_body.h"
#include "http/request.h"
#include "http/status.h"

namespace http::detail {

class RequestReader {
 public:
  enum class Step {
    NeedMore,  // all given bytes are used up: give more
    Header,    // the header just completed; feed on for the body
    Done,      // the request is complete
    Bad,       // malformed or over a limit: badStatus() tells which
  };

  RequestReader(std::size_t headerBytes, std::uint64_t bodyBytes);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Starts on the next request.
  void next();
  // Reads on in `bytes` (the untaken bytes, and new ones after them).
  Step feed(std::string_view bytes);
  // How many bytes of the last feed the reader took.
  std::size_t taken() const { return taken_; }
  // 400, 413 or 431 after Step::Bad.
  Status badStatus() const { return *badStatus_; }

  // After the header: true once, when the client waits for "100 Continue"
  // before it sends the body that has still to come.
  bool continueDue();
  bool keepAlive() const;
  unsigned version() const;
  // Fills the request from the header (views into the reader); fails when
  // its target is refused.
  std::expected<void, TargetError> fill(Request& req) const;
  // Lets storage grown past `keepBytes` (or `keepFields` fields) go.
  void trim(std::size_t keepBytes, std::size_t keepFields);

  struct State;  // opaque: Beast's parser and where the fields are

 private:
  Step bad(Status status);
  Step readHeader(std::string_view bytes);
  Step readBody(std::string_view bytes);
  bool lengthsPossible(std::string_view request);
  // After the header: how its body is framed.
  void startBody();

  const std::size_t headerBytes_;
  const std::uint64_t bodyBytes_;
  std::unique_ptr<State> s_;
  std::string header_;      // the header's bytes, once complete
  std::size_t parsed_ = 0;  // of the header, until it is complete
  std::size_t lead_ = 0;    // bytes of an empty line before the request line
  // The header's lines judged early: complete ones up to scanned_, the
  // bytes up to searched_ looked at for a line's end.
  std::size_t scanned_ = 0;
  std::size_t searched_ = 0;
  std::optional<std::uint64_t> firstLength_;
  std::size_t taken_ = 0;
  std::optional<Status> badStatus_;
  bool continueAsked_ = false;
  // The body: chunked, or so many bytes still to come; done once it ended.
  bool chunked_ = false;
  std::uint64_t lengthLeft_ = 0;
  bool bodyDone_ = false;
  ChunkedBody chunks_;
};

}  // namespace http::detail
