#pragma once
// The site's side of its counters: which route answered a request.

#include "http/router.h"
#include "metrics/metrics.h"

#include <string_view>

namespace server {

// The route of CreateRoutes()'s router that answered a request for `path`
// with `status`: its redirects (301) first, then the page whose template
// matches, else the not-found reply (404) or something else (the server's
// own replies).
metrics::Route RouteOf(const http::Router& router, std::string_view path, unsigned status);

}  // namespace server
