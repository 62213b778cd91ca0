/*
 * Sorts the results of a pipeline round trip into one outcome per statement. Each result moves the
 * reader a step along the expected order, while the first failure or the rows are held back until
 * the sync stores them as the outcome and resets the state. When no more results will come, the
 * remaining outcomes are filled with errors, so the list still matches the statements.
 */
#include "pg/detail/pipeline.h"

#include <libpq-fe.h>

namespace pg {
namespace {

// The server's message of an error result, or libpq's where the server sent
// none (a lost connection).
Error resultError(Stage stage, const PGresult* res, PGconn* conn) {
  Error e{stage, {}, {}};
  if (const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) {
    e.text = primary;
  } else {
    const char* message = PQresultErrorMessage(res);
    e.text = ClientText(message && *message ? message : PQerrorMessage(conn));
  }
  if (const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE)) e.sqlstate = state;
  return e;
}

}  // namespace

std::string ClientText(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) text = "unknown libpq error";
  return text;
}

PipelineReader::PipelineReader(std::size_t statements, bool dateStyleSent)
    : statements_(statements), step_(dateStyleSent ? Step::DateStyle : Step::Prepare) {
  outcomes_.reserve(statements);
}

Stage PipelineReader::awaited() const {
  return step_ == Step::DateStyle || step_ == Step::Prepare ? Stage::Prepare : Stage::Run;
}

void PipelineReader::take(pg_result* res, pg_conn* conn) {
  // Takes ownership before any check, so the early returns below need no cleanup of their own.
  Result result(res);
  if (done()) return;
  const ExecStatusType status = PQresultStatus(res);
  if (status == PGRES_PIPELINE_SYNC) {
    finishStatement();
    return;
  }
  const Stage stage = awaited();
  if (status == PGRES_FATAL_ERROR) {
    // Only the first failure is kept, since it is the one that explains the aborted results after
    // it.
    if (!failure_) failure_ = resultError(stage, res, conn);
  } else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
    if (step_ == Step::Run) rows_ = std::move(result);
  } else if (status != PGRES_PIPELINE_ABORTED && !failure_) {
    failure_ = Error{stage, std::string("unexpected result: ") + PQresStatus(status), {}};
  }
  // Stops at Sync, so a surplus result cannot push the step past the last enumerator.
  if (step_ != Step::Sync) step_ = static_cast<Step>(static_cast<int>(step_) + 1);
}

void PipelineReader::finishStatement() {
  if (failure_) {
    outcomes_.emplace_back(std::unexpected(std::move(*failure_)));
  } else {
    outcomes_.emplace_back(std::move(rows_));
  }
  ++answered_;
  failure_.reset();
  rows_ = Result();
  step_ = Step::Prepare;
}

void PipelineReader::lose(const std::string& why) {
  if (done()) return;
  // A statement whose sync is still due fails even if its rows have arrived. If the second of
  // three is lost while running, the first keeps its outcome, the second fails in Run and the
  // third in Prepare.
  if (!failure_) failure_ = Error{awaited(), why, {}};
  finishStatement();
  failRest(Error{Stage::Prepare, why, {}});
}

void PipelineReader::failRest(const Error& e) {
  while (!done()) {
    outcomes_.emplace_back(std::unexpected(e));
    ++answered_;
  }
}

}  // namespace pg
