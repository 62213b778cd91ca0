/*
 * Matches the request's path a second time to find which page answered it, and falls back on the
 * status when no page did.
 */
#include "server/counters.h"

#include <array>

namespace server {

metrics::Route RouteOf(const http::Router& router, std::string_view path, unsigned status) {
  // In the order CreateRoutes adds them.
  static constexpr std::array<metrics::Route, 3> byIndex = {metrics::Route::Day, metrics::Route::Article,
                                                            metrics::Route::Home};
  if (status == 301) return metrics::Route::Redirect;
  if (path.empty()) return metrics::Route::Other;
  http::RouteVars vars;
  const int index = router.match(path, vars);
  // A matched page keeps its route whatever its status, 404 included; an index outside the table
  // is left to the status.
  if (index >= 0 && static_cast<std::size_t>(index) < byIndex.size()) return byIndex[static_cast<std::size_t>(index)];
  return status == 404 ? metrics::Route::NotFound : metrics::Route::Other;
}

}  // namespace server
