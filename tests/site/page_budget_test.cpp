// The budget of pages in flight: who gets room, who waits, who gives up.
#include "server/page_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server::PageBudget;

constexpr std::size_t MiB = 1u << 20;

// One request's wait for room: done once the wait ended, with its room or none.
struct Asked {
  // Stays false while the wait is pending, so a null room can be told apart: with done it means
  // that the wait gave up, without done that it still goes on.
  bool done = false;
  // Holding this keeps the bytes charged to the budget. The tests end a request by resetting it,
  // which gives the room back and may let waiters in.
  std::shared_ptr<PageBudget::Room> room;
};

// Starts a wait but runs none of it: the coroutine goes ahead only when the test runs io, usually
// through settle(). The budget is captured by reference, so it has to outlive the wait; the key is
// captured by value because the caller's string is gone by then.
std::shared_ptr<Asked> ask(asio::io_context& io, PageBudget& budget, std::string key,
                           std::chrono::milliseconds limit = 10s, asio::cancellation_signal* cancel = nullptr) {
  // Shared by the caller and the coroutine, so the result has a place to go whichever of them
  // finishes first.
  auto asked = std::make_shared<Asked>();
  auto run = [&budget, key, limit, asked]() -> asio::awaitable<void> {
    asked->room = co_await budget.wait(key, limit);
    asked->done = true;
  };
  // The slot has to be bound to the completion token for a later emit() to reach the coroutine; a
  // plain detached spawn would never hear the signal.
  if (cancel) asio::co_spawn(io, run, asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  else asio::co_spawn(io, run, asio::detached);
  return asked;
}

// Runs what is ready now (admissions are posted to the waiter's executor).
void settle(asio::io_context& io) {
  // An io_context that ran out of work counts as stopped, and poll() would return at once without
  // this restart.
  io.restart();
  // poll() does not block: it runs handlers until none is ready, those posted meanwhile included,
  // and leaves timers that are not yet due. A wait with a limit of 10 s is therefore still pending
  // afterwards.
  io.poll();
}

TEST(PageBudget, WaitersGetRoomAsItFreesAndSmallPagesPassLargeOnes) {
  asio::io_context io;
  PageBudget budget(10 * MiB);

  auto a = ask(io, budget, "big");
  settle(io);
  ASSERT_TRUE(a->done && a->room);
  EXPECT_EQ(a->room->bytes(), PageBudget::unknownBytes);  // not seen before
  // Besides changing what this room holds, settle() teaches the budget what the key needs: from
  // here on "big" is charged 6 MiB.
  a->room->settle(6 * MiB);
  EXPECT_EQ(budget.held(), 6 * MiB);

  auto b = ask(io, budget, "big");  // needs 6 MiB: 12 do not fit
  auto c = ask(io, budget, "small");
  settle(io);
  EXPECT_FALSE(b->done);
  ASSERT_TRUE(c->done && c->room) << "a page that fits does not wait behind one that does not";
  EXPECT_EQ(budget.held(), 6 * MiB + PageBudget::unknownBytes);

  a->room->shrink(1 * MiB);  // the rows went; the page stays
  settle(io);
  ASSERT_TRUE(b->done && b->room);
  // The charge is what settle() taught, 6 MiB; the shrink to 1 MiB lowered only what the first
  // room holds.
  EXPECT_EQ(b->room->bytes(), 6 * MiB);
  // 1 MiB left of the first page, 1 MiB for the small one and 6 MiB for the second big one.
  EXPECT_EQ(budget.held(), 8 * MiB);

  // Another 6 MiB on top of 8 cannot fit in 10, so only the time limit can end this wait.
  auto d = ask(io, budget, "big", 30ms);
  io.restart();
  // The helper's poll() would not wait for the 30 ms timer; run_for does, and it returns early
  // once no work is left.
  io.run_for(300ms);
  EXPECT_TRUE(d->done);
  EXPECT_FALSE(d->room) << "no room within the limit";
  EXPECT_EQ(budget.held(), 8 * MiB);

  a.reset();
  b.reset();
  c.reset();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(PageBudget, APageNotSeenYetGoesAloneUntilItShowsWhatItNeeds) {
  asio::io_context io;
  PageBudget budget(100 * MiB);

  // An unseen page is charged 6.25 MiB here, so all three would fit in 100 MiB. What holds the
  // second one back is that it shares its key with a probe still under way.
  auto first = ask(io, budget, "day 2024-01-07");
  auto second = ask(io, budget, "day 2024-01-07");
  auto other = ask(io, budget, "day 2024-01-08");
  settle(io);
  ASSERT_TRUE(first->done && first->room);
  EXPECT_FALSE(second->done) << "room enough, but the page's size is not known yet";
  EXPECT_TRUE(other->done && other->room) << "another page probes on its own";

  first->room->settle(30 * MiB);
  settle(io);
  ASSERT_TRUE(second->done && second->room);
  EXPECT_EQ(second->room->bytes(), 30 * MiB);

  // A probe that ends without learning (a database error) hands the probe on.
  auto probe = ask(io, budget, "article 7");
  auto next = ask(io, budget, "article 7");
  settle(io);
  ASSERT_TRUE(probe->done && probe->room);
  EXPECT_FALSE(next->done);
  // The room goes without settle(), so nothing was learned. The next waiter for the key becomes
  // the probe and is charged as for an unseen page.
  probe->room.reset();
  settle(io);
  ASSERT_TRUE(next->done && next->room);
  EXPECT_EQ(next->room->bytes(), 100 * MiB / 16) << "an unseen page: a sixteenth of the budget";
}

TEST(PageBudget, LargePagesLeaveAnEighthForSmallOnes) {
  asio::io_context io;
  PageBudget budget(16 * MiB);
  auto learn = ask(io, budget, "big");
  settle(io);
  learn->room->settle(6 * MiB);

  auto second = ask(io, budget, "big");  // 12 MiB: within seven eighths (14)
  auto third = ask(io, budget, "big");   // 18 MiB: beyond them
  settle(io);
  EXPECT_TRUE(second->done && second->room);
  EXPECT_FALSE(third->done);
  std::shared_ptr<Asked> small[4];
  // Each has its own key, so none waits for another's probe. Each is charged 1 MiB, a sixteenth of
  // 16 MiB, and the four fill what the 12 MiB of large pages leave.
  for (int i = 0; i < 4; ++i) small[i] = ask(io, budget, "small " + std::to_string(i));
  settle(io);
  for (const auto& s : small) EXPECT_TRUE(s->done && s->room) << "the last eighth is for pages of 1 MiB or less";
  EXPECT_EQ(budget.held(), 16 * MiB);
  learn->room.reset();
  settle(io);
  EXPECT_FALSE(third->done) << "16 MiB with the small ones: still beyond seven eighths";
  // Only the four small pages remain: 4 + 6 = 10 MiB, within the 14 open to large ones.
  second->room.reset();
  settle(io);
  EXPECT_TRUE(third->done && third->room);
}

TEST(PageBudget, APageLargerThanTheBudgetIsMadeAlone) {
  asio::io_context io;
  PageBudget budget(10 * MiB);
  auto learn = ask(io, budget, "huge");
  settle(io);
  // settle() does not wait or refuse, even when a page already let in turns out larger than the
  // whole budget.
  learn->room->settle(40 * MiB);
  learn->room.reset();

  // With 40 MiB known and a budget of 10, no amount of freed room would be enough; such a page is
  // let in only when nothing else is held.
  auto a = ask(io, budget, "huge");
  auto b = ask(io, budget, "huge");
  settle(io);
  ASSERT_TRUE(a->done && a->room);
  EXPECT_FALSE(b->done);
  a->room.reset();
  settle(io);
  EXPECT_TRUE(b->done && b->room);
}

TEST(PageBudget, ACancelledWaitLeavesTheQueueAndHoldsNothing) {
  asio::io_context io;
  PageBudget budget(10 * MiB);
  auto full = ask(io, budget, "full");
  settle(io);
  full->room->settle(10 * MiB);

  asio::cancellation_signal cancel;
  auto waiting = ask(io, budget, "x", 10s, &cancel);
  // Lets the coroutine reach the queue first, so that the signal ends a wait in progress and not
  // one that has yet to start.
  settle(io);
  EXPECT_FALSE(waiting->done);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  // A cancelled wait returns without room instead of throwing: an exception would have skipped the
  // line that sets done.
  EXPECT_TRUE(waiting->done);
  EXPECT_FALSE(waiting->room);
  // If the cancelled wait were still queued, this would admit it and its charge would show in
  // held() below.
  full->room.reset();
  settle(io);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(PageBudget, RoomFreedOnAnotherThreadWakesTheWaiter) {
  asio::io_context io;
  PageBudget budget(10 * MiB);
  auto full = ask(io, budget, "full");
  settle(io);
  full->room->settle(10 * MiB);
  auto waiting = ask(io, budget, "x");
  settle(io);
  ASSERT_FALSE(waiting->done);

  std::thread freer([&full] {
    std::this_thread::sleep_for(20ms);
    full->room.reset();
  });
  io.restart();
  // The loop is bounded by 5 s, less than the wait's own limit of 10 s, so a lost wake-up fails
  // the test and is not mistaken for a timeout.
  const auto start = std::chrono::steady_clock::now();
  while (!waiting->done && std::chrono::steady_clock::now() - start < 5s) io.run_one_for(100ms);
  freer.join();
  EXPECT_TRUE(waiting->done && waiting->room);
}

// Learns `bytes` for `key` through one request of it.
void learn(asio::io_context& io, PageBudget& budget, const std::string& key, std::size_t bytes) {
  // The room is given back when this function returns, while the learned size stays. The key has
  // to be admitted at once, so call it when enough of the budget is free.
  auto first = ask(io, budget, key);
  settle(io);
  ASSERT_TRUE(first->done && first->room) << key;
  first->room->settle(bytes);
}

TEST(PageBudget, AdmissionAtTheEdges) {
  constexpr std::size_t budgetBytes = 16 * MiB;
  // 16 - 2 = 14 MiB, the most that may be held after a page above the small size is let in.
  constexpr std::size_t sevenEighths = budgetBytes - budgetBytes / 8;
  const struct {
    const char* name;
    std::size_t held;  // by another page
    // Needs below unknownBytes are charged as unknownBytes: with 15 MiB held a need of 1000 bytes
    // gets in, and with one byte more held it does not, though 1000 bytes would still fit.
    std::size_t need;  // what the asking page is known to need
    bool admitted;
  } cases[] = {
      {"a small page up to the whole budget", budgetBytes - PageBudget::unknownBytes, 1000, true},
      {"a small page a byte beyond it", budgetBytes - PageBudget::unknownBytes + 1, 1000, false},
      {"a page of exactly the small size is small", budgetBytes - PageBudget::unknownBytes,
       PageBudget::unknownBytes, true},
      {"just above it: up to seven eighths", sevenEighths - PageBudget::unknownBytes - 1,
       PageBudget::unknownBytes + 1, true},
      {"just above it: a byte beyond seven eighths", sevenEighths - PageBudget::unknownBytes,
       PageBudget::unknownBytes + 1, false},
      {"a large page: held and need exactly at seven eighths", 6 * MiB, sevenEighths - 6 * MiB, true},
      {"a large page: a byte beyond", 6 * MiB + 1, sevenEighths - 6 * MiB, false},
      {"a page larger than the budget, nothing held", 0, 40 * MiB, true},
      {"a page larger than the budget, a byte held", 1, 40 * MiB, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    PageBudget budget(budgetBytes);
    // Done while the budget is empty, so that even the 40 MiB need can be learned; the later
    // request then has a known size and does not probe.
    learn(io, budget, "day asking", c.need);
    std::shared_ptr<Asked> holder;
    if (c.held != 0) {
      holder = ask(io, budget, "day holder");
      settle(io);
      ASSERT_TRUE(holder->room) << c.name;
      holder->room->settle(c.held);
    }
    // Checks the setup: only the holder's bytes may count, nothing left over from learning.
    ASSERT_EQ(c.held, budget.held()) << c.name;
    auto asking = ask(io, budget, "day asking");
    settle(io);
    EXPECT_EQ(c.admitted, asking->done && asking->room != nullptr) << c.name;
    if (holder) holder->room.reset();
    settle(io);
    EXPECT_TRUE(asking->done && asking->room) << c.name << ": let in once the other page goes";
    asking->room.reset();
    EXPECT_EQ(0u, budget.held()) << c.name;
  }
}

// Many different pages not seen yet, all asked for at once, each in truth
// `pageBytes` (its rows, as they arrive): what the admitted ones really hold
// stays within the budget, however many there are.
TEST(PageBudget, UnseenPagesAtOnceStayWithinTheBudget) {
  const struct {
    std::size_t budget, pageBytes;
  } cases[] = {
      {1536 * MiB, 58 * MiB},  // 50 days of 20,000 articles beside a machine's budget
      {64 * MiB, 4 * MiB},     // the smallest budget, pages of a sixteenth of it
      {256 * MiB, 1 * MiB},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    PageBudget budget(c.budget);
    std::vector<std::shared_ptr<Asked>> pages;
    // In the first case an unseen page is charged 1536 / 16 = 96 MiB, so 14 of them fill the seven
    // eighths (1344 MiB) and the others wait, although each really needs only 58.
    for (int i = 0; i < 50; ++i) pages.push_back(ask(io, budget, "day 2024-01-" + std::to_string(i)));
    std::size_t most = 0;
    std::size_t served = 0;
    for (std::size_t next = 0; served < pages.size();) {
      settle(io);
      std::size_t inFlight = 0;
      for (auto& p : pages) {
        if (!p->room) continue;
        // The rows show what the page needs as soon as they are read.
        if (p->room->bytes() != c.pageBytes) p->room->settle(c.pageBytes);
        // Adds up the true sizes and not budget.held(), so the check does not rest on the budget's
        // own accounts.
        inFlight += c.pageBytes;
      }
      most = std::max(most, inFlight);
      // The oldest page in flight ends.
      while (next < pages.size() && !pages[next]->room) ++next;
      // next only moves forward, so pages charged alike have to be let in in the order they were
      // asked for. A stall, or a page passed over, ends here instead of looping for good.
      ASSERT_LT(next, pages.size()) << "nothing in flight, " << served << " served";
      pages[next]->room.reset();
      ++served;
    }
    EXPECT_LE(most, c.budget) << c.budget / MiB << " MiB budget, pages of " << c.pageBytes / MiB << " MiB";
    EXPECT_EQ(0u, budget.held());
  }
}

// What a key is charged after what its requests showed.
TEST(PageBudget, WhatIsLearnedCannotBeLoweredOrFlushed) {
  asio::io_context io;
  PageBudget budget(1024 * MiB);
  // need() tells what a key would be charged now, without asking for room.
  const std::size_t unseen = budget.need("article 1");
  EXPECT_EQ(64 * MiB, unseen) << "an unseen page: a sixteenth of the budget";

  learn(io, budget, "article 50", 50 * MiB);
  EXPECT_EQ(64 * MiB, budget.need("article 2")) << "still a sixteenth: more than the largest article";
  learn(io, budget, "article 51", 200 * MiB);
  EXPECT_EQ(200 * MiB, budget.need("article 3")) << "an unseen article: as much as the largest one";
  EXPECT_EQ(64 * MiB, budget.need("day 2024-01-07")) << "other kinds keep their own largest";

  // A missing article teaches nothing: stored later, it is not let in as small.
  {
    auto probe = ask(io, budget, "article 52");
    settle(io);
    ASSERT_TRUE(probe->room);
    probe->room->missing();
    // Asked while the probe still holds its room: missing() ends the probing for this key without
    // recording a size.
    auto again = ask(io, budget, "article 52");
    settle(io);
    EXPECT_TRUE(again->done && again->room) << "a missing page's repeats do not wait for one another";
  }
  EXPECT_EQ(200 * MiB, budget.need("article 52"));
  // Nor does a missing reply for an article whose page was made.
  {
    auto gone = ask(io, budget, "article 50");
    settle(io);
    ASSERT_TRUE(gone->room);
    gone->room->missing();
  }
  EXPECT_EQ(50 * MiB, budget.need("article 50"));

  // Many more small pages than are kept: the large ones stay.
  for (int i = 0; i < 3 * static_cast<int>(PageBudget::keysKept); ++i) {
    learn(io, budget, "day 1900-01-" + std::to_string(i), 1000);
  }
  // If its entry had been dropped, it would be charged like an unseen article, 200 MiB; exactly 50
  // shows that it was kept.
  EXPECT_EQ(50 * MiB, budget.need("article 50"));
  EXPECT_EQ(200 * MiB, budget.need("article 51"));
  EXPECT_EQ(PageBudget::unknownBytes, budget.need("day 1900-01-" + std::to_string(3 * PageBudget::keysKept - 1)))
      << "the latest small page is known small";
  // More large pages than are kept: the smallest give way, the largest stay.
  for (std::size_t i = 0; i < PageBudget::keysKept; ++i) learn(io, budget, "day 2000-" + std::to_string(i), 2 * MiB);
  EXPECT_EQ(200 * MiB, budget.need("article 51"));
  EXPECT_EQ(50 * MiB, budget.need("article 50"));
  EXPECT_EQ(0u, budget.held());
}

TEST(PageBudget, SizedFromTheMemoryLeftToThePages) {
  constexpr std::size_t GiB = std::size_t{1} << 30;
  const struct {
    const char* name;
    // Free memory, the group's limit and the group's use, in that order; a limit of 0 stands for
    // none.
    server::MemoryReading memory;
    // A quarter of the smaller of free memory and what the group's limit leaves, kept between 64
    // MiB and 16 GiB. For 20 GiB free and a limit of 4 GiB with 1 used: 3 GiB / 4 = 768 MiB.
    std::size_t budget;
  } cases[] = {
      {"nothing known", {}, 64 * MiB},
      {"little free", {512 * MiB, 0, 0}, 128 * MiB},
      {"a quarter of what is free", {20 * GiB, 0, 0}, 5 * GiB},
      {"the group's limit leaves less", {20 * GiB, 4 * GiB, 1 * GiB}, 768 * MiB},
      {"the group's limit leaves more", {2 * GiB, 64 * GiB, 1 * GiB}, 512 * MiB},
      {"a group over its limit", {2 * GiB, 1 * GiB, 2 * GiB}, 64 * MiB},
      {"at most 16 GiB", {512 * GiB, 0, 0}, 16 * GiB},
  };
  for (const auto& c : cases) EXPECT_EQ(c.budget, server::PageBudgetFor(c.memory)) << c.name;

  const struct {
    std::string_view text;
    // 0 when the text has no usable MemAvailable line; the name must match from the start of the
    // line, and the kB figure is turned into bytes.
    std::size_t bytes;
  } meminfo[] = {
      {"MemTotal:       24000000 kB\nMemFree:  100 kB\nMemAvailable:   16000000 kB\n", std::size_t{16000000} << 10},
      {"MemAvailable: 1 kB\n", 1024},
      {"MemTotal: 5 kB\n", 0},
      {"XMemAvailable: 5 kB\n", 0},
      {"MemAvailable: lots\n", 0},
  };
  for (const auto& m : meminfo) EXPECT_EQ(m.bytes, server::MemAvailableOf(m.text)) << m.text;
  const struct {
    std::string_view text;
    // 0 both for "max", which sets no limit, and for text that is not wholly a number: "12x" is
    // not read as 12.
    std::size_t bytes;
  } group[] = {{"max\n", 0}, {"1073741824\n", GiB}, {"", 0}, {"12x\n", 0}};
  for (const auto& g : group) EXPECT_EQ(g.bytes, server::GroupBytesOf(g.text)) << g.text;

  // This machine's reading: its free memory as /proc/meminfo says now.
  std::ifstream file("/proc/meminfo");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const double free = static_cast<double>(server::MemAvailableOf(text));
  const double read = static_cast<double>(server::ReadMemory().available);
  // Without this, two failed readings of 0 would agree with each other and pass.
  ASSERT_GT(free, 0);
  // The two readings are taken at different moments and free memory moves between them, hence the
  // tolerance of a tenth.
  EXPECT_NEAR(free, read, free / 10) << "the process reads the machine's free memory";
}

}  // namespace
