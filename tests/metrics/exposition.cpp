/*
 * Reads a scrape line by line: HELP and TYPE lines fill the type map, and a sample line becomes a
 * name, a label map and a number that is checked against the types declared above it. The order of
 * lines therefore matters, and the reader tracks which families have ended to notice one that
 * comes back. The first fault stops the reading and is returned with its line number, beside
 * whatever series were stored before it. Histogram rules need whole series, so they are checked
 * after the last line and their errors carry no line number.
 */
#include "exposition.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

namespace exposition {
namespace {

bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// nameChar lets a colon through, so the label flag has to refuse it again at both places: "a:b"
// passes as a metric name and fails as a label name.
bool validName(std::string_view n, bool label) {
  if (n.empty() || !nameStart(n[0]) || (label && n[0] == ':')) return false;
  for (char c : n)
    if (!nameChar(c) || (label && c == ':')) return false;
  return true;
}

bool parseValue(std::string_view t, double& v) {
  if (t == "+Inf") return v = INFINITY, true;
  if (t == "-Inf") return v = -INFINITY, true;
  if (t == "NaN") return v = NAN, true;
  // The end pointer must reach the end of the text, or "1x" would pass as 1. Empty text and
  // out-of-range numbers come back as an error code.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc{} && end == t.data() + t.size();
}

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// The map iterates in name order, so a{y="2",x="1"} and a{x="1",y="2"} give the same key and count
// as one series. Label values go in decoded, as parseSample left them.
std::string key(const std::string& name, const std::map<std::string, std::string>& labels) {
  std::string k = name;
  if (labels.empty()) return k;
  k += "{";
  bool first = true;
  for (const auto& [n, v] : labels) {
    if (!first) k += ",";
    first = false;
    k += n + "=\"" + v + "\"";
  }
  return k + "}";
}

// name{labels} value
std::string parseSample(std::string_view line, Sample& s) {
  std::size_t i = 0;
  while (i < line.size() && nameChar(line[i])) ++i;
  s.name = std::string(line.substr(0, i));
  if (!validName(s.name, false)) return "bad metric name";
  if (i < line.size() && line[i] == '{') {
    ++i;
    for (;;) {
      // Tested before a name is read, so that an empty list "{}" and a comma before the closing
      // brace are both accepted.
      if (i < line.size() && line[i] == '}') break;
      std::size_t start = i;
      while (i < line.size() && nameChar(line[i])) ++i;
      std::string lname(line.substr(start, i - start));
      if (!validName(lname, true)) return "bad label name";
      if (i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') return "label without =\"";
      i += 2;
      std::string value;
      // Only an unescaped quote ends the value, so commas, braces and spaces inside the quotes
      // belong to it.
      for (;;) {
        if (i >= line.size()) return "unterminated label value";
        char c = line[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i >= line.size()) return "dangling escape";
          char e = line[i++];
          if (e == 'n') value += '\n';
          else if (e == '\\' || e == '"') value += e;
          else return "bad escape in label value";
        } else {
          value += c;
        }
      }
      if (!s.labels.emplace(lname, value).second) return "label twice: " + lname;
      if (i < line.size() && line[i] == ',') {
        ++i;
        continue;
      }
      if (i < line.size() && line[i] == '}') break;
      return "bad label list";
    }
    // Both ways out of the loop leave i on the closing brace.
    ++i;  // '}'
  }
  if (i >= line.size() || line[i] != ' ') return "no space before the value";
  std::string_view rest = line.substr(i + 1);
  const std::size_t space = rest.find(' ');
  // Without a second space the count is npos and substr takes all of the rest. A timestamp is
  // checked but not kept.
  std::string_view value = rest.substr(0, space);
  if (space != std::string_view::npos) {
    // an optional timestamp: an integer
    std::string_view ts = rest.substr(space + 1);
    long long t = 0;
    auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), t);
    if (ec != std::errc{} || end != ts.data() + ts.size()) return "bad timestamp";
  }
  if (!parseValue(value, s.value)) return "bad value '" + std::string(value) + "'";
  return "";
}

// The family a sample belongs to, given the declared types.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // A declared name wins over its suffix: a counter declared as "x_count" is its own family even
  // if a histogram "x" exists. An empty result means that no declared family fits.
  if (types.count(name)) return name;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      std::string base = name.substr(0, name.size() - suffix.size());
      auto it = types.find(base);
      if (it != types.end() && (it->second == "histogram" || it->second == "summary")) return base;
    }
  }
  return "";
}

