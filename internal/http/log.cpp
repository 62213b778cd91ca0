/*
 * Builds each line whole, timestamp included, and passes it to lines::Err in a single write.
 */
#include "http/detail/log.h"

#include <cstdio>
#include <ctime>

#include "lines/lines.h"

namespace http::detail {

void appendLocalTimestamp(std::string& out) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char text[32];
  int n = std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // A four-digit year gives 20 characters, well inside the 32 bytes, so n is the length actually
  // written.
  if (n > 0) out.append(text, static_cast<std::size_t>(n));
}

void logLine(std::string_view text) {
  std::string line;
  appendLocalTimestamp(line);
  line.append(text);
  line.push_back('\n');
  lines::Err().write(line);
}

void logException(std::exception_ptr e) {
  std::string text = "http: handler failed: ";
  try {
    // Rethrowing gives access to the exception's type; e must not be null, which rethrow_exception
    // does not allow.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text += ex.what();
  } catch (...) {
    text += "unknown exception";
  }
  logLine(text);
}

}  // namespace http::detail
