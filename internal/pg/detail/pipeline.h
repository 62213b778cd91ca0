#pragma once
// The reading side of one pipeline round trip.

#include "pg/error.h"
#include "pg/result.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace pg {

using Outcome = std::expected<Result, Error>;

// libpq's text without its trailing line feed ("unknown libpq error" where
// it gave none).
std::string ClientText(const char* message);

// Turns the results of one round trip into one outcome per statement. libpq
// hands them over in this order, for each statement sent: the DateStyle
// setting's (first statement only, where it was sent), the prepare's, the
// run's -- PIPELINE_ABORTED in place of each one after a failure -- and then
// PIPELINE_SYNC, which ends that statement. The first failure of a statement
// is its outcome; a statement that ran gives its rows.
class PipelineReader {
 public:
  PipelineReader(std::size_t statements, bool dateStyleSent);

  // The next result in the order above, owned from here on; conn is asked
  // for the text of a failure the result does not carry.
  void take(pg_result* result, pg_conn* conn);

  // The connection ended: the statement in progress fails with its own
  // failure or else with why, every later one (never prepared) with why.
  void lose(const std::string& why);

  // Every statement not yet answered fails with e.
  void failRest(const Error& e);

  bool done() const { return answered_ == statements_; }
  // The stage the next result belongs to.
  Stage awaited() const;

  std::vector<Outcome> outcomes() && { return std::move(outcomes_); }

 private:
  enum class Step { DateStyle, Prepare, Run, Sync };
  void finishStatement();

  std::size_t statements_;
  std::size_t answered_ = 0;
  std::vector<Outcome> outcomes_;
  Step step_;
  std::optional<Error> failure_;
  Result rows_;
};

}  // namespace pg
