#include "server/page_budget.h"

#include "model/file.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/metrics.h"  // counters

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace server {
namespace {

namespace asio = boost::asio;

// Marks of small and missing keys: a fixed table, a key's mark in the slot
// its hash picks. 16,384 slots of 8 bytes.
constexpr std::size_t markSlots = 1u << 14;
// A mark is the key's hash with its lowest bit telling which kind of mark;
// no hash is 0, the empty slot.
constexpr std::uint64_t missingBit = 1;

std::string_view kindOf(std::string_view key) { return key.substr(0, key.find(' ')); }

}  // namespace

struct PageBudget::State {
  struct Waiter {
    Waiter(std::string k, const asio::any_io_executor& ex) : key(std::move(k)), timer(ex) {}
    std::string key;
    asio::steady_timer timer;
    bool admitted = false;  // room taken for it: bytes, probe
    std::size_t bytes = 0;
    bool probe = false;
  };
  enum class Known { Unseen, Large, Small, Missing };

  explicit State(std::size_t b) : budget(b), marks(markSlots, 0) {
    std::random_device random;
    seed = (std::uint64_t{random()} << 32) ^ random();
  }

  // A hash an outsider cannot aim at: FNV-1a from a secret start, then
  // mixed (splitmix64's finish); never 0, lowest bit clear.
  std::uint64_t hash(std::string_view key) const {
    std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
    for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return (h & ~missingBit) | 2;
  }

  Known known(std::string_view key, std::size_t& bytes) const {
    if (auto it = large.find(std::string(key)); it != large.end()) {
      bytes = it->second;
      return Known::Large;
    }
    const std::uint64_t h = hash(key);
    const std::uint64_t mark = marks[h % markSlots];
    if ((mark & ~missingBit) != h) return Known::Unseen;
    return mark & missingBit ? Known::Missing : Known::Small;
  }

  // What an unseen or missing key of this kind is charged.
  std::size_t unseenBytes(std::string_view key) const {
    std::size_t bytes = std::max(unknownBytes, budget / 16);
    if (auto it = largestOfKind.find(std::string(kindOf(key))); it != largestOfKind.end() && !it->second.empty()) {
      bytes = std::max(bytes, *it->second.rbegin());
    }
    return std::min(bytes, std::max(budget, unknownBytes));
  }

  std::size_t needOf(std::string_view key, bool& probe) const {
    std::size_t bytes = 0;
    probe = false;
    switch (known(key, bytes)) {
      case Known::Large: return bytes;
      case Known::Small: return unknownBytes;
      case Known::Missing: return unseenBytes(key);
      case Known::Unseen: probe = true; return unseenBytes(key);
    }
    return unseenBytes(key);
  }

  // Takes room for `key` when it fits: true, with the bytes taken and whether
  // the request is the key's probe. Under mu.
  bool take(const std::string& key, std::size_t& bytes, bool& probe) {
    if (probing.contains(key)) return false;
    const std::size_t need = needOf(key, probe);
    const std::size_t limit = need <= unknownBytes ? budget : budget - budget / 8;
    if (held != 0 && held + need > limit) return false;
    if (probe) probing.insert(key);
    held += need;
    bytes = need;
    return true;
  }

  void forgetLarge(const std::string& key) {
    auto it = large.find(key);
    if (it == large.end()) return;
    auto& sizes = largestOfKind[std::string(kindOf(key))];
    sizes.erase(sizes.find(it->second));
    large.erase(it);
  }

  // Remembers what a made page of `key` needed. Under mu.
  void learn(const std::string& key, std::size_t bytes) {
    const std::uint64_t h = hash(key);
    std::uint64_t& mark = marks[h % markSlots];
    if (bytes <= unknownBytes) {
      forgetLarge(key);
      mark = h;
      return;
    }
    if ((mark & ~missingBit) == h) mark = 0;
    forgetLarge(key);
    if (large.size() >= keysKept) {
      // Full: the smallest kept key gives way, unless this one is smaller.
      auto smallest = std::min_element(large.begin(), large.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
      if (smallest->second >= bytes) return;
      forgetLarge(std::string(smallest->first));
    }
    large.emplace(key, bytes);
    largestOfKind[std::string(kindOf(key))].insert(bytes);
  }

  // A key that names nothing: marked, unless a page of it was made before.
  void learnMissing(const std::string& key) {
    if (large.contains(key)) return;
    const std::uint64_t h = hash(key);
    marks[h % markSlots] = h | missingBit;
  }

  // Lets in every waiter that now fits, in order of arrival. Under mu.
  void admit() {
    for (auto it = waiters.begin(); it != waiters.end();) {
      Waiter& w = **it;
      if (!take(w.key, w.bytes, w.probe)) {
        ++it;
        continue;
      }
      w.admitted = true;
      asio::post(w.timer.get_executor(), [keep = *it] { keep->timer.cancel(); });
      it = waiters.erase(it);
    }
  }

  mutable std::mutex mu;
  const std::size_t budget;
  std::uint64_t seed = 0;
  std::size_t held = 0;
  std::unordered_map<std::string, std::size_t> large;           // at most keysKept
  std::map<std::string, std::multiset<std::size_t>> largestOfKind;  // the sizes in `large` by kind
  std::vector<std::uint64_t> marks;                              // markSlots
  std::unordered_set<std::string> probing;                       // keys whose probe is in flight
  std::list<std::shared_ptr<Waiter>> waiters;
};

PageBudget::PageBudget(std::size_t bytes) : bytes_(bytes), state_(std::make_shared<State>(bytes)) {}
PageBudget::~PageBudget() = default;

std::size_t PageBudget::held() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

std::size_t PageBudget::need(std::string_view key) const {
  std::lock_guard lock(state_->mu);
  bool probe = false;
  return state_->needOf(key, probe);
}

asio::awaitable<std::shared_ptr<PageBudget::Room>> PageBudget::wait(std::string key,
                                                                    std::chrono::nanoseconds limit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<State::Waiter> waiter;
  {
    std::lock_guard lock(state_->mu);
    std::size_t bytes = 0;
    bool probe = false;
    if (state_->take(key, bytes, probe)) co_return std::make_shared<Room>(state_, std::move(key), bytes, probe);
    waiter = std::make_shared<State::Waiter>(key, executor);
    state_->waiters.push_back(waiter);
  }
  const metrics::BudgetWait counted;  // counters: waiting, and the wait's time
  waiter->timer.expires_after(limit);
  // Ends at the limit, when admitted (the timer is cancelled), or when the
  // request is cancelled.
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(state_->mu);
  if (waiter->admitted) co_return std::make_shared<Room>(state_, std::move(key), waiter->bytes, waiter->probe);
  state_->waiters.remove(waiter);
  co_return nullptr;
}

PageBudget::Room::Room(std::shared_ptr<State> state, std::string key, std::size_t bytes, bool probe)
    : state_(std::move(state)), key_(std::move(key)), bytes_(bytes), probe_(probe) {}

PageBudget::Room::~Room() {
  std::lock_guard lock(state_->mu);
  state_->held -= bytes_;
  // Ended before it learned anything: the next request of the key probes.
  if (probe_) state_->probing.erase(key_);
  state_->admit();
}

void PageBudget::Room::settle(std::size_t peakBytes) {
  std::lock_guard lock(state_->mu);
  state_->held = state_->held - bytes_ + peakBytes;
  bytes_ = peakBytes;
  state_->learn(key_, peakBytes);
  if (probe_) state_->probing.erase(key_);
  probe_ = false;
  state_->admit();
}

void PageBudget::Room::missing() {
  std::lock_guard lock(state_->mu);
  state_->learnMissing(key_);
  if (probe_) state_->probing.erase(key_);
  probe_ = false;
  state_->admit();
}

void PageBudget::Room::shrink(std::size_t bytes) {
  if (bytes >= bytes_) return;
  std::lock_guard lock(state_->mu);
  state_->held -= bytes_ - bytes;
  bytes_ = bytes;
  state_->admit();
}

std::size_t MemAvailableOf(std::string_view meminfo) {
  constexpr std::string_view name = "MemAvailable:";
  std::size_t at = meminfo.find(name);
  if (at == std::string_view::npos || (at != 0 && meminfo[at - 1] != '\n')) return 0;
  std::string_view rest = meminfo.substr(at + name.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  std::size_t kib = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  if (ec != std::errc{} || !std::string_view(end, rest.data() + rest.size()).starts_with(" kB")) return 0;
  return kib << 10;
}

std::size_t GroupBytesOf(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::size_t bytes = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return bytes;
}

namespace {

std::string fileText(const std::string& path) {
  const auto file = model::FileDescriptor::OpenForReading(path);
  if (!file.IsOpen()) return {};
  auto text = file.ReadAll();
  return text ? std::move(*text) : std::string();
}

// The process's own control group (cgroup v2: the one "0::" line).
std::string groupDirectory() {
  const std::string self = fileText("/proc/self/cgroup");
  const std::size_t at = self.find("0::");
  if (at == std::string::npos || (at != 0 && self[at - 1] != '\n')) return {};
  std::string path = self.substr(at + 3, self.find('\n', at) - at - 3);
  return "/sys/fs/cgroup" + path;
}

}  // namespace

MemoryReading ReadMemory() {
  MemoryReading reading;
  reading.available = MemAvailableOf(fileText("/proc/meminfo"));
  // The limit that leaves least, on the way up the group tree, binds.
  const std::string root = "/sys/fs/cgroup";
  for (std::string dir = groupDirectory(); dir.size() > root.size(); dir.resize(dir.rfind('/'))) {
    const std::size_t limit = GroupBytesOf(fileText(dir + "/memory.max"));
    if (limit == 0) continue;
    const std::size_t usage = GroupBytesOf(fileText(dir + "/memory.current"));
    const auto left = [](std::size_t l, std::size_t u) { return l - std::min(l, u); };
    if (reading.groupLimit == 0 || left(limit, usage) < left(reading.groupLimit, reading.groupUsage)) {
      reading.groupLimit = limit;
      reading.groupUsage = usage;
    }
  }
  return reading;
}

std::size_t PageBudgetFor(const MemoryReading& memory) {
  std::size_t room = memory.available;
  if (memory.groupLimit != 0) {
    const std::size_t left = memory.groupLimit - std::min(memory.groupLimit, memory.groupUsage);
    room = room == 0 ? left : std::min(room, left);
  }
  return std::clamp<std::size_t>(room / 4, std::size_t{64} << 20, std::size_t{16} << 30);
}

}  // namespace server
