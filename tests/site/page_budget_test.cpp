// The budget of pages in flight: who gets room, who waits, who gives up.
#include "server/page_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server::PageBudget;

// Drives PageBudget from coroutines on an io_context that the tests step by hand. ask queues one
// wait under a key and hands back an Asked, which the coroutine fills in when the wait ends;
// settle runs what is ready, so a test can see who was admitted between two steps. A room's own
// settle is another thing: it tells the budget what the page really took, and later waits under
// the same key ask for that much. Dropping the last pointer to a room gives its bytes back.
constexpr std::size_t MiB = 1u << 20;

// One request's wait for room: done once the wait ended, with its room or none.
struct Asked {
  bool done = false;
  std::shared_ptr<PageBudget::Room> room;
};

std::shared_ptr<Asked> ask(asio::io_context& io, PageBudget& budget, std::string key,
                           std::chrono::milliseconds limit = 10s, asio::cancellation_signal* cancel = nullptr) {
  // Shared by the caller and the coroutine, which fills it in long after ask has returned. The key
  // is captured by value for the same reason, while the budget is a reference and must outlive the
  // wait.
  auto asked = std::make_shared<Asked>();
  auto run = [&budget, key, limit, asked]() -> asio::awaitable<void> {
    asked->room = co_await budget.wait(key, limit);
    asked->done = true;
  };
  // The slot carries the signal's emit into the coroutine and so to the wait inside it.
  if (cancel) asio::co_spawn(io, run, asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  else asio::co_spawn(io, run, asio::detached);
  return asked;
}

// Runs what is ready now (admissions are posted to the waiter's executor).
void settle(asio::io_context& io) {
  // An io_context that ran out of work counts as stopped, and poll would return at once without
  // this.
  io.restart();
  io.poll();
}

TEST(PageBudget, WaitersGetRoomAsItFreesAndSmallPagesPassLargeOnes) {
  asio::io_context io;
  PageBudget budget(10 * MiB);

  auto a = ask(io, budget, "big");
  settle(io);
  ASSERT_TRUE(a->done && a->room);
  EXPECT_EQ(a->room->bytes(), PageBudget::unknownBytes);  // not seen before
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
  EXPECT_EQ(b->room->bytes(), 6 * MiB);
  // 1 MiB for a, 6 for b and unknownBytes for c, which therefore is 1 MiB.
  EXPECT_EQ(budget.held(), 8 * MiB);

  // Another 6 MiB on top of 8 cannot fit in 10, so only the time limit can end this wait. It needs
  // run_for, as poll does not wait for timers.
  auto d = ask(io, budget, "big", 30ms);
  io.restart();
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

  auto first = ask(io, budget, "day 2024-01-07");
  auto second = ask(io, budget, "day 2024-01-07");
  auto other = ask(io, budget, "day 2024-01-08");
  settle(io);
  ASSERT_TRUE(first->done && first->room);
  EXPECT_FALSE(second->done) << "room enough, but the page's size is not known yet";
  EXPECT_TRUE(other->done && other->room) << "another page probes on its own";

  // Settling does two things here: it fixes the size of this page and lets the one held back
  // behind it go, with 30 MiB.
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
  // Given back without settle, so the size is still unknown and next becomes the probe, at
  // unknownBytes.
  probe->room.reset();
  settle(io);
  ASSERT_TRUE(next->done && next->room);
  EXPECT_EQ(next->room->bytes(), PageBudget::unknownBytes);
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
  for (int i = 0; i < 4; ++i) small[i] = ask(io, budget, "small " + std::to_string(i));
  settle(io);
  for (const auto& s : small) EXPECT_TRUE(s->done && s->room) << "the last eighth is for pages of 1 MiB or less";
  EXPECT_EQ(budget.held(), 16 * MiB);
  // 16 less 6 leaves 10 held, and 6 more would make 16, above 14. Once second goes too, 4 and 6
  // make 10 and third gets in.
  learn->room.reset();
  settle(io);
  EXPECT_FALSE(third->done) << "16 MiB with the small ones: still beyond seven eighths";
  second->room.reset();
  settle(io);
  EXPECT_TRUE(third->done && third->room);
}

TEST(PageBudget, APageLargerThanTheBudgetIsMadeAlone) {
  asio::io_context io;
  PageBudget budget(10 * MiB);
  auto learn = ask(io, budget, "huge");
  settle(io);
  // The size learnt may exceed the budget, and it is kept after the room is gone. Such a page is
  // let in when nothing else is held, so a goes and b waits for it.
  learn->room->settle(40 * MiB);
  learn->room.reset();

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
  // Fills the budget to the last byte, so that even a page of unknown size has to wait.
  full->room->settle(10 * MiB);

  asio::cancellation_signal cancel;
  auto waiting = ask(io, budget, "x", 10s, &cancel);
  settle(io);
  EXPECT_FALSE(waiting->done);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(waiting->done);
  EXPECT_FALSE(waiting->room);
  full->room.reset();
  settle(io);
  // A cancelled waiter still in the queue would have been given the freed room, and held would not
  // be 0.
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
  // Runs in short steps up to 5 s, so a lost wake-up fails the test instead of hanging it. The
  // wait's own limit of 10 s is longer and cannot end it first.
  io.restart();
  const auto start = std::chrono::steady_clock::now();
  while (!waiting->done && std::chrono::steady_clock::now() - start < 5s) io.run_one_for(100ms);
  freer.join();
  EXPECT_TRUE(waiting->done && waiting->room);
}

TEST(PageBudget, ASixteenthOfTheMachinesMemoryWithinBounds) {
  // 24 GiB / 16 is 1536 MiB. 512 MiB / 16 would be 32 MiB and is raised to 64, the same floor that
  // a memory of 0 gets; 256 GiB / 16 would be 16 GiB and is cut to 4.
  const struct {
    std::size_t memory, budget;
  } cases[] = {
      {0, 64 * MiB},
      {512 * MiB, 64 * MiB},
      {std::size_t{24} << 30, std::size_t{1536} * MiB},
      {std::size_t{256} << 30, std::size_t{4} << 30},
  };
  for (const auto& c : cases) EXPECT_EQ(server::PageBudgetFor(c.memory), c.budget) << c.memory;
  EXPECT_GE(server::PageBudgetBytes(), 64 * MiB);
}

}  // namespace
