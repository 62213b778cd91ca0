#include "http/detail/chunked_body.h"

#include <cstdint>

#include "http/detail/ascii.h"

namespace http::detail {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// qdtext: HTAB, SP, and the visible bytes but '"' and '\'.
bool isQuotedText(unsigned char c) {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E) || c >= 0x80;
}
bool isQuotedPairChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }
// A field value's bytes: HTAB, SP, visible and obs-text; no control byte.
bool isFieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

std::uint64_t hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint64_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint64_t>(c - 'a' + 10);
  return static_cast<std::uint64_t>(c - 'A' + 10);
}

}  // namespace

ChunkedBody::ChunkedBody(std::uint64_t bodyBytes, std::size_t lineBytes)
    : bodyBytes_(bodyBytes), lineBytes_(lineBytes) {
  start();
}

void ChunkedBody::start() {
  at_ = At::Size;
  size_ = 0;
  dataLeft_ = 0;
  bodyLeft_ = bodyBytes_;
  lineUsed_ = 0;
  taken_ = 0;
  badStatus_ = Status::BadRequest;
}

ChunkedBody::Step ChunkedBody::bad(Status status) {
  at_ = At::Bad;
  badStatus_ = status;
  return Step::Bad;
}

ChunkedBody::Step ChunkedBody::feed(std::string_view bytes) {
  taken_ = 0;
  if (at_ == At::Bad) return Step::Bad;
  if (at_ == At::Done) return Step::Done;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (at_ == At::Data) {
      // Data goes by whole, not byte by byte.
      const std::size_t here = bytes.size() - i;
      const std::size_t n = dataLeft_ < here ? static_cast<std::size_t>(dataLeft_) : here;
      i += n;
      dataLeft_ -= n;
      if (dataLeft_ == 0) at_ = At::DataCr;
      continue;
    }
    const char c = bytes[i++];
    bool counted = true;  // a byte of a chunk line or of the trailer
    switch (at_) {
      case At::DataCr:
        at_ = c == '\r' ? At::DataLf : At::Bad;
        counted = false;
        break;
      case At::DataLf:
        at_ = c == '\n' ? At::Size : At::Bad;
        lineUsed_ = 0;
        counted = false;
        break;
      case At::LineLf:
        if (c != '\n') {
          at_ = At::Bad;
        } else if (size_ == 0) {
          at_ = At::Trailer;
          lineUsed_ = 0;
          counted = false;
        } else {
          bodyLeft_ -= size_;
          dataLeft_ = size_;
          size_ = 0;
          at_ = At::Data;
          counted = false;
        }
        break;
      case At::Trailer:
      case At::FieldName:
      case At::FieldValue:
      case At::FieldLf:
      case At::EndLf:
        at_ = trailer(c);
        break;
      default:
        at_ = chunkLine(c);
        break;
    }
    if (at_ == At::Bad) {
      taken_ = i;
      return Step::Bad;
    }
    if (at_ == At::Done) {
      taken_ = i;
      return Step::Done;
    }
    // A chunk line, and the trailer as a whole, are bounded like a header.
    if (counted && ++lineUsed_ > lineBytes_) {
      taken_ = i;
      return bad(Status::BadRequest);
    }
  }
  taken_ = i;
  return Step::NeedMore;
}

ChunkedBody::At ChunkedBody::chunkLine(char c) {
  // After a size, a name or a value: the line's end, white space before
  // the next ';' (or '=' after a name), the next extension, or a value.
  auto afterWord = [](char ch, bool named) {
    if (ch == '\r') return At::LineLf;
    if (ch == ';') return At::BeforeName;
    if (ch == '=' && named) return At::BeforeValue;
    if (isBlank(ch)) return named ? At::AfterName : At::BeforeSemi;
    return At::Bad;
  };
  const auto u = static_cast<unsigned char>(c);
  switch (at_) {
    case At::Size:
    case At::SizeOrExt: {
      if (!isHex(c)) return at_ == At::Size ? At::Bad : afterWord(c, false);
      const std::uint64_t digit = hexValue(c);
      if (size_ > (UINT64_MAX - digit) / 16) return At::Bad;
      size_ = size_ * 16 + digit;
      // The size only grows with more digits: past the limit it stays past.
      if (size_ > bodyLeft_) {
        badStatus_ = Status::PayloadTooLarge;
        return At::Bad;
      }
      return At::SizeOrExt;
    }
    case At::BeforeSemi:
      if (isBlank(c)) return At::BeforeSemi;
      return c == ';' ? At::BeforeName : At::Bad;
    case At::AfterName:
      if (isBlank(c)) return At::AfterName;
      if (c == ';') return At::BeforeName;
      return c == '=' ? At::BeforeValue : At::Bad;
    case At::BeforeName:
      if (isBlank(c)) return At::BeforeName;
      return isTokenChar(c) ? At::Name : At::Bad;
    case At::Name:
      return isTokenChar(c) ? At::Name : afterWord(c, true);
    case At::BeforeValue:
      if (isBlank(c)) return At::BeforeValue;
      if (c == '"') return At::Quoted;
      return isTokenChar(c) ? At::Token : At::Bad;
    case At::Token:
      return isTokenChar(c) ? At::Token : afterWord(c, false);
    case At::Quoted:
      if (c == '"') return At::AfterQuote;
      if (c == '\\') return At::QuotedPair;
      return isQuotedText(u) ? At::Quoted : At::Bad;
    case At::QuotedPair:
      return isQuotedPairChar(u) ? At::Quoted : At::Bad;
    case At::AfterQuote:
      return afterWord(c, false);
    default:
      return At::Bad;
  }
}

ChunkedBody::At ChunkedBody::trailer(char c) const {
  switch (at_) {
    case At::Trailer:
      if (c == '\r') return At::EndLf;
      // A line that begins with white space would fold the one before.
      return isTokenChar(c) ? At::FieldName : At::Bad;
    case At::FieldName:
      if (c == ':') return At::FieldValue;
      return isTokenChar(c) ? At::FieldName : At::Bad;
    case At::FieldValue:
      if (c == '\r') return At::FieldLf;
      return isFieldValueChar(static_cast<unsigned char>(c)) ? At::FieldValue : At::Bad;
    case At::FieldLf:
      return c == '\n' ? At::Trailer : At::Bad;
    case At::EndLf:
      return c == '\n' ? At::Done : At::Bad;
    default:
      return At::Bad;
  }
}

}  // namespace http::detail
