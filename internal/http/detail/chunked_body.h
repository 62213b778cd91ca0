#pragma once
// Private to the server: the framing of a chunked request body, read as it
// comes.
//
// One state machine over the bytes after the header: chunk lines, chunk
// data and its CRLF, the last chunk, the trailer fields and the final CRLF.
// It keeps its place between feeds and looks at each byte once, so however
// the bytes are cut into pieces it frames them the same way and refuses
// them at the same byte. The body is thrown away; trailer fields are
// checked and not kept.
//
// The grammar is strict where peers disagree: every line ends in CRLF (a
// bare LF is refused), and a chunk extension is
//   *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
// with white space only where a ';' or '=' follows it, and no control byte
// inside quotes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/status.h"

namespace http::detail {

class ChunkedBody {
 public:
  enum class Step {
    NeedMore,  // every given byte taken: give more
    Done,      // the body ended; taken() bytes of the last feed were its own
    Bad,       // refused: badStatus() tells why
  };

  // `bodyBytes` bounds the sum of the chunk sizes (413 past it);
  // `lineBytes` bounds one chunk line and the whole trailer (400 past it).
  ChunkedBody(std::uint64_t bodyBytes, std::size_t lineBytes);

  // Starts on a new body.
  void start();
  // Reads on in `bytes`, which follow those of earlier feeds.
  Step feed(std::string_view bytes);
  // How many bytes of the last feed the body took.
  std::size_t taken() const { return taken_; }
  // 400 or 413 after Step::Bad.
  Status badStatus() const { return badStatus_; }

 private:
  // Where in the framing the next byte falls.
  enum class At : std::uint8_t {
    Size,         // a chunk line's first byte: a hex digit
    SizeOrExt,    // more of the size, an extension or the line's end
    BeforeSemi,   // white space after a size or value: a ';' must come
    BeforeName,   // after ';': white space or the name
    Name,         // an extension's name
    AfterName,    // white space after a name: ';' or '=' must come
    BeforeValue,  // after '=': white space or the value
    Token,        // a token value
    Quoted,       // inside a quoted value
    QuotedPair,   // after a backslash inside quotes
    AfterQuote,   // the line's end, ';' or white space
    LineLf,       // the LF that ends a chunk line
    Data,         // chunk data
    DataCr,       // the CRLF after chunk data
    DataLf,
    Trailer,      // a trailer line's first byte, or the final CRLF
    FieldName,
    FieldValue,
    FieldLf,
    EndLf,        // the LF of the final CRLF
    Done,
    Bad,
  };

  Step bad(Status status);
  // Steps over one byte of a chunk line.
  At chunkLine(char c);
  // Steps over one byte of the trailer.
  At trailer(char c) const;

  const std::uint64_t bodyBytes_;
  const std::size_t lineBytes_;
  At at_ = At::Size;
  std::uint64_t size_ = 0;      // of the chunk whose line is read
  std::uint64_t dataLeft_ = 0;  // of the chunk whose data is read
  std::uint64_t bodyLeft_ = 0;  // what the limit still allows
  std::size_t lineUsed_ = 0;    // of the chunk line, or of the whole trailer
  std::size_t taken_ = 0;
  Status badStatus_ = Status::BadRequest;
};

}  // namespace http::detail
