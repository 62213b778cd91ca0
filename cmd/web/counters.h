#pragma once
// The operators' listener on 127.0.0.1:8099: the counters (GET /metrics) and
// the health check (GET /healthz), apart from the pages on 8080.

#include "http/router.h"
#include "server/site.h"

namespace web {

// Tells the counters what they report (build, templates, budget, routes),
// starts serving 127.0.0.1:8099 on a thread of its own, and starts the
// systemd notifications for `servingThreads` page threads and that one.
// Where the port cannot be bound, one line on standard error says so and
// the pages are served all the same.
void StartCounters(server::Site& site, const http::Router& router, unsigned servingThreads);

}  // namespace web
