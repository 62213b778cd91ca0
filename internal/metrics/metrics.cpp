/*
 * Counts what the server's threads do and renders the totals as text in the Prometheus format. A
 * thread draws one shard from a fixed set the first time it counts, and the recording functions
 * then touch that shard with relaxed atomic adds, without a lock. Text() sums the shards at scrape
 * time, so its figures are near one another in time but not one instant's snapshot. The facts set
 * at startup sit apart behind a mutex, and the route classifier, which has none, must be set
 * before threads serve. CheckHealth() draws on the templates fact and on a few process-wide login
 * stamps, not on the shards.
 */
#include "metrics/metrics.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <utility>

#include <unistd.h>

namespace metrics {
namespace {

using Cell = std::atomic<std::uint64_t>;
using Level = std::atomic<std::int64_t>;  // a gauge's share: one shard's ups minus downs

// Histogram bounds: a page from under half a millisecond to the 15 s limit.
constexpr std::array<std::string_view, 15> bucketText = {"0.0005", "0.001", "0.0025", "0.005", "0.01",
                                                          "0.025",  "0.05",  "0.1",    "0.25",  "0.5",
                                                          "1",      "2.5",   "5",      "10",    "15"};
// The same bounds as bucketText, index by index: 2'500'000 ns stands beside "0.0025" s.
// Observations are sorted by this array and labelled from the other, so a bound changed, added or
// moved in one must be changed in both, and both must stay ascending.
constexpr std::array<std::int64_t, 15> bucketNs = {500'000,       1'000'000,     2'500'000,     5'000'000,
                                                   10'000'000,    25'000'000,    50'000'000,    100'000'000,
                                                   250'000'000,   500'000'000,   1'000'000'000, 2'500'000'000,
                                                   5'000'000'000, 10'000'000'000, 15'000'000'000};
constexpr std::size_t bucketCount = bucketNs.size() + 1;  // the last one is +Inf

// Indexed by the numeric value of Route, so the order must be that of the enumerators. A new route
// needs its text here at the same position, or its requests are shown under another name.
constexpr std::array<std::string_view, 6> routeText = {"home", "day", "article", "redirect", "not_found", "other"};
// Tested as `r < pageRoutes`, which works only while the timed routes come first in routeText.
constexpr std::size_t pageRoutes = 3;  // home, day, article: the ones timed
// Indexed by the numeric value of Login, for the counters and for the last outcome named in the
// health text.
constexpr std::array<std::string_view, 7> loginText = {"ok",          "refused", "server_full", "starting_up",
                                                       "auth_failed", "timeout", "other"};
constexpr std::array<std::string_view, 3> stateText = {"reading", "writing", "idle"};
constexpr std::array<std::string_view, 2> phaseText = {"read", "write"};
// BadRequest() picks the position by status: 431 is 1, 413 is 2, anything else 0.
constexpr std::array<std::string_view, 3> badText = {"malformed", "header_too_large", "body_too_large"};
// DatabaseStalled() uses 1 for a stall during login and 0 otherwise.
constexpr std::array<std::string_view, 2> stallText = {"query", "login"};

// Status codes 100..599, one cell each.
constexpr unsigned firstCode = 100;
// A status is stored at its distance from firstCode: 404 lands in cell 304, and 599 in the last
// one, 499.
constexpr unsigned codeCount = 500;

// Counts per bucket (not cumulative) and the sum in nanoseconds.
struct Histogram {
  std::array<Cell, bucketCount> counts;
  Cell sumNs;

  // Files the duration under the first bound that is not below it; bounds are inclusive, as "le"
  // demands. Exactly 1'000'000 ns passes 500'000 and stops at index 1, "0.001". Longer than 15 s
  // runs off the end of bucketNs to the +Inf cell.
  void observe(Clock::duration d) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    std::size_t i = 0;
    while (i < bucketNs.size() && ns > bucketNs[i]) ++i;
    counts[i].fetch_add(1, std::memory_order_relaxed);
    // A negative duration has already gone to the first bucket; here it adds 0, since the cast to
    // unsigned would otherwise add a huge number to the sum.
    sumNs.fetch_add(ns > 0 ? static_cast<std::uint64_t>(ns) : 0, std::memory_order_relaxed);
  }
};

// Everything one thread counts. A shard is written by the threads that drew
// it (one each while there are no more threads than shards) and read by
// scrapes.
struct alignas(64) Shard {
  std::array<std::array<Cell, codeCount>, routeText.size()> requests;
  Cell responseBytes;
  std::array<Histogram, pageRoutes> page;
  // One connection may be counted up on one thread and down on another, so a single shard's value
  // can be negative; only the sum over all shards means something.
  std::array<Level, stateText.size()> connections;
  Cell accepted, refused, acceptFailures;
  std::array<Cell, phaseText.size()> limitHits;
  std::array<Cell, badText.size()> badRequests;

