#pragma once
// A strict reader of the Prometheus text exposition format (0.0.4), for the
// counters' tests: it refuses what a scraper would refuse or misread.
//
// Checked: every line is a comment, a HELP or TYPE line, or a sample; a
// family's HELP and TYPE come once each, before its samples, which stand
// together; metric and label names are well formed, label values quoted
// with only \\, \" and \n escaped, no label twice; values are numbers; no
// series twice; counters end in _total; a histogram has, per label set,
// buckets with ascending "le" ending in "+Inf", cumulative counts, and
// _sum and _count, with _count equal to the +Inf bucket.

#include <map>
#include <string>
#include <string_view>

namespace exposition {

struct Scrape {
  // "name{a=\"x\",b=\"y\"}" (labels sorted by name, as printed) -> value
  std::map<std::string, double> series;
  std::map<std::string, std::string> types;  // family -> type
  std::string error;                          // empty when the text is valid

  // The value of one series, or -1 when absent.
  double value(const std::string& key) const {
    auto it = series.find(key);
    return it == series.end() ? -1 : it->second;
  }
};

Scrape Parse(std::string_view text);

}  // namespace exposition
