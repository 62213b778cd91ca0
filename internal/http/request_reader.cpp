#include "http/detail/request_reader.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "http/detail/ascii.h"


namespace http::detail {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

// Offsets into the bytes the parser was given, so that the header may move
// from the connection's buffer into the reader once it is complete.
struct Span {
  std::uint32_t off = 0;
  std::uint32_t len = 0;
};
struct FieldSpan {
  Span name;
  Span value;
};

std::string_view view(const std::string& base, Span s) { return {base.data() + s.off, s.len}; }

http::Status statusFor(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return http::Status::HeaderFieldsTooLarge;
  if (ec == bhttp::error::body_limit) return http::Status::PayloadTooLarge;
  return http::Status::BadRequest;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A Host value: uri-host [ ":" port ], where uri-host is a bracketed IP
// literal or a reg-name (unreserved, sub-delims, %XX), maybe empty. No
// user info, no path, no white space.
bool validHost(std::string_view v) {
  // Every request has one: a table, not a search per byte.
  static constexpr auto hostChars = [] {
    std::array<bool, 256> t{};
    for (unsigned char c = '0'; c <= '9'; ++c) t[c] = true;
    for (unsigned char c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (unsigned char c : std::string_view("-._~!$&'()*+,;=")) t[c] = true;
    return t;
  }();
  auto unreservedOrSubDelim = [](char c) { return hostChars[static_cast<unsigned char>(c)]; };
  std::size_t i = 0;
  if (!v.empty() && v[0] == '[') {
    const std::size_t close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (i = 1; i < close; ++i)
      if (!unreservedOrSubDelim(v[i]) && v[i] != ':') return false;
    i = close + 1;
  } else {
    for (; i < v.size() && v[i] != ':'; ++i) {
      if (v[i] == '%') {
        if (i + 2 >= v.size() || !isHex(v[i + 1]) || !isHex(v[i + 2])) return false;
        i += 2;
      } else if (!unreservedOrSubDelim(v[i])) {
        return false;
      }
    }
  }
  if (i == v.size()) return true;
  if (v[i] != ':') return false;
  for (++i; i < v.size(); ++i)
    if (!isDigit(v[i])) return false;
  return true;
}

// What a Content-Length value says once its line is complete, as far as
// it can be judged before the rest of the header arrives: a number that
// cannot be a length, one plain length, or a form left to the parser.
struct LengthLine {
  enum Kind { Overflow, Plain, Other } kind = Other;
  std::uint64_t value = 0;
};

LengthLine judgeLength(std::string_view value) {
  // A run of digits past 2^64 - 1 makes any value bad, whatever surrounds it.
  std::uint64_t n = 0;
  bool over = false;
  for (char c : value) {
    if (!isDigit(c)) {
      n = 0;
      continue;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) over = true;
    n = n * 10 + d;
  }
  if (over) return {LengthLine::Overflow, 0};
  const std::string_view v = trimBlanks(value);
  if (v.empty()) return {};
  std::uint64_t plain = 0;
  for (char c : v) {
    if (!isDigit(c)) return {};
    plain = plain * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return {LengthLine::Plain, plain};
}

// Beast's parser of the header, keeping where the request line and fields
// are and checking the framing fields. It is never shown the body.
class Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(std::vector<FieldSpan>& fields) : fields_(fields) { fields_.clear(); }

  const char* base = nullptr;  // start of the bytes offsets are relative to
  const char* end = nullptr;   // and the end of those bytes
  Span method;
  Span target;
  unsigned version = 11;
  bool expectContinue = false;
  bool transferEncoding = false;

 private:
  Span span(string_view v) const {
    return {static_cast<std::uint32_t>(v.data() - base), static_cast<std::uint32_t>(v.size())};
  }

  void on_request_impl(bhttp::verb, string_view methodText, string_view targetText, int v,
                       error_code&) override {
    method = span(methodText);
    target = span(targetText);
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  bool given(string_view v) const { return v.data() >= base && v.data() + v.size() <= end; }

  void on_field_impl(bhttp::field f, string_view name, string_view value, error_code& ec) override {
    // A value folded over lines (obs-fold) comes as Beast's own copy in a
    // buffer of its own, not a view into the bytes: refused (RFC 9112 allows
    // that), and never kept as a view.
    if (!given(name) || !given(value)) {
      ec = bhttp::error::bad_value;
      return;
    }
    fields_.push_back({span(name), span(value)});
    if (f == bhttp::field::expect && boost::beast::iequals(value, "100-continue"))
      expectContinue = true;
    if (f == bhttp::field::transfer_encoding) transferEncoding = true;
    // One Host, and a valid one: a second or a malformed one could name
    // another site to a peer that reads the request differently.
    if (f == bhttp::field::host && (++hosts_ > 1 || !validHost(value))) ec = bhttp::error::bad_value;
  }
  void on_header_impl(error_code& ec) override {
    // A body framed by anything but a final "chunked", or framed twice, is
    // read differently by different peers: refuse it.
    if (transferEncoding && (!chunked() || content_length()))
      ec = bhttp::error::bad_transfer_encoding;
    if (version == 11 && hosts_ == 0) ec = bhttp::error::bad_value;
  }
  // The body is never put to the parser.
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::vector<FieldSpan>& fields_;
  unsigned hosts_ = 0;
};

}  // namespace

struct RequestReader::State {
  std::vector<FieldSpan> fields;  // outlives each request's parser, for its storage
  std::optional<Parser> parser;
};

// A chunk line, and a chunked body's trailer, may be as long as the header
// and a little more.
RequestReader::RequestReader(std::size_t headerBytes, std::uint64_t bodyBytes)
    : headerBytes_(headerBytes),
      bodyBytes_(bodyBytes),
      s_(std::make_unique<State>()),
      chunks_(bodyBytes, headerBytes + 1024) {
  next();
}

RequestReader::~RequestReader() = default;

void RequestReader::next() {
  // Beast's parser reads one message: each request gets a fresh one.
  Parser& p = s_->parser.emplace(s_->fields);
  p.header_limit(static_cast<std::uint32_t>(headerBytes_));
  p.body_limit(bodyBytes_);
  header_.clear();
  parsed_ = 0;
  lead_ = 0;
  scanned_ = 0;
  searched_ = 0;
  firstLength_.reset();
  taken_ = 0;
  badStatus_.reset();
  continueAsked_ = false;
  chunked_ = false;
  lengthLeft_ = 0;
  bodyDone_ = false;
}

RequestReader::Step RequestReader::bad(Status status) {
  badStatus_ = status;
  return Step::Bad;
}

RequestReader::Step RequestReader::feed(std::string_view bytes) {
  taken_ = 0;
  if (badStatus_) return Step::Bad;
  Parser& p = *s_->parser;
  if (!p.is_header_done()) return readHeader(bytes);
  return readBody(bytes);
}

// The header is taken whole or not at all: Beast parses it in steps (the
// request line, then the fields), so the bytes it has parsed are kept in
// the caller's buffer and shown again until the header is complete. Beast's
// own limit counts from where each step starts, so the whole header's size
// is checked here as well. One empty line before the request line is
// ignored, as clients may send one after a body.
RequestReader::Step RequestReader::readHeader(std::string_view bytes) {
  Parser& p = *s_->parser;
  if (parsed_ == 0) {
    if (bytes == std::string_view("\r")) return Step::NeedMore;
    lead_ = bytes.starts_with("\r\n") ? 2 : 0;
  }
  const std::string_view request = bytes.substr(lead_);
  if (request.size() <= parsed_) return Step::NeedMore;
  // Once Beast has waited for more, it parses no further field before the
  // header's end, nor checks a length before it checks the header's size.
  if (p.got_some() && !lengthsPossible(request)) return bad(Status::BadRequest);
  p.base = request.data();
  p.end = request.data() + request.size();
  error_code ec;
  parsed_ += p.put(boost::asio::const_buffer(request.data() + parsed_, request.size() - parsed_), ec);
  if (ec == bhttp::error::need_more) ec = {};
  if (ec) return bad(statusFor(ec));
  if (!p.is_header_done()) {
    if (request.size() > headerBytes_) return bad(Status::HeaderFieldsTooLarge);
    return lengthsPossible(request) ? Step::NeedMore : bad(Status::BadRequest);
  }
  if (parsed_ > headerBytes_) return bad(Status::HeaderFieldsTooLarge);
  header_.assign(request.data(), parsed_);
  taken_ = lead_ + parsed_;
  startBody();
  return Step::Header;
}

// Beast has judged the framing fields (one final "chunked", or lengths that
// agree, within the body's bound): what is left is to follow them.
void RequestReader::startBody() {
  const Parser& p = *s_->parser;
  chunked_ = p.chunked();
  if (chunked_) {
    chunks_.start();
    return;
  }
  lengthLeft_ = p.content_length().value_or(0);
  bodyDone_ = lengthLeft_ == 0;
}

// Beast judges the fields once the whole header is there; a Content-Length
// that can frame no body is refused as soon as its line is: its number
// overflows, or it differs from an earlier one (a second, equal one is
// Beast's to accept). Folded lines are refused by the parser in any case,
// so each line is judged alone. Lines past the header's bound are not
// judged: Beast refuses the header as too large before it reaches them.
// Looks at each byte once.
bool RequestReader::lengthsPossible(std::string_view request) {
  static constexpr std::string_view name = "content-length:";
  if (request.size() > headerBytes_) request = request.substr(0, headerBytes_);
  for (;;) {
    const std::size_t eol = request.find('\n', searched_ > scanned_ ? searched_ : scanned_);
    if (eol == std::string_view::npos) {
      searched_ = request.size();
      return true;
    }
    std::string_view line = request.substr(scanned_, eol - scanned_);
    const bool requestLine = scanned_ == 0;
    // The header ends here: what follows is the body or the next request.
    if (!requestLine && (line.empty() || line == "\r")) return true;
    scanned_ = eol + 1;
    if (requestLine || !line.ends_with('\r') || line.size() < name.size() ||
        !asciiIequals(line.substr(0, name.size()), name))
      continue;
    line.remove_suffix(1);
    const LengthLine length = judgeLength(line.substr(name.size()));
    if (length.kind == LengthLine::Overflow) return false;
    if (length.kind != LengthLine::Plain) continue;
    if (firstLength_ && *firstLength_ != length.value) return false;
    firstLength_ = length.value;
  }
}

RequestReader::Step RequestReader::readBody(std::string_view bytes) {
  if (bodyDone_) return Step::Done;
  if (chunked_) {
    const ChunkedBody::Step step = chunks_.feed(bytes);
    taken_ = chunks_.taken();
    if (step == ChunkedBody::Step::Bad) return bad(chunks_.badStatus());
    bodyDone_ = step == ChunkedBody::Step::Done;
  } else {
    taken_ = lengthLeft_ < bytes.size() ? static_cast<std::size_t>(lengthLeft_) : bytes.size();
    lengthLeft_ -= taken_;
    bodyDone_ = lengthLeft_ == 0;
  }
  return bodyDone_ ? Step::Done : Step::NeedMore;
}

bool RequestReader::continueDue() {
  const Parser& p = *s_->parser;
  if (continueAsked_ || !p.expectContinue || p.version != 11 || bodyDone_) return false;
  continueAsked_ = true;
  return true;
}

// An HTTP/1.0 request framed by Transfer-Encoding is answered, but its
// framing is not trusted for a request after it.
bool RequestReader::keepAlive() const {
  const Parser& p = *s_->parser;
  return p.keep_alive() && !(p.version == 10 && p.transferEncoding);
}

unsigned RequestReader::version() const { return s_->parser->version; }

std::expected<void, TargetError> RequestReader::fill(Request& req) const {
  const Parser& p = *s_->parser;
  req.method = view(header_, p.method);
  // "*" names the server itself, and only OPTIONS may ask about it.
  if (view(header_, p.target) == "*" && req.method != "OPTIONS")
    return std::unexpected(TargetError::Malformed);
  req.version = p.version;
  req.fields.clear();
  for (const FieldSpan& f : s_->fields)
    req.fields.push_back({view(header_, f.name), view(header_, f.value)});
  return ParseTarget(view(header_, p.target), req);
}

void RequestReader::trim(std::size_t keepBytes, std::size_t keepFields) {
  if (header_.capacity() > keepBytes) std::string().swap(header_);
  if (s_->fields.capacity() > keepFields) {
    s_->parser.reset();  // it refers to the fields
    std::vector<FieldSpan>().swap(s_->fields);
    next();
  }
}

}  // namespace http::detail
