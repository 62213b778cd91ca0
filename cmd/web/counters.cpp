/*
 * Connects one site's state to the process's metrics and serves them on loopback port 8099 from a
 * thread of its own. StartCounters hands over the build, template, budget and routing details
 * first, then opens the listener, and starts the notifier once it knows whether that worked. If
 * the port cannot be had, it writes a line and returns, and the site runs on without these two
 * paths.
 */
#include "counters.h"

#include "http/server.h"
#include "lines/lines.h"
#include "metrics/metrics.h"
#include "metrics/notify.h"
#include "server/counters.h"
#include "server/page_budget.h"
#include "server/server.h"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace web {
namespace {

constexpr unsigned short countersPort = 8099;
// A scraper asks for one short reply; nothing waits long on it.
constexpr std::chrono::seconds countersLimit{5};

#ifndef WEB_VERSION
#define WEB_VERSION "unknown"
#endif

boost::asio::awaitable<void> answer(const http::Request& req, http::Reply& reply) {
  // Any other method falls through to the not-found reply, even on the two known paths.
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (get && req.path == "/metrics") {
    reply.setHeader("Content-Type", metrics::textContentType);
    reply.body() = metrics::Text();
  } else if (get && req.path == "/healthz") {
    metrics::Health health = metrics::CheckHealth();
    // The status carries the verdict, so a probe need not read the text.
    reply.setStatus(health.healthy ? http::Status::Ok : http::Status::ServiceUnavailable);
    reply.setHeader("Content-Type", "text/plain; charset=utf-8");
    reply.body() = std::move(health.text);
  } else {
    http::NotFound(reply);
  }
  co_return;
}

}  // namespace

// The callbacks set here keep references to the budget and the router, so both must outlive every
// later use of the metrics.
void StartCounters(server::Site& site, const http::Router& router, unsigned servingThreads) {
#if PG_KEEPS_LOGIN_KEYS
  metrics::SetBuildInfo(WEB_VERSION, "static", "on");
#else
  metrics::SetBuildInfo(WEB_VERSION, "shared", "off");
#endif
  const server::Templates& templates = site.templates();
  metrics::SetTemplates(templates.set.has_value(), templates.set ? "" : templates.failure());
  metrics::SetBudgetLimit(site.budget().bytes());
  metrics::WatchBudgetHeld([&budget = site.budget()] { return budget.held(); });
  metrics::SetRouteClassifier(
      [&router](std::string_view path, unsigned status) { return server::RouteOf(router, path, status); });

  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), countersPort);
  auto listening = http::Server::listen(endpoint, http::Limits{countersLimit, countersLimit}, answer);
  if (!listening) {
    lines::Err().write("counters: listen tcp 127.0.0.1:8099: " + listening.error().message() +
                       "; pages are served without /metrics and /healthz\n");
    metrics::StartNotify(servingThreads);
    return;
  }
  // One more than the serving threads, for the thread started below; with 4 serving threads this
  // passes 5, and the failure branch above 4.
  metrics::StartNotify(servingThreads + 1);
  // The closure owns the server, which therefore lives as long as the detached thread.
  std::thread([server = std::move(*listening)]() mutable {
    metrics::LeaveUncounted();
    const std::error_code ended = server.run(1);
    lines::Err().write("counters: serving 127.0.0.1:8099 ended: " +
                       (ended ? ended.message() : std::string("stopped")) + "\n");
  }).detach();
}

}  // namespace web
