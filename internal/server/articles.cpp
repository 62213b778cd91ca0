#include "server/articles.h"

#include "civil/civil.h"
#include "database/articles.h"
#include "database/database.h"
#include "server/dates.h"
#include "server/memory.h"
#include "server/page_budget.h"
#include "server/page_data.h"
#include "server/site.h"

#include "http/reply.h"
#include "metrics/metrics.h"  // counters

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <span>
#include <string>

namespace server {
namespace {

// The loaded template set, or null after answering 500 with why it is missing.
// Checked before any database work: without templates no page can be made.
const tmpl::Set* pageTemplates(const Site& site, http::Reply& reply) {
  if (!site.templates().set) {
    http::PlainError(reply, site.templates().failure(), http::Status::InternalServerError);
    return nullptr;
  }
  return &*site.templates().set;
}

// A page's database work ends this long before its write limit, so that the
// reply saying the database did not answer still reaches the reader in time.
constexpr std::chrono::seconds databaseMargin{1};

// This request's database handle, or nothing after answering 500. The handle
// closes itself on every way out of the handler that holds it; its
// statements wait no later than the margin before the request's write limit.
std::optional<database::Store> openStore(const Site& site, http::Reply& reply,
                                         const boost::asio::any_io_executor& executor, const http::Request& req) {
  auto store = site.database().Connect(executor);
  if (!store) {
    http::PlainError(reply, store.error().text, http::Status::InternalServerError);
    return std::nullopt;
  }
  if (req.deadline != std::chrono::steady_clock::time_point{}) store->SetDeadline(req.deadline - databaseMargin);
  return std::move(*store);
}

// The status of a failed database step: a database that did not answer in
// time is unavailable for now (503); any other failure is ours (500).
http::Status failureStatus(const database::Error& e) {
  return e.timedOut ? http::Status::ServiceUnavailable : http::Status::InternalServerError;
}

// Renders a page into the reply, or answers 500 with the engine's message and
// none of the page: a page is sent whole or not at all. A page expected to be
// large gets its room at once: grown by doubling, it would leave the smaller
// buffers it outgrew behind in the allocator, as large as the page again.
void renderPage(const tmpl::Set& set, http::Reply& reply, std::string_view name, const tmpl::Map& data,
                std::size_t expectedBytes = 0) {
  reply.body().clear();
  reply.body().reserve(expectedBytes);
  reply.setContentType(http::HtmlContentType);  // a failed render's error reply sets its own
  auto rendered = set.render(name, tmpl::Value(data), reply.body());
  if (!rendered) metrics::TemplateRenderFailed();  // counters
  if (!rendered) http::PlainError(reply, rendered.error().message, http::Status::InternalServerError);
}

// How long a page waits for room in the budget of pages in flight: well
// within the write limit, so that the 503 still goes out.
constexpr auto roomWait = std::chrono::seconds(5);

// Room for the page `key` in the budget, or null after answering 503.
boost::asio::awaitable<std::shared_ptr<PageBudget::Room>> pageRoom(Site& site, http::Reply& reply,
                                                                   std::string key) {
  auto room = co_await site.budget().wait(std::move(key), roomWait);
  if (!room) {
    metrics::BudgetRejected();  // counters
    // The wait was for memory, or for the first request of a page not seen
    // yet to show what the page needs.
    http::PlainError(reply, "server busy: no room yet for this page among the pages in flight; try again shortly",
               http::Status::ServiceUnavailable);
    reply.setHeader("Retry-After", "1");
  }
  co_return room;
}

// What an article's record holds: the record, its texts, and its body in
// the rows it was read from.
std::size_t recordBytes(const model::DisplayArticle& a) {
  return sizeof a + a.Title.capacity() + a.Slug.capacity() + a.OriginalUrl.capacity() +
         a.FormatedCreatedAt.capacity() + a.SourceName.capacity() + a.Content.Text().size() + a.Title.size() +
         a.Slug.size() + a.OriginalUrl.size() + 64;
}

// What `bytes` of rows or page cost the process: glibc's arenas keep part of
// what large pages free, for a while, beside what the next pages take. In a
// quiet run the peak under a flood of day pages was 1.27 times the bytes the
// budget counted, and 1.13 times under 4 x 4 day pages at once: a quarter
// more is charged.
constexpr std::size_t charged(std::size_t bytes) { return bytes + bytes / 4; }

// A written page's share of the budget: freed with the page, and the memory
// given back after it.
struct PageHold {
  std::shared_ptr<PageBudget::Room> room;
  std::size_t bytes;
  const MemoryReturn& memory;
  ~PageHold() {
    room.reset();
    memory.pageFreed(bytes);
  }
};

// After the render: the room learns the request's peak (rows and page),
// the rows go, and the page keeps its share of the room until it is written.
void keepPageRoom(const Site& site, http::Reply& reply, std::shared_ptr<PageBudget::Room> room,
                  std::size_t rowBytes) {
  const std::size_t pageBytes = reply.body().capacity();
  room->settle(charged(rowBytes + pageBytes));
  site.memory().pageFreed(rowBytes + pageBytes);
  room->shrink(charged(pageBytes));
  reply.hold(std::make_shared<PageHold>(std::move(room), pageBytes, site.memory()));
}

// When the rows alone show that the page needs more than its room holds,
// that counts at once: the next requests of the key wait for it, and pages
// not yet let in see it, while this one goes on to render.
void settleUpward(PageBudget::Room& room, std::size_t bytes) {
  if (bytes > room.bytes()) room.settle(bytes);
}

// The page of a day's listing: home page and day pages alike.
// The day is written once, as `dayText`.
boost::asio::awaitable<void> listingPage(Site& site, const http::Request& req, http::Reply& reply,
                                         std::string_view title, civil::Date day, std::string_view dayText,
                                         std::string_view previous, std::string_view next) {
  const tmpl::Set* set = pageTemplates(site, reply);
  if (!set) co_return;
  auto room = co_await pageRoom(site, reply, "day " + std::string(dayText));
  if (!room) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto store = openStore(site, reply, executor, req);
  if (!store) co_return;
  database::DayListing listing = co_await database::ArticlesForDay(*store, day);
  if (listing.err) {
    http::PlainError(reply, listing.err->text, failureStatus(*listing.err));
    co_return;
  }
  // Nothing further needs the database: end its connection before rendering.
  store->Close();
  std::size_t rowBytes = 0;
  for (const auto& a : listing.articles) rowBytes += recordBytes(a);
  settleUpward(*room, charged(rowBytes));
  const tmpl::Map data{{"title", tmpl::Value(title)},
                       {"articles", tmpl::Value::list(std::span<const model::DisplayArticle>(listing.articles))},
                       {"previous", tmpl::Value(previous)},
                       {"next", tmpl::Value(next)}};
  renderPage(*set, reply, "homeHTML", data);
  listing = {};  // the rows go once the page is made, before it is written
  keepPageRoom(site, reply, std::move(room), rowBytes);
}

}  // namespace

std::int64_t articleID(std::string_view digits) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return -1;
  return id;
}

