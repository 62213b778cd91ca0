/*
 * Checks the content type guessed from the first bytes of a body. One table covers markup tags,
 * file signatures, byte order marks and the choice between text and binary; a second test pins how
 * far into the body the guess looks.
 */
#include "http/sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

struct Case {
  const char* what;
  std::string body;
  std::string_view want;
};

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view binary = "application/octet-stream";

TEST(Sniff, Table) {
  // The s suffix keeps embedded NUL bytes, where a plain literal would be cut at the first one. A
  // tag counts only when a space or ">" follows its name, so "<htmlx>" and the unfinished "<html"
  // are text. Without a signature, control bytes such as NUL or vertical tab make a body binary,
  // but escape does not.
  const Case cases[] = {
      {"doctype", "<!DOCTYPE html><html>", html},
      {"doctype any case", "<!doctype HTML>", html},
      {"leading white space", " \t\r\n\x0c<html>", html},
      {"html tag with space", "<html lang=\"bs\">", html},
      {"head", "<HEAD>", html},
      {"script", "<script>x</script>", html},
      {"iframe", "<iframe src=x>", html},
      {"h1", "<h1>Naslov</h1>", html},
      {"div", "<div>", html},
      {"font", "<font>", html},
      {"table", "<table>", html},
      {"a", "<a href=x>", html},
      {"style", "<style>", html},
      {"title", "<title>", html},
      {"b", "<b>", html},
      {"body", "<body>", html},
      {"br", "<br>", html},
      {"p", "<p>", html},
      {"comment", "<!-- c -->", html},
      {"tag needs a terminator", "<htmlx>", text},
      {"tag cut short", "<html", text},
      {"bold prefix is not b", "<bold>", text},
      {"no ws skip for non-space", "x<html>", text},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-8 bom", "\xEF\xBB\xBFtext", text},
      {"utf-16be bom", "\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFE" "a\0"s, "text/plain; charset=utf-16le"},
      {"png", "\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"gif", "GIF89a...", "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"gzip", "\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"empty", "", text},
      {"plain text", "404 page not found\n", text},
      {"utf-8 text", "\xC4\x8D" "evapi", text},
      {"escape is text", "a\x1b[0m", text},
      {"nul is binary", "ab\0cd"s, binary},
      {"control byte is binary", "ab\x01", binary},
      {"vertical tab is binary", "ab\x0b", binary},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::SniffContentType(c.body), c.want) << c.what;
  }
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  // The NUL sits at index 512, just past the window, and goes unseen; with 511 letters it is the
  // last byte inside and makes the body binary.
  std::string body(512, 'a');
  body.push_back('\0');
  EXPECT_EQ(http::SniffContentType(body), text);
  // Skipping white space does not extend the window, so a tag after 600 spaces is not found.
  std::string padded(600, ' ');
  padded += "<html>";
  EXPECT_EQ(http::SniffContentType(padded), text);
  std::string early(511, 'a');
  early.push_back('\0');
  EXPECT_EQ(http::SniffContentType(early), binary);
}

}  // namespace
