// What counting costs a serving thread: our sharded counters beside
// prometheus-cpp's, each thread counting into the same series as a page's
// request does. Prints figures; asserts nothing.
//
//   build-bench/bench/metrics/counters_bench --benchmark_min_time=1

#include "metrics/metrics.h"

#include <benchmark/benchmark.h>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>

namespace {

// Each paired benchmark runs twice, on one thread and then on this many, so that the second figure
// shows what sharing a series between threads adds to the cost of a count.
constexpr int serving = 15;

// Built on the first call and kept until the program ends. It owns the families registered in it,
// and they own their series, so the references the benchmarks hold stay valid throughout.
prometheus::Registry& registry() {
  static prometheus::Registry r;
  return r;
}

prometheus::Counter& promCounter() {
  // All threads of a run must count into one object. Initialising a local static is guarded by the
  // language, so when 15 threads arrive together one registers the series and the others wait for
  // it, then share the reference.
  static prometheus::Counter& c = prometheus::BuildCounter()
                                      .Name("bench_requests_total")
                                      .Help("x")
                                      .Register(registry())
                                      .Add({{"route", "day"}, {"code", "200"}});
  return c;
}

prometheus::Histogram& promHistogram() {
  // The boundaries are upper limits in seconds and must stay in ascending order. The 15 of them
  // give 16 buckets, the last for everything longer: 0.003 falls in the bucket ending at 0.005,
  // and 20 in the last.
  static prometheus::Histogram& h =
      prometheus::BuildHistogram()
          .Name("bench_page_duration_seconds")
          .Help("x")
          .Register(registry())
          .Add({{"route", "day"}}, prometheus::Histogram::BucketBoundaries{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                                            0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15});
  return h;
}

// One count, as a connection's accept is counted.
void OursCounter(benchmark::State& state) {
  for (auto _ : state) metrics::ConnectionAccepted();
}
BENCHMARK(OursCounter)->Threads(1)->Threads(serving);

void PrometheusCppCounter(benchmark::State& state) {
  // Fetched before the loop, so that neither the registration nor the static's guard check is
  // timed with the increments.
  prometheus::Counter& c = promCounter();
  for (auto _ : state) c.Increment();
}
BENCHMARK(PrometheusCppCounter)->Threads(1)->Threads(serving);

// One timed event, as a round trip is: a clock read, a bucket and the sum.
void OursHistogram(benchmark::State& state) {
  // Taken once for the whole run, so the durations recorded grow as the loop goes on and move
  // through the buckets instead of hitting one.
  const auto start = metrics::Clock::now();
  for (auto _ : state) metrics::RoundTripDone(start);
}
BENCHMARK(OursHistogram)->Threads(1)->Threads(serving);

void PrometheusCppHistogram(benchmark::State& state) {
  prometheus::Histogram& h = promHistogram();
  const auto start = std::chrono::steady_clock::now();
  // The clock is read inside the loop because that read is part of what is being compared. The
  // duration is converted to seconds as a double, the unit of the bucket boundaries.
  for (auto _ : state) h.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(PrometheusCppHistogram)->Threads(1)->Threads(serving);

// A page's whole counting: its request, its time, its login and its round
// trip (what the hooks of one day page do), ours against prometheus-cpp's.
void OursPage(benchmark::State& state) {
  const auto start = metrics::Clock::now();
  for (auto _ : state) {
    // The 46000 here is matched by the bytes counter in PrometheusCppPage; change both together or
    // the two pages no longer do like work.
    metrics::RequestDone("", 200, 46000, start);
    metrics::LoginDone(start, metrics::Login::Ok);
    metrics::RoundTripDone(start);
    metrics::KeyReused();
  }
}
BENCHMARK(OursPage)->Threads(1)->Threads(serving);

void PrometheusCppPage(benchmark::State& state) {
  prometheus::Counter& requests = promCounter();
  prometheus::Histogram& page = promHistogram();
  // This series and the four below are used by this benchmark alone, so they are registered here.
  // They are static for the same reason as in promCounter: every thread must get the same object,
  // registered once.
  static prometheus::Counter& bytes =
      prometheus::BuildCounter().Name("bench_bytes_total").Help("x").Register(registry()).Add({});
  static prometheus::Counter& logins =
      prometheus::BuildCounter().Name("bench_logins_total").Help("x").Register(registry()).Add({{"outcome", "ok"}});
  static prometheus::Counter& reuses =
      prometheus::BuildCounter().Name("bench_reuses_total").Help("x").Register(registry()).Add({});
  static prometheus::Histogram& login = prometheus::BuildHistogram()
                                            .Name("bench_login_seconds")
                                            .Help("x")
                                            .Register(registry())
                                            .Add({}, prometheus::Histogram::BucketBoundaries{0.0005, 0.001, 0.0025,
                                                                                             0.005, 0.01, 0.025, 0.05,
                                                                                             0.1, 0.25, 0.5, 1, 2.5, 5,
                                                                                             10, 15});
  static prometheus::Histogram& trip = prometheus::BuildHistogram()
                                           .Name("bench_roundtrip_seconds")
                                           .Help("x")
                                           .Register(registry())
                                           .Add({}, prometheus::Histogram::BucketBoundaries{0.0005, 0.001, 0.0025,
                                                                                            0.005, 0.01, 0.025, 0.05,
                                                                                            0.1, 0.25, 0.5, 1, 2.5, 5,
                                                                                            10, 15});
  const auto start = std::chrono::steady_clock::now();
  // Reads the clock anew at each call, so one iteration makes three clock reads, one for each
  // histogram, rather than sharing a single reading.
  auto since = [start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  for (auto _ : state) {
    // One page comes to four counter increments and three histogram observations. A count added to
    // OursPage needs its counterpart here.
    requests.Increment();
    bytes.Increment(46000);
    page.Observe(since());
    logins.Increment();
    login.Observe(since());
    trip.Observe(since());
    reuses.Increment();
  }
}
BENCHMARK(PrometheusCppPage)->Threads(1)->Threads(serving);

}  // namespace

namespace {

// A scrape's own work: every shard added up and written out.
void Scrape(benchmark::State& state) {
  // DoNotOptimize makes the returned text count as used, so the compiler cannot drop the work of
  // building it. This one has no thread counts set and runs on a single thread.
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Text());
}
BENCHMARK(Scrape);

}  // namespace
