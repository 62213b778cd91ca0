#include "http/sniff.h"

#include <cstddef>

namespace http {
namespace {

constexpr std::size_t sniffLength = 512;

bool isWhiteSpace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// An HTML marker: "<TAG" matched ignoring ASCII case, then a space or '>'.
bool htmlMarker(std::string_view data, std::string_view marker) {
  if (data.size() < marker.size() + 1) return false;
  for (std::size_t i = 0; i < marker.size(); ++i) {
    if (upper(data[i]) != marker[i]) return false;
  }
  char end = data[marker.size()];
  return end == ' ' || end == '>';
}

// A byte pattern; '\xff' bytes of `mask` must match exactly, '\0' bytes are
// "any byte" (used for the length fields of RIFF and IFF headers).
struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must match
  std::string_view type;
};

bool matches(std::string_view data, const Signature& s) {
  if (data.size() < s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    if (!s.mask.empty() && s.mask[i] == '\0') continue;
    if (data[i] != s.pattern[i]) return false;
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::string_view htmlMarkers[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",  "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--",
};

constexpr std::string_view riffMask = "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv;

// Checked on the body as it is, in this order.
const Signature signatures[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xfe\xff"sv, {}, "text/plain; charset=utf-16be"},
    {"\xff\xfe"sv, {}, "text/plain; charset=utf-16le"},
    {"\xef\xbb\xbf"sv, {}, "text/plain; charset=utf-8"},
    // images
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff\xff\xff"sv, "image/webp"},
    {"\x89PNG\r\n\x1a\n"sv, {}, "image/png"},
    {"\xff\xd8\xff"sv, {}, "image/jpeg"},
    // audio and video
    {".snd"sv, {}, "audio/basic"},
    {"FORM\0\0\0\0AIFF"sv, riffMask, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, riffMask, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, riffMask, "audio/wave"},
    // archives
    {"\x1f\x8b\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1a\x07\x00"sv, {}, "application/x-rar-compressed"},
};

// Control bytes that plain text never holds (tab, line feed, form feed,
// carriage return and escape are text).
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view SniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, sniffLength);

  std::size_t ws = 0;
  while (ws < data.size() && isWhiteSpace(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view text = data.substr(ws);
  for (std::string_view marker : htmlMarkers) {
    if (htmlMarker(text, marker)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (const Signature& s : signatures) {
    if (matches(data, s)) return s.type;
  }

  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
