#pragma once
// The rows of a statement, read column by column into typed values.

#include "pg/decode.h"
#include "pg/error.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

struct pg_result;

namespace pg {

// Owns one libpq result. Every reader fails (Stage::Read) on NULL and on a
// value that is not of its type; texts are views into the result, valid while
// it lives.
class Result {
 public:
  Result() = default;
  explicit Result(pg_result* res) : res_(res) {}

  int rows() const;

  std::expected<std::int64_t, Error> int64(int row, int column) const;
  std::expected<std::string_view, Error> text(int row, int column) const;
  // timestamp and timestamptz in DateStyle ISO.
  std::expected<Timestamp, Error> time(int row, int column) const;

  // Reads the columns of a row, from the first on, into the outputs by their
  // types (std::int64_t, std::string_view, Timestamp), one column each; stops
  // at the first that cannot be read and returns its error, leaving the
  // outputs after it untouched.
  template <class... Out>
  std::expected<void, Error> readRow(int row, Out&... out) const {
    std::expected<void, Error> done;
    int column = 0;
    (void)((done = readInto(row, column++, out)) && ...);
    return done;
  }

 private:
  struct Clear {
    void operator()(pg_result* res) const noexcept;
  };
  std::expected<std::string_view, Error> value(int row, int column) const;
  std::expected<void, Error> readInto(int row, int column, std::int64_t& out) const;
  std::expected<void, Error> readInto(int row, int column, std::string_view& out) const;
  std::expected<void, Error> readInto(int row, int column, Timestamp& out) const;
  Error unreadable(int row, int column, std::string_view as) const;

  std::unique_ptr<pg_result, Clear> res_;
};

}  // namespace pg
