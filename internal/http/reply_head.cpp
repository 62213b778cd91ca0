/*
 * Composes the head of a reply into a caller's string. composeHead copies the handler's fields
 * first, noting whether a type or date was among them, then fills in what is missing and adds the
 * framing fields itself. Its date argument is text such as DateCache yields, which goes back to
 * imfDate only when the second changes.
 */
#include "http/detail/reply_head.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ostream>

#include <boost/beast/http/status.hpp>

#include "http/detail/ascii.h"
#include "http/sniff.h"

namespace http::detail {
namespace {

void appendNumber(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and ec needs no
  // look.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

bool bodyAllowed(unsigned status) { return status >= 200 && status != 204 && status != 304; }

void appendField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name);
  head.append(": ");
  head.append(value);
  head.append("\r\n");
}

}  // namespace

bool composeHead(std::string& head, const Reply& reply, HeadFor what, std::string_view date) {
  namespace bhttp = boost::beast::http;
  unsigned status = static_cast<unsigned>(reply.status());
  // The status line needs three digits: 0 or 1000 goes out as 500, and the rest of the function
  // judges by that value.
  if (status < 100 || status > 999) status = 500;
  head.clear();
  head.append(what.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(head, status);
  head.push_back(' ');
  boost::beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // A code Beast has no phrase for, 299 say, leaves the phrase empty, but the space after the code
  // stays.
  if (reason != "<unknown-status>") head.append(reason.data(), reason.size());
  head.append("\r\n");

  bool haveType = false;
  bool haveDate = false;
  for (const Reply::Header* h = reply.headersBegin(); h != reply.headersEnd(); ++h) {
    // Framing is the server's business.
    if (asciiIequals(h->name, "Content-Length") || asciiIequals(h->name, "Transfer-Encoding") ||
        asciiIequals(h->name, "Connection"))
      continue;
    if (asciiIequals(h->name, "Content-Type")) haveType = true;
    if (asciiIequals(h->name, "Date")) haveDate = true;
    appendField(head, h->name, h->value);
  }
  if (!haveDate) appendField(head, "Date", date);
  const bool allowed = bodyAllowed(status);
  if (allowed) {
    const std::string& body = reply.body();
    if (!haveType && !reply.contentType().empty())
      appendField(head, "Content-Type", reply.contentType());
    else if (!haveType && !body.empty())
      appendField(head, "Content-Type", SniffContentType(body));
    // Written for an empty body too, as 0, and for HEAD with the size of the body that is held
    // back.
    head.append("Content-Length: ");
    appendNumber(head, body.size());
    head.append("\r\n");
  }
  // HTTP/1.1 connections persist unless told otherwise, so only 1.0 needs keep-alive spelled out.
  if (!what.keepAlive) {
    head.append("Connection: close\r\n");
  } else if (what.version == 10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  return allowed && !what.headRequest;
}

std::string imfDate(std::time_t t) {
  // Fixed English names, since those of strftime would follow the locale.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                        tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The view points into text_, so it holds only until a call with another second.
std::string_view DateCache::at(std::time_t now) {
  if (now != second_) {
    text_ = imfDate(now);
    second_ = now;
  }
  return text_;
}

}  // namespace http::detail
