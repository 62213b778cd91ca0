#pragma once
// Errors of the PostgreSQL layer.

#include <string>

namespace pg {

// Where a statement failed: opening the connection, preparing the statement,
// running it, or reading a value from its rows.
enum class Stage { Connect, Prepare, Run, Read };

// The failure's text as libpq or the server gave it (no trailing line feed);
// for server errors also the SQLSTATE code. timedOut marks a statement that
// the connection's deadline ended (Connection::setDeadline): the database
// did not answer in time.
struct Error {
  Stage stage = Stage::Run;
  std::string text;
  std::string sqlstate;
  bool timedOut = false;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace pg