std::string checkHistograms(const std::vector<Sample>& samples, const std::map<std::string, std::string>& types) {
  struct Series {
    std::vector<std::pair<double, double>> buckets;  // le, count
    // NaN marks a part not seen yet, which the check after the grouping reports as missing.
    double sum = NAN, count = NAN;
  };
  std::map<std::string, Series> all;  // family + labels without le
  for (const Sample& s : samples) {
    const std::string fam = familyOf(s.name, types);
    if (types.at(fam) != "histogram") continue;
    auto labels = s.labels;
    if (s.name == fam + "_bucket") {
      auto le = labels.find("le");
      if (le == labels.end()) return s.name + ": bucket without le";
      double bound = 0;
      if (!parseValue(le->second, bound)) return s.name + ": bad le";
      labels.erase(le);
      // With le removed, h_bucket{le="1",route="a"} and h_sum{route="a"} meet under h{route="a"}.
      // Buckets keep the order of the text, which the checks below depend on.
      all[key(fam, labels)].buckets.emplace_back(bound, s.value);
    } else if (s.name == fam + "_sum") {
      all[key(fam, labels)].sum = s.value;
    } else if (s.name == fam + "_count") {
      all[key(fam, labels)].count = s.value;
    } else {
      return s.name + ": not a histogram series";
    }
  }
  for (const auto& [k, h] : all) {
    if (h.buckets.empty() || std::isnan(h.sum) || std::isnan(h.count)) return k + ": buckets, _sum or _count missing";
    if (!std::isinf(h.buckets.back().first)) return k + ": no +Inf bucket last";
    for (std::size_t i = 1; i < h.buckets.size(); ++i) {
      // The negated comparison refuses equal bounds and NaN as well as falling ones. Equal counts
      // in the next check are fine, since a bucket may add nothing.
      if (!(h.buckets[i].first > h.buckets[i - 1].first)) return k + ": le not ascending";
      if (h.buckets[i].second < h.buckets[i - 1].second) return k + ": buckets not cumulative";
    }
    if (h.buckets.back().second != h.count) return k + ": _count differs from the +Inf bucket";
  }
  return "";
}

}  // namespace

Scrape Parse(std::string_view text) {
  Scrape out;
  std::map<std::string, int> helps;
  std::set<std::string> finished;  // families whose samples have ended
  std::string current;             // family of the last sample
  std::vector<Sample> samples;
  std::size_t lineNo = 0;
  auto fail = [&](const std::string& why) {
    out.error = "line " + std::to_string(lineNo) + ": " + why;
    return out;
  };
  // The loop below counts on finding a line feed each time: without one, end + 1 would wrap from
  // npos to 0 and the text would not shrink.
  if (!text.empty() && !text.ends_with('\n')) return fail("text does not end in a line feed");
  while (!text.empty()) {
    ++lineNo;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.empty()) continue;
    if (line.starts_with("#")) {
      if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
        std::string_view rest = line.substr(7);
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos) return fail("HELP or TYPE without text");
        std::string name(rest.substr(0, space));
        if (!validName(name, false)) return fail("bad family name");
        // Declaring another family ends the current one, even before a sample of the new family
        // appears.
        if (!current.empty() && current != name) finished.insert(current);
        if (finished.count(name)) return fail(name + ": declared after its samples ended");
        if (line.starts_with("# HELP ")) {
          if (helps[name]++) return fail(name + ": HELP twice");
        } else {
          std::string type(rest.substr(space + 1));
          if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped")
            return fail("unknown type " + type);
          if (out.types.count(name)) return fail(name + ": TYPE twice");
          // Asks whether an earlier sample would have belonged to this family. After a gauge
          // "h_sum" with a sample, declaring "h" as a histogram is refused, because that sample
          // would now be claimed by "h".
          for (const Sample& s : samples)
            if (familyOf(s.name, {{name, type}}) == name) return fail(name + ": TYPE after its samples");
          out.types[name] = type;
        }
      }
      continue;
    }
    Sample s;
    const std::string why = parseSample(line, s);
    if (!why.empty()) return fail(why);
    const std::string fam = familyOf(s.name, out.types);
    if (fam.empty()) return fail(s.name + ": sample without a TYPE line");
    if (fam != current) {
      if (!current.empty()) finished.insert(current);
      if (finished.count(fam)) return fail(fam + ": samples not together");
      current = fam;
    }
    if (out.types[fam] == "counter" && !fam.ends_with("_total")) return fail(fam + ": counter not ending in _total");
    const std::string k = key(s.name, s.labels);
    if (!out.series.emplace(k, s.value).second) return fail(k + ": series twice");
    // Moved last, because the key and the error messages above still read s.
    samples.push_back(std::move(s));
  }
  if (std::string why = checkHistograms(samples, out.types); !why.empty()) out.error = why;
  return out;
}

}  // namespace exposition
