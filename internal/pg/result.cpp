/*
 * Turns the text cells of a libpq result into typed values, or into a Stage::Read error that names
 * the column and row. The typed readers go through value(), which checks bounds and NULL; int64()
 * and time() then parse the text and let unreadable() word a failure. The readInto overloads,
 * picked by output type, pass the outcome to store().
 */
#include "pg/result.h"

#include <libpq-fe.h>

#include <string>

namespace pg {
namespace {

// PQfname gives null for a column it does not have, and building a std::string from null is
// undefined, hence the "?".
std::string columnName(const PGresult* res, int column) {
  const char* name = PQfname(res, column);
  return std::string("column \"") + (name ? name : "?") + "\"";
}

// Rows count from 0 in calls but from 1 in messages: row 0 reads "row 1".
std::string rowNumber(int row) { return "row " + std::to_string(row + 1); }

// One reader of ReadRow: the typed value into out, or why not.
template <class T>
std::expected<void, Error> store(std::expected<T, Error> got, T& out) {
  // On failure out keeps its earlier value.
  if (!got) return std::unexpected(std::move(got.error()));
  out = *got;
  return {};
}

}  // namespace

void Result::Clear::operator()(pg_result* res) const noexcept { PQclear(res); }

int Result::rows() const { return res_ ? PQntuples(res_.get()) : 0; }

std::expected<std::string_view, Error> Result::value(int row, int column) const {
  // Checked before PQgetisnull, which answers 1 for an index out of range and would make a missing
  // cell look NULL.
  if (!res_ || row < 0 || row >= PQntuples(res_.get()) || column < 0 || column >= PQnfields(res_.get())) {
    return std::unexpected(Error{Stage::Read,
                                 "no " + rowNumber(row) + ", column " + std::to_string(column + 1) + " in the result",
                                 {}});
  }
  // PQgetvalue returns an empty string for NULL, so without this test NULL would pass as empty
  // text.
  if (PQgetisnull(res_.get(), row, column)) {
    return std::unexpected(
        Error{Stage::Read, columnName(res_.get(), column) + " is NULL in " + rowNumber(row), {}});
  }
  return std::string_view(PQgetvalue(res_.get(), row, column),
                          static_cast<std::size_t>(PQgetlength(res_.get(), row, column)));
}

// Checks no bounds itself: call it only for a cell that value() has already returned.
Error Result::unreadable(int row, int column, std::string_view as) const {
  std::string_view shown(PQgetvalue(res_.get(), row, column));
  std::string text = columnName(res_.get(), column) + " in " + rowNumber(row) + ": cannot read \"";
  // Counted in bytes: a 41-byte value shows its first 40 and "...".
  if (shown.size() > 40) {
    text.append(shown.substr(0, 40)).append("...");
  } else {
    text.append(shown);
  }
  text.append("\" as ").append(as);
  return Error{Stage::Read, std::move(text), {}};
}

std::expected<std::int64_t, Error> Result::int64(int row, int column) const {
  auto text = value(row, column);
  if (!text) return std::unexpected(std::move(text.error()));
  auto number = ParseInt64(*text);
  if (!number) return std::unexpected(unreadable(row, column, "a 64-bit integer"));
  return *number;
}

std::expected<std::string_view, Error> Result::text(int row, int column) const { return value(row, column); }

std::expected<Timestamp, Error> Result::time(int row, int column) const {
  auto text = value(row, column);
  if (!text) return std::unexpected(std::move(text.error()));
  auto time = ParseTimestamp(*text);
  if (!time) return std::unexpected(unreadable(row, column, "a timestamp"));
  return *time;
}

std::expected<void, Error> Result::readInto(int row, int column, std::int64_t& out) const {
  return store(int64(row, column), out);
}

std::expected<void, Error> Result::readInto(int row, int column, std::string_view& out) const {
  return store(text(row, column), out);
}

std::expected<void, Error> Result::readInto(int row, int column, Timestamp& out) const {
  return store(time(row, column), out);
}

}  // namespace pg
