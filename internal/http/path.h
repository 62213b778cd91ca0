#pragma once
// URL paths: percent-decoding, the canonical (cleaned) form, and encoding a
// path back into a URL.

#include <string>
#include <string_view>

namespace http {

// Decodes %XX escapes into `out` (replacing its contents). A '%' that is not
// followed by two hex digits makes it fail. '+' stays '+'.
bool PercentDecode(std::string_view in, std::string& out);

// Lexical cleaning of a path, rooted or relative: runs of slashes collapsed,
// "." elements removed, ".." removing the element before it (dropped at the
// root, kept at the front of a relative path), no trailing slash; "." for a
// path that cleans to nothing. "web/tpl/../data//a.html" is "web/data/a.html".
std::string CleanPath(std::string_view path);

// The canonical form of a decoded URL path: CleanPath of it with a leading
// slash added ("/" for an empty path), and a trailing slash kept only where
// the path had one and the result is not "/".
std::string CanonicalPath(std::string_view path);
// Whether CanonicalPath(path) == path, without building it.
bool IsCanonicalPath(std::string_view path);

// Appends `path` percent-encoded as a URL path: unreserved characters,
// sub-delimiters, ':', '@' and '/' as they are, every other byte as %XX.
void AppendEncodedPath(std::string& out, std::string_view path);

}  // namespace http