boost::asio::awaitable<void> rootHandler(Site& site, const http::Request& req, http::Reply& reply,
                                         const http::RouteVars&) {
  const auto now = site.now();
  const civil::Date today = localDate(now);
  // The local date 24 hours ago, not the calendar day before: across a change
  // of daylight-saving time the two differ.
  const std::string previous = "/dan/" + civil::DateText(localDate(now - std::chrono::hours(24)));
  co_await listingPage(site, req, reply, "Pocetna", today, civil::DateText(today), previous, "/");
}

boost::asio::awaitable<void> dailyArticlesHandler(Site& site, const http::Request& req, http::Reply& reply,
                                                  const http::RouteVars& vars) {
  const auto date = parseDate(vars.get("date"));
  if (!date) {
    http::PlainError(reply, date.error(), http::Status::NotFound);
    co_return;
  }
  const std::string dayText = civil::DateText(*date);
  const std::string previous = "/dan/" + civil::DateText(civil::DaysAfter(*date, -1));
  const civil::Date nextDay = civil::DaysAfter(*date, 1);
  const std::string next = nextDay == localDate(site.now()) ? "/" : "/dan/" + civil::DateText(nextDay);
  const std::string title = "Mirovel na dan " + dayText;
  co_await listingPage(site, req, reply, title, *date, dayText, previous, next);
}

boost::asio::awaitable<void> articleHandler(Site& site, const http::Request& req, http::Reply& reply,
                                            const http::RouteVars& vars) {
  const tmpl::Set* set = pageTemplates(site, reply);
  if (!set) co_return;
  const std::int64_t id = articleID(vars.get("id"));
  auto room = co_await pageRoom(site, reply, "article " + std::to_string(id));
  if (!room) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto store = openStore(site, reply, executor, req);
  if (!store) co_return;
  std::string slug(vars.get("slug"));
  // The article and its neighbours in one round trip.
  database::ArticleWithLinks page = co_await database::ArticleAndNeighboursByID(*store, id, std::move(slug));
  store->Close();
  auto& article = page.article;
  if (!article) {
    // Only a missing article is "not found"; a database failure is ours.
    const http::Status status = article.error().noRows ? http::Status::NotFound : failureStatus(article.error());
    http::PlainError(reply, article.error().text, status);
    // A missing article teaches nothing about what the article may need
    // once it is stored; its next requests need not wait for one another.
    if (article.error().noRows) room->missing();
    co_return;
  }
  settleUpward(*room, charged(recordBytes(*article)));
  const database::NeighbourLinks& links = page.links;
  const tmpl::Map data{{"title", tmpl::Value(std::string_view(article->Title))},
                       {"article", tmpl::Value(*article)},
                       {"previous", tmpl::Value(std::string_view(links.previousUrl))},
                       {"next", tmpl::Value(std::string_view(links.nextUrl))}};
  // The body with its line breaks, and room for the rest of the page.
  const std::string_view body = article->Content.Text();
  const auto lineFeeds = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  renderPage(*set, reply, "articleHTML", data, body.size() + 4 * lineFeeds + (64u << 10));
  const std::size_t rowBytes = recordBytes(*article);
  *article = model::DisplayArticle{};  // the row goes once the page is made
  keepPageRoom(site, reply, std::move(room), rowBytes);
}

}  // namespace server
