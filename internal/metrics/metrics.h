#pragma once
// The process's own counters, read by an operator's scraper: what the
// serving threads count as they go, summed only when someone asks.
//
// Every count lives in per-thread shards (a block of relaxed atomics per
// shard, each block on its own cache lines): a serving thread adds to its own
// block and never waits for another thread; a scrape walks the blocks and
// adds them up. Label values are small fixed sets (the enums below), never
// anything taken from a request.
//
// Knows nothing of pages or databases beyond the names of what it counts:
// the layers that serve call the hooks, Text() writes them out. Built with
// WEB_NO_METRICS every hook is an empty inline function and the counters are
// compiled out (for comparing the cost side by side).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace metrics {

using Clock = std::chrono::steady_clock;

// The start of something a hook times; nothing read without the counters.
inline Clock::time_point Now() {
#ifdef WEB_NO_METRICS
  return {};
#else
  return Clock::now();
#endif
}

// What a request was, by the route that answered it.
enum class Route : unsigned char { Home, Day, Article, Redirect, NotFound, Other };
// How a login to the database ended.
enum class Login : unsigned char { Ok, Refused, ServerFull, StartingUp, AuthFailed, Timeout, Other };
// Where an HTTP connection is: reading a request, handling and writing its
// reply, or kept alive between requests.
enum class ConnState : unsigned char { Reading, Writing, Idle };
// The server's own limits: reading a request, writing a reply.
enum class LimitPhase : unsigned char { Read, Write };

// The outcome of a login from what the connection attempt reported: its
// success, the server's SQLSTATE (empty when the server sent none), the
// client's message and whether the login ran out of time.
Login LoginOutcome(bool ok, std::string_view sqlstate, std::string_view text, bool timedOut);

// Tells which route answered a request from its decoded path and the reply's
// status (the router's own redirects are 301s). Set once, before serving;
// without it every request counts as Route::Other.
using RouteClassifier = std::function<Route(std::string_view path, unsigned status)>;
void SetRouteClassifier(RouteClassifier classify);

// What the calling thread counts from now on is not shown: for the thread
// that serves the counters themselves, whose requests are no pages.
void LeaveUncounted();

// Fixed facts about the build, and the process's start; call once at start.
void SetBuildInfo(std::string_view version, std::string_view libpq, std::string_view keyReuse);

// What the health check knows of the templates: loaded, or why not.
void SetTemplates(bool loaded, std::string_view failure);

// Where the page budget's figures come from: its limit, and a function that
// reads what is held now (called at scrape time, off the serving threads).
void SetBudgetLimit(std::size_t bytes);
bool WatchBudgetHeld(std::function<std::size_t()> held);

// The text exposition format (version 0.0.4) of every family.
std::string Text();
// The Content-Type of Text().
inline constexpr std::string_view textContentType = "text/plain; version=0.0.4; charset=utf-8";

// The health check: true when healthy, with a short line saying so or why not.
// Unhealthy: no templates were loaded, or at least one database login was
// tried in the last `loginWindow` and none of them succeeded.
inline constexpr std::chrono::seconds loginWindow{30};
struct Health {
  bool healthy;
  std::string text;  // one line, ending in a line feed
};
Health CheckHealth();

// The process's resident set in bytes (/proc/self/statm), 0 when unreadable.
std::size_t ResidentBytes();

#ifdef WEB_NO_METRICS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define WEB_METRICS_HOOK(decl) \
  inline decl {}
#else
#define WEB_METRICS_HOOK(decl) decl;
#endif

// --- hooks of the HTTP server
// A reply was written (or its write failed): `path` is the request's decoded
// path ("" where no request could be read), `bytes` what went out, `start`
// when the request had been read. Page routes also time the request.
WEB_METRICS_HOOK(void RequestDone(std::string_view path, unsigned status, std::size_t bytes, Clock::time_point start))
WEB_METRICS_HOOK(void ConnectionAccepted())
WEB_METRICS_HOOK(void ConnectionRefused())
WEB_METRICS_HOOK(void AcceptFailed())
WEB_METRICS_HOOK(void LimitHit(LimitPhase phase))
// A request answered by the server itself with 400, 413 or 431.
WEB_METRICS_HOOK(void BadRequest(unsigned status))

// --- hooks of the database client
WEB_METRICS_HOOK(void LoginDone(Clock::time_point start, Login outcome))
WEB_METRICS_HOOK(void LoginRetried())
WEB_METRICS_HOOK(void RoundTripDone(Clock::time_point start))
// A wait for the database ran out of time (the page gets a 503): during the
// login, or for a statement's answer.
WEB_METRICS_HOOK(void DatabaseStalled(bool duringLogin))
WEB_METRICS_HOOK(void KeyDerived())
WEB_METRICS_HOOK(void KeyReused())

// --- hooks of the pages
WEB_METRICS_HOOK(void BudgetRejected())
WEB_METRICS_HOOK(void TemplateRenderFailed())

#ifdef WEB_NO_METRICS
#pragma GCC diagnostic pop
#endif
#undef WEB_METRICS_HOOK

// Runs `trim` (which gives memory back), counting it and what it returned;
// without the counters it only runs it.
#ifdef WEB_NO_METRICS
inline void CountTrim(const std::function<void()>& trim) { trim(); }
#else
void CountTrim(const std::function<void()>& trim);
#endif

// An open HTTP connection, counted under the state it is in until it goes.
class ConnectionState {
 public:
#ifdef WEB_NO_METRICS
  ConnectionState() = default;
  void set(ConnState) {}
#else
  ConnectionState();
  ~ConnectionState();
  void set(ConnState state);
#endif
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

 private:
  [[maybe_unused]] ConnState state_ = ConnState::Reading;
};

// A page waiting for room in the budget: counted among the waiting while it
// lives, and its wait timed when it goes.
class BudgetWait {
 public:
#ifdef WEB_NO_METRICS
  BudgetWait() = default;
#else
  BudgetWait();
  ~BudgetWait();
#endif
  BudgetWait(const BudgetWait&) = delete;
  BudgetWait& operator=(const BudgetWait&) = delete;

 private:
  [[maybe_unused]] Clock::time_point start_{};
};

}  // namespace metrics
