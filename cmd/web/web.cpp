// The site: loads the page templates, builds the routes and serves HTTP on
// 127.0.0.1:8080 until serving fails. No arguments, no configuration; the
// database password comes from PostgreSQL's standard password sources.

#include "counters.h"  // counters
#include "http/server.h"
#include "lines/lines.h"
#include "server/memory.h"
#include "server/page_budget.h"
#include "server/server.h"
#include "server/site.h"

#include <boost/asio/ip/address_v4.hpp>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace {

constexpr unsigned short listenPort = 8080;
constexpr std::chrono::seconds readLimit{15};
constexpr std::chrono::seconds writeLimit{15};
// How long the last lines may take to leave, at start and before exit.
constexpr std::chrono::seconds flushLimit{2};

int fatal(const std::string& text) {
  // The queued lines first, then this one, each in its place.
  lines::Err().write(http::FatalLine(text));
  lines::FlushAll(flushLimit);
  return 1;
}

// Every connection holds a descriptor: take all that the hard limit allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

#ifdef WEB_EXIT_ON_SIGTERM
// Sanitizer builds only: SIGTERM stops serving and the process ends through
// main, so that LeakSanitizer sees everything the site still holds. Blocked
// in every thread (set before any starts) and taken by one that waits for it.
void stopOnSigterm(http::Server& server) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::thread([&server, term] {
    int got = 0;
    while (sigwait(&term, &got) != 0 || got != SIGTERM) {
    }
    server.stop();
  }).detach();
}
#endif

}  // namespace

int main() {
  server::SetUpAllocator();
  // A reader of standard output that has gone away must not end the site.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  server::Templates templates = server::LoadTemplates();
  // The template lines (and a failure's) are out before serving begins,
  // unless the reader stalls.
  lines::FlushAll(flushLimit);
  // The connection settings are worked out here, and again by a thread of
  // the site when the password file or the hosts file changes: a serving
  // thread reads no file and resolves no name to connect. Declared before
  // the server: replies cut off when it goes still hold shares of the budget.
  server::Site site(std::move(templates), server::PageBudgetFor(server::ReadMemory()));
  const http::Router router = server::CreateRoutes(site);

  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), listenPort);
  auto listening = http::Server::listen(endpoint, http::Limits{readLimit, writeLimit},
                                        [&router](const http::Request& req, http::Reply& reply) {
                                          return router(req, reply);
                                        });
  if (!listening) return fatal("listen tcp 127.0.0.1:8080: " + listening.error().message());

#ifdef WEB_EXIT_ON_SIGTERM
  stopOnSigterm(*listening);
#endif
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  web::StartCounters(site, router, threads);  // counters: 127.0.0.1:8099, systemd notifications
  const std::error_code ended = listening->run(threads);
#ifdef WEB_EXIT_ON_SIGTERM
  if (!ended) {
    lines::FlushAll(flushLimit);
    return 0;
  }
#endif
  return fatal("accept tcp 127.0.0.1:8080: " + (ended ? ended.message() : std::string("serving stopped")));
}
