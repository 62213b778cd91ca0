#pragma once
// Content type of a body from its first bytes, after the WHATWG MIME Sniffing
// rules for an unknown type: HTML markers (after leading white space), XML,
// PDF, PostScript, byte order marks, common image, archive and font
// signatures, then plain text versus binary.

#include <string_view>

namespace http {

// Looks at no more than the first 512 bytes. An empty body is plain text.
std::string_view SniffContentType(std::string_view body);

}  // namespace http
