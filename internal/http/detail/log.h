#pragma once
// Private to the server: its own lines on standard error.

#include <exception>
#include <string>
#include <string_view>

namespace http::detail {

// Appends "YYYY/MM/DD HH:MM:SS " in local time.
void appendLocalTimestamp(std::string& out);
// Writes one line to standard error, timestamp first, without waiting for
// the reader (lines::Err).
void logLine(std::string_view text);
// Logs what a handler threw.
void logException(std::exception_ptr e);

}  // namespace http::detail
