#include "server/page_budget.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/metrics.h"  // counters

#include <unistd.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

namespace server {
namespace {

namespace asio = boost::asio;

// Keys remembered at most; beyond, those not in flight are forgotten.
constexpr std::size_t keysKept = 4096;

}  // namespace

struct PageBudget::State {
  struct Key {
    std::size_t bytes = 0;  // what the key needed last time
    bool learned = false;
    bool probing = false;   // its first request is in flight
  };
  struct Waiter {
    Waiter(std::string k, const asio::any_io_executor& ex) : key(std::move(k)), timer(ex) {}
    std::string key;
    asio::steady_timer timer;
    bool admitted = false;  // room taken for it: bytes, probe
    std::size_t bytes = 0;
    bool probe = false;
  };

  explicit State(std::size_t b) : budget(b) {}

  // Takes room for `key` when it fits: true, with the bytes taken and whether
  // the request is the key's probe. Under mu.
  bool take(const std::string& key, std::size_t& bytes, bool& probe) {
    auto it = keys.find(key);
    if (it != keys.end() && !it->second.learned && it->second.probing) return false;
    const bool unseen = it == keys.end() || !it->second.learned;
    const std::size_t need = unseen ? unknownBytes : it->second.bytes;
    const std::size_t limit = need <= unknownBytes ? budget : budget - budget / 8;
    if (held != 0 && held + need > limit) return false;
    if (unseen) {
      if (it == keys.end()) {
        if (keys.size() >= keysKept) forget();
        it = keys.emplace(key, Key{}).first;
      }
      it->second.probing = true;
    }
    held += need;
    bytes = need;
    probe = unseen;
    return true;
  }

  void forget() {
    std::erase_if(keys, [](const auto& kv) { return !kv.second.probing; });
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

  std::mutex mu;
  const std::size_t budget;
  std::size_t held = 0;
  std::unordered_map<std::string, Key> keys;
  std::list<std::shared_ptr<Waiter>> waiters;
};

PageBudget::PageBudget(std::size_t bytes) : bytes_(bytes), state_(std::make_shared<State>(bytes)) {}
PageBudget::~PageBudget() = default;

std::size_t PageBudget::held() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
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
  if (probe_) {
    // Ended before it learned anything: the next request of the key probes.
    auto it = state_->keys.find(key_);
    if (it != state_->keys.end()) it->second.probing = false;
  }
  state_->admit();
}

void PageBudget::Room::settle(std::size_t peakBytes) {
  std::lock_guard lock(state_->mu);
  state_->held = state_->held - bytes_ + peakBytes;
  bytes_ = peakBytes;
  if (state_->keys.size() >= keysKept && !state_->keys.contains(key_)) state_->forget();
  state_->keys[key_] = State::Key{peakBytes, true, false};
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

std::size_t PageBudgetFor(std::size_t memoryBytes) {
  return std::clamp<std::size_t>(memoryBytes / 16, std::size_t{64} << 20, std::size_t{4} << 30);
}

std::size_t PageBudgetBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const std::size_t memory = pages > 0 && pageSize > 0 ? std::size_t(pages) * std::size_t(pageSize) : 0;
  return PageBudgetFor(memory);
}

}  // namespace server
