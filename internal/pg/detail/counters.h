#pragma once
// How a login counts among the process's counters.

#include "metrics/metrics.h"
#include "pg/error.h"

#include <expected>

namespace pg::detail {

inline metrics::Login loginOutcome(const std::expected<void, Error>& opened) {
  if (opened) return metrics::Login::Ok;
  return metrics::LoginOutcome(false, opened.error().sqlstate, opened.error().text, opened.error().timedOut);
}

}  // namespace pg::detail