  std::array<Cell, loginText.size()> logins;
  Histogram login, roundTrip;
  Cell loginRetries;
  std::array<Cell, stallText.size()> stalled;
  Cell keyDerived, keyReused;

  Level budgetWaiting;
  Histogram budgetWait;
  Cell budgetRejected, renderFailures;
  Cell returnedBytes, trims;
};

// With more threads than this, shards are shared: the 17th thread to count gets shard 0 again. The
// counts stay exact, as the cells are atomic; the threads only contend for them.
constexpr std::size_t shardCount = 16;
// Constant-initialised, so the cells are zero before any constructor at namespace scope runs, and
// a count made that early is kept.
constinit std::array<Shard, shardCount> shards{};
constinit std::atomic<unsigned> nextShard{0};

// What the threads that serve no pages count, never shown.
constinit Shard uncounted{};
// Null until the thread counts for the first time or calls LeaveUncounted().
thread_local Shard* myShard = nullptr;

// The thread's shard, drawn round robin on first use and kept for the thread's life unless
// LeaveUncounted() replaces it. The callers are compiled only without WEB_NO_METRICS, hence the
// attribute.
[[maybe_unused]] Shard& mine() {
  if (!myShard) myShard = &shards[nextShard.fetch_add(1, std::memory_order_relaxed) % shardCount];
  return *myShard;
}

// Sums one counter over all shards; `get` returns a reference to the cell within a shard. The
// cells only grow, so a later scrape does not show less than an earlier one.
template <class Get>
std::uint64_t total(Get get) {
  std::uint64_t sum = 0;
  for (Shard& s : shards) sum += get(s).load(std::memory_order_relaxed);
  return sum;
}

// Sums a gauge's shares. The shards are read one after another while threads go on counting, so a
// down may be seen without its up in another shard; a sum below zero is shown as 0 and not wrapped
// into a huge unsigned number.
template <class Get>
std::uint64_t level(Get get) {
  std::int64_t sum = 0;
  for (Shard& s : shards) sum += get(s).load(std::memory_order_relaxed);
  return sum > 0 ? static_cast<std::uint64_t>(sum) : 0;
}

// Facts set before serving and read by scrapes: the build, the templates, the
// budget's source.
struct Facts {
  std::mutex mu;
  std::string buildLabels;  // version="...",libpq="...",key_reuse="..."
  double startSeconds = 0;
  bool templatesLoaded = false;
  // What the health check answers until SetTemplates() is called: the process counts as unhealthy
  // from the start.
  std::string templatesFailure = "templates not loaded yet";
  std::size_t budgetLimit = 0;
  // Empty until WatchBudgetHeld() is called; the held bytes are then shown as 0.
  std::function<std::size_t()> budgetHeld;
};

// Every access to the fields goes through `mu`, also the writes made before serving.
Facts& facts() {
  static Facts* const f = new Facts;  // scrapes may run while the process ends
  return *f;
}

// Set before serving, then only read; never destroyed, as the threads may
// still count while the process ends.
RouteClassifier& classifier() {
  static RouteClassifier* const c = new RouteClassifier;
  return *c;
}

// The last logins, for the health check. Written only when they change by
// more than a moment, so that logins on every thread do not fight over the
// cache line.
constexpr std::int64_t loginNoteEvery = 10'000'000;  // ns
constinit std::atomic<std::int64_t> lastOkNs{0};      // 0: never
constinit std::atomic<std::int64_t> lastFailNs{0};
constinit std::atomic<std::int64_t> lastLoginNs{0};
constinit std::atomic<unsigned char> lastOutcome{0};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Moves the stamp only when it is at least loginNoteEvery old, so it may lag the true time by up
// to 10 ms. Two threads may both pass the test and both store; their times are then close enough
// that either will do.
[[maybe_unused]] void note(std::atomic<std::int64_t>& at, std::int64_t now) {
  if (now - at.load(std::memory_order_relaxed) >= loginNoteEvery) at.store(now, std::memory_order_relaxed);
}

// --- the text format

void appendNumber(std::string& out, std::uint64_t v) {
  // A 64-bit number has at most 20 digits, so the conversion can't run out of room and `ec` needs
  // no check. The same holds for the double below, whose shortest form fits its 32 bytes.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void appendNumber(std::string& out, double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Writes the two header lines of a metric. Call it once per name, before that name's samples, and
// keep those samples together: the format wants a family in one block.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// name{labels} value; `labels` without braces, empty for none.
template <class V>
void sample(std::string& out, std::string_view name, std::string_view labels, V value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.push_back(' ');
  // V must be std::uint64_t or double exactly: an int would fit both overloads equally well and
  // not compile, which is why the build info sample passes std::uint64_t{1}.
  appendNumber(out, value);
  out.push_back('\n');
}

// Gives name="value", with backslash, quote and line feed escaped as the format requires; a raw
// quote or line feed in a version string would end the label or the line early and spoil the
// scrape.
std::string label(std::string_view name, std::string_view value) {
  std::string l(name);
  l.append("=\"");
  for (char c : value) {
    if (c == '\\' || c == '"') l.push_back('\\');
    if (c == '\n') {
      l.append("\\n");
      continue;
    }
    l.push_back(c);
  }
  l.push_back('"');
  return l;
}

template <class Get>
void counter(std::string& out, std::string_view name, std::string_view help, Get get) {
  family(out, name, "counter", help);
  sample(out, name, "", total(get));
}

void gauge(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
  family(out, name, "gauge", help);
  sample(out, name, "", value);
}

// One histogram's series; `labels` are put before "le".
template <class Get>
void histogramSeries(std::string& out, std::string_view name, std::string_view labels, Get get) {
  std::array<std::uint64_t, bucketCount> counts{};
  std::uint64_t sumNs = 0;
  for (Shard& s : shards) {
    Histogram& h = get(s);
    for (std::size_t i = 0; i < bucketCount; ++i) counts[i] += h.counts[i].load(std::memory_order_relaxed);
    sumNs += h.sumNs.load(std::memory_order_relaxed);
  }
  const std::string bucket = std::string(name) + "_bucket";
  const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bucketCount; ++i) {
    // The cells hold counts per bucket while the format wants each bucket to include the smaller
    // ones. Cells 2, 3, then zeros, and 1 in the last are written as 2, 5, 5 and so on, and 6 for
    // +Inf.
    cumulative += counts[i];
    const std::string_view le = i < bucketText.size() ? bucketText[i] : "+Inf";
    sample(out, bucket, prefix + label("le", le), cumulative);
  }
  sample(out, std::string(name) + "_sum", labels, static_cast<double>(sumNs) / 1e9);
  // Takes the count from the buckets just read instead of a cell of its own, so it equals the +Inf
  // bucket even while threads are observing.
  sample(out, std::string(name) + "_count", labels, cumulative);
}

template <class Get>
void histogram(std::string& out, std::string_view name, std::string_view help, Get get) {
  family(out, name, "histogram", help);
  histogramSeries(out, name, "", get);
}

// A counter family with one label over a fixed set of values, every value
// shown.
template <std::size_t N, class Get>
void labelled(std::string& out, std::string_view name, std::string_view help, std::string_view labelName,
              const std::array<std::string_view, N>& values, Get get) {
  family(out, name, "counter", help);
  // `get` returns a shard's whole array and the inner lambda picks element i. The callers' lambdas
  // say `-> auto&` because an array of atomics can't be copied. `values` and that array must have
  // the same length.
  for (std::size_t i = 0; i < N; ++i) sample(out, name, label(labelName, values[i]), total([&](Shard& s) -> Cell& {
                                               return get(s)[i];
                                             }));
}

}  // namespace

// Sorts a login's end into one of the outcomes, the surest sign first: success, then the caller's
// own timeout, then the server's SQLSTATE. 53300 is too many connections, 57P03 a server that
// can't take connections now.
Login LoginOutcome(bool ok, std::string_view sqlstate, std::string_view text, bool timedOut) {
  if (ok) return Login::Ok;
  if (timedOut) return Login::Timeout;
  if (sqlstate == "53300") return Login::ServerFull;
  if (sqlstate == "57P03") return Login::StartingUp;
  // 28P01: a wrong password; 28000: a login the server refuses (no such
  // role, no pg_hba.conf entry)
  if (sqlstate == "28P01" || sqlstate == "28000") return Login::AuthFailed;
  // Without a SQLSTATE there is only the message to go by. An empty state with "Connection
  // refused" in the text gives Refused; with a state present the text is not looked at, so 42501
  // gives Other whatever it says.
  if (sqlstate.empty()) {
    if (text.find("timeout expired") != std::string_view::npos) return Login::Timeout;
    if (text.find("Connection refused") != std::string_view::npos) return Login::Refused;
    // libpq's own verdict when the password file or variable gave none
    if (text.find("no password supplied") != std::string_view::npos) return Login::AuthFailed;
  }
  return Login::Other;
}

// Call it before the thread counts anything. What was counted earlier stays in the drawn shard,
// and a ConnectionState or BudgetWait alive across the call would leave its up there while its
// down goes to `uncounted`.
void LeaveUncounted() { myShard = &uncounted; }

// Assigned without a lock while RequestDone() reads it without one, so this must be finished
// before any thread reports a request.
void SetRouteClassifier(RouteClassifier classify) { classifier() = std::move(classify); }

void SetBuildInfo(std::string_view version, std::string_view libpq, std::string_view keyReuse) {
  Facts& f = facts();
  std::lock_guard lock(f.mu);
  f.buildLabels = label("version", version) + "," + label("libpq", libpq) + "," + label("key_reuse", keyReuse);
  // The start time shown is the moment of this call, not one asked of the system, so call it early
  // in startup.
  f.startSeconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void SetTemplates(bool loaded, std::string_view failure) {
  Facts& f = facts();
  std::lock_guard lock(f.mu);
  f.templatesLoaded = loaded;
  f.templatesFailure = failure;
}

void SetBudgetLimit(std::size_t bytes) {
  Facts& f = facts();
  std::lock_guard lock(f.mu);
  f.budgetLimit = bytes;
}

// The callback runs on the thread that calls Text(), so it must be callable from there at any time
// after this. A second call replaces the first callback. The result is always true.
bool WatchBudgetHeld(std::function<std::size_t()> held) {
  Facts& f = facts();
  std::lock_guard lock(f.mu);
  f.budgetHeld = std::move(held);
  return true;
}

// The second number in statm is the resident size in pages: 2560 pages of 4096 bytes give
// 10'485'760. A result of 0 means it could not be read.
std::size_t ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  if (got != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Unhealthy while the templates are not loaded, or when logins have lately failed and none has
// lately succeeded. The text names the last login in either of the latter cases.
Health CheckHealth() {
  {
    Facts& f = facts();
    std::lock_guard lock(f.mu);
    if (!f.templatesLoaded) return {false, "unhealthy: " + f.templatesFailure + "\n"};
  }
  const std::int64_t now = nowNs();
  const std::int64_t window = std::chrono::duration_cast<std::chrono::nanoseconds>(loginWindow).count();
  const std::int64_t ok = lastOkNs.load(std::memory_order_relaxed);
  const std::int64_t fail = lastFailNs.load(std::memory_order_relaxed);
  const std::int64_t last = lastLoginNs.load(std::memory_order_relaxed);
  std::string login = "no database login yet";
  // The time and outcome are separate relaxed atomics, so the two may briefly belong to different
  // logins. They only feed the text; the verdict below rests on lastOkNs and lastFailNs.
  if (last != 0) {
    char ago[32];
    std::snprintf(ago, sizeof ago, "%.1f", static_cast<double>(now - last) / 1e9);
    login = "last database login " + std::string(loginText[lastOutcome.load(std::memory_order_relaxed)]) + ", " +
            ago + " s ago";
  }
  // Needs a failure inside the window and no success inside it. With a window of 30 s, a failure 5
  // s ago and a success 40 s ago is unhealthy; a success 10 s ago makes it healthy. With no login
  // at all in the window it is healthy too, so an idle server is not reported as failing.
  const bool failing = fail != 0 && now - fail < window && (ok == 0 || now - ok >= window);
  if (failing) return {false, "unhealthy: every database login of the last 30 s failed; " + login + "\n"};
  return {true, "ok: templates loaded; " + login + "\n"};
}

std::string Text() {
  std::string out;
  out.reserve(32 * 1024);

  family(out, "mirovel_http_requests_total", "counter", "Requests answered, by the route that answered and status.");
  {
    std::array<std::array<std::uint64_t, codeCount>, routeText.size()> sums{};
    for (Shard& s : shards)
      for (std::size_t r = 0; r < routeText.size(); ++r)
        for (std::size_t c = 0; c < codeCount; ++c) sums[r][c] += s.requests[r][c].load(std::memory_order_relaxed);
    for (std::size_t r = 0; r < routeText.size(); ++r) {
      for (std::size_t c = 0; c < codeCount; ++c) {
        // Routes and codes never seen are left out, or each scrape would carry 3000 lines. The 200
        // of the three page routes is shown even at 0, so those series exist from the first
        // scrape.
        const bool page200 = r < pageRoutes && c == 200 - firstCode;
        if (sums[r][c] == 0 && !page200) continue;
        sample(out, "mirovel_http_requests_total",
               label("route", routeText[r]) + "," + label("code", std::to_string(c + firstCode)), sums[r][c]);
      }
    }
  }
  counter(out, "mirovel_http_response_bytes_total", "Bytes of replies written, head and body.",
          [](Shard& s) -> Cell& { return s.responseBytes; });
  family(out, "mirovel_page_duration_seconds", "histogram",
         "Time of a page from its request read to the last byte of its reply written.");
  for (std::size_t r = 0; r < pageRoutes; ++r)
    histogramSeries(out, "mirovel_page_duration_seconds", label("route", routeText[r]),
                    [r](Shard& s) -> Histogram& { return s.page[r]; });

  labelled(out, "mirovel_db_logins_total", "Database logins, by how they ended.", "outcome", loginText,
           [](Shard& s) -> auto& { return s.logins; });
  histogram(out, "mirovel_db_login_duration_seconds", "Time of a database login, whatever its outcome.",
            [](Shard& s) -> Histogram& { return s.login; });
  histogram(out, "mirovel_db_roundtrip_duration_seconds", "Time of a round trip of statements to the database.",
            [](Shard& s) -> Histogram& { return s.roundTrip; });
  counter(out, "mirovel_db_login_retries_total", "Logins tried again after the server was full or starting up.",
          [](Shard& s) -> Cell& { return s.loginRetries; });
  labelled(out, "mirovel_db_stalled_total",
           "Pages answered 503 because the database did not answer in time, by what was waited for.", "cause",
           stallText, [](Shard& s) -> auto& { return s.stalled; });

  {
    Facts& f = facts();
    std::function<std::size_t()> held;
    std::size_t limit = 0;
    {
      std::lock_guard lock(f.mu);
      // Copied out so that the callback runs after `mu` is released: it may take locks of its own
      // or be slow without holding up the setters and the health check.
      held = f.budgetHeld;
      limit = f.budgetLimit;
    }
    gauge(out, "mirovel_budget_held_bytes", "Bytes the pages in flight hold in the page budget.",
                held ? held() : 0);
    gauge(out, "mirovel_budget_limit_bytes", "The page budget.", limit);
  }
  gauge(out, "mirovel_budget_waiting_pages", "Pages waiting for room in the page budget.",
              level([](Shard& s) -> Level& { return s.budgetWaiting; }));
  histogram(out, "mirovel_budget_wait_duration_seconds", "Time a page waited for room in the page budget.",
            [](Shard& s) -> Histogram& { return s.budgetWait; });
  counter(out, "mirovel_budget_rejected_total", "Pages answered 503 \"server busy\": no room in the budget in time.",
          [](Shard& s) -> Cell& { return s.budgetRejected; });

  family(out, "mirovel_http_connections", "gauge", "HTTP connections open now, by state.");
  for (std::size_t i = 0; i < stateText.size(); ++i)
    sample(out, "mirovel_http_connections", label("state", stateText[i]),
           level([i](Shard& s) -> Level& { return s.connections[i]; }));
  counter(out, "mirovel_http_connections_accepted_total", "HTTP connections accepted.",
          [](Shard& s) -> Cell& { return s.accepted; });
  counter(out, "mirovel_http_connections_refused_total", "HTTP connections refused by the connection limit.",
          [](Shard& s) -> Cell& { return s.refused; });
  labelled(out, "mirovel_http_limit_hits_total", "Connections closed because a request or reply overran its limit.",
           "phase", phaseText, [](Shard& s) -> auto& { return s.limitHits; });
  labelled(out, "mirovel_http_bad_requests_total", "Requests refused by the server itself (400, 431, 413).", "cause",
           badText, [](Shard& s) -> auto& { return s.badRequests; });
  counter(out, "mirovel_accept_failures_total", "Failed accepts of HTTP connections.",
          [](Shard& s) -> Cell& { return s.acceptFailures; });

  gauge(out, "mirovel_process_resident_memory_bytes", "The process's resident memory.", ResidentBytes());
  counter(out, "mirovel_memory_returned_bytes_total", "Resident bytes given back to the system by trims.",
          [](Shard& s) -> Cell& { return s.returnedBytes; });
  counter(out, "mirovel_memory_trims_total", "Trims run after large pages.",
          [](Shard& s) -> Cell& { return s.trims; });

  counter(out, "mirovel_scram_key_derivations_total", "SCRAM salted passwords derived for logins.",
          [](Shard& s) -> Cell& { return s.keyDerived; });
  counter(out, "mirovel_scram_key_reuses_total", "Logins that reused a derived SCRAM salted password.",
          [](Shard& s) -> Cell& { return s.keyReused; });
  counter(out, "mirovel_template_render_failures_total", "Pages whose render failed (answered 500).",
          [](Shard& s) -> Cell& { return s.renderFailures; });

  {
    Facts& f = facts();
    std::lock_guard lock(f.mu);
    family(out, "mirovel_process_start_time_seconds", "gauge", "When the process started, in seconds since the epoch.");
    sample(out, "mirovel_process_start_time_seconds", "", f.startSeconds);
    family(out, "mirovel_build_info", "gauge", "The build: version, libpq linked static or shared, login key reuse.");
    sample(out, "mirovel_build_info", f.buildLabels, std::uint64_t{1});
  }
  return out;
}

#ifndef WEB_NO_METRICS

void RequestDone(std::string_view path, unsigned status, std::size_t bytes, Clock::time_point start) {
  Shard& s = mine();
  if (&s == &uncounted) return;  // nothing of it is shown: spare the routing
  const RouteClassifier& classify = classifier();
  const auto r = static_cast<std::size_t>(classify ? classify(path, status) : Route::Other);
  if (status >= firstCode && status < firstCode + codeCount)
    s.requests[r][status - firstCode].fetch_add(1, std::memory_order_relaxed);
  s.responseBytes.fetch_add(bytes, std::memory_order_relaxed);
  if (r < pageRoutes) s.page[r].observe(Clock::now() - start);
}

void ConnectionAccepted() { mine().accepted.fetch_add(1, std::memory_order_relaxed); }
void ConnectionRefused() { mine().refused.fetch_add(1, std::memory_order_relaxed); }
void AcceptFailed() { mine().acceptFailures.fetch_add(1, std::memory_order_relaxed); }
void LimitHit(LimitPhase phase) {
  mine().limitHits[static_cast<std::size_t>(phase)].fetch_add(1, std::memory_order_relaxed);
}

void BadRequest(unsigned status) {
  const std::size_t cause = status == 431 ? 1 : status == 413 ? 2 : 0;
  mine().badRequests[cause].fetch_add(1, std::memory_order_relaxed);
}

// One clock reading serves both the duration and the stamps.
void LoginDone(Clock::time_point start, Login outcome) {
  const auto now = Clock::now();
  Shard& s = mine();
  s.logins[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  s.login.observe(now - start);
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  note(outcome == Login::Ok ? lastOkNs : lastFailNs, ns);
  const auto code = static_cast<unsigned char>(outcome);
  // A changed outcome stamps its time at once, past the 10 ms rule of note(), so the health text
  // doesn't pair a new outcome with the time of an older login. A repeated outcome can wait.
  if (lastOutcome.load(std::memory_order_relaxed) != code) {
    lastOutcome.store(code, std::memory_order_relaxed);
    lastLoginNs.store(ns, std::memory_order_relaxed);
  } else {
    note(lastLoginNs, ns);
  }
}

void LoginRetried() { mine().loginRetries.fetch_add(1, std::memory_order_relaxed); }
void RoundTripDone(Clock::time_point start) { mine().roundTrip.observe(Clock::now() - start); }
void DatabaseStalled(bool duringLogin) { mine().stalled[duringLogin ? 1 : 0].fetch_add(1, std::memory_order_relaxed); }
void KeyDerived() { mine().keyDerived.fetch_add(1, std::memory_order_relaxed); }
void KeyReused() { mine().keyReused.fetch_add(1, std::memory_order_relaxed); }
void BudgetRejected() { mine().budgetRejected.fetch_add(1, std::memory_order_relaxed); }
void TemplateRenderFailed() { mine().renderFailures.fetch_add(1, std::memory_order_relaxed); }

// Runs `trim` and credits it with the fall in the resident size. That size is the whole process's,
// so what other threads allocate or free meanwhile is part of the difference. If `trim` throws,
// nothing is counted.
void CountTrim(const std::function<void()>& trim) {
  const std::size_t before = ResidentBytes();
  trim();
  const std::size_t after = ResidentBytes();
  Shard& s = mine();
  s.trims.fetch_add(1, std::memory_order_relaxed);
  // Memory may have grown during the trim; the unsigned difference would then wrap, so only a fall
  // is added.
  if (before > after) s.returnedBytes.fetch_add(before - after, std::memory_order_relaxed);
}

// Counts the connection under its initial state; the destructor takes it out of whatever state it
// is in by then, so an object stands for exactly one open connection while it lives.
ConnectionState::ConnectionState() {
  mine().connections[static_cast<std::size_t>(state_)].fetch_add(1, std::memory_order_relaxed);
}

ConnectionState::~ConnectionState() {
  mine().connections[static_cast<std::size_t>(state_)].fetch_sub(1, std::memory_order_relaxed);
}

void ConnectionState::set(ConnState state) {
  if (state == state_) return;
  Shard& s = mine();
  // Both steps go to one shard, whichever thread runs them. A scrape between them may see the
  // connection in neither state for a moment.
  s.connections[static_cast<std::size_t>(state_)].fetch_sub(1, std::memory_order_relaxed);
  s.connections[static_cast<std::size_t>(state)].fetch_add(1, std::memory_order_relaxed);
  state_ = state;
}

// The object's lifetime is the wait: create it when a page starts waiting and let it go when the
// wait ends, whether or not room was found, as the destructor records the time either way.
BudgetWait::BudgetWait() : start_(Clock::now()) { mine().budgetWaiting.fetch_add(1, std::memory_order_relaxed); }

BudgetWait::~BudgetWait() {
  Shard& s = mine();
  s.budgetWaiting.fetch_sub(1, std::memory_order_relaxed);
  s.budgetWait.observe(Clock::now() - start_);
}

#endif

}  // namespace metrics
