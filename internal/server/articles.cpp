#include "server/articles.h"

#include "database/articles.h"
#include "database/database.h"
#include "server/dates.h"
#include "server/memory.h"
#include "server/page_budget.h"
#include "server/page_data.h"
#include "server/server.h"

#include "http/reply.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <span>
#include <string>

namespace server {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::system_clock;

// The loaded template set, or null after answering 500 with why it is missing.
// Checked before any database work: without templates no page can be made.
const tmpl::Set* pageTemplates(http::Reply& reply) {
  if (!templates) {
    errorReply(reply, templatesFailure(), http::Status::InternalServerError);
    return nullptr;
  }
  return &*templates;
}

// A page's database work ends this long before its write limit, so that the
// reply saying the database did not answer still reaches the reader in time.
constexpr std::chrono::seconds databaseMargin{1};

// This request's database handle, or nothing after answering 500. The handle
// closes itself on every way out of the handler that holds it; its
// statements wait no later than the margin before the request's write limit.
std::optional<database::Store> openStore(http::Reply& reply, const boost::asio::any_io_executor& executor,
                                         const http::Request& req) {
  auto store = database::Connect(executor);
  if (!store) {
    errorReply(reply, store.error().text, http::Status::InternalServerError);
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
  if (!rendered) errorReply(reply, rendered.error().message, http::Status::InternalServerError);
}

// How long a page waits for room in the budget of pages in flight: well
// within the write limit, so that the 503 still goes out.
constexpr auto roomWait = std::chrono::seconds(5);

// Never destroyed: requests cut off at the end may still wait in it.
PageBudget& pageBudget() {
  static PageBudget* const budget = new PageBudget(PageBudgetBytes());
  return *budget;
}

// Room for the page `key` in the budget, or null after answering 503.
boost::asio::awaitable<std::shared_ptr<PageBudget::Room>> pageRoom(http::Reply& reply, std::string key) {
  auto room = co_await pageBudget().wait(std::move(key), roomWait);
  if (!room) {
    // The wait was for memory, or for the first request of a page not seen
    // yet to show what the page needs.
    errorReply(reply, "server busy: no room yet for this page among the pages in flight; try again shortly",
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

// A written page's share of the budget: freed with the page, and the memory
// given back after it.
struct PageHold {
  std::shared_ptr<PageBudget::Room> room;
  std::size_t bytes;
  ~PageHold() {
    room.reset();
    PageFreed(bytes);
  }
};

// After the render: the room learns the request's peak (rows and page),
// the rows go, and the page keeps its share of the room until it is written.
void keepPageRoom(http::Reply& reply, std::shared_ptr<PageBudget::Room> room, std::size_t rowBytes) {
  const std::size_t pageBytes = reply.body().capacity();
  room->settle(rowBytes + pageBytes);
  PageFreed(rowBytes + pageBytes);
  room->shrink(pageBytes);
  reply.hold(std::make_shared<PageHold>(std::move(room), pageBytes));
}

// The page of a day's listing: home page and day pages alike.
boost::asio::awaitable<void> listingPage(const http::Request& req, http::Reply& reply, std::string_view title,
                                         std::chrono::year_month_day day, std::string_view previous,
                                         std::string_view next) {
  const tmpl::Set* set = pageTemplates(reply);
  if (!set) co_return;
  auto room = co_await pageRoom(reply, "day " + model::DateText(day));
  if (!room) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto store = openStore(reply, executor, req);
  if (!store) co_return;
  database::DayListing listing = co_await database::ArticlesForDay(*store, day);
  if (listing.err) {
    errorReply(reply, listing.err->text, failureStatus(*listing.err));
    co_return;
  }
  // Nothing further needs the database: end its connection before rendering.
  store->Close();
  const tmpl::Map data{{"title", tmpl::Value(title)},
                       {"articles", tmpl::Value::list(std::span<const model::DisplayArticle>(listing.articles))},
                       {"previous", tmpl::Value(previous)},
                       {"next", tmpl::Value(next)}};
  renderPage(*set, reply, "homeHTML", data);
  std::size_t rowBytes = 0;
  for (const auto& a : listing.articles) rowBytes += recordBytes(a);
  listing = {};  // the rows go once the page is made, before it is written
  keepPageRoom(reply, std::move(room), rowBytes);
}

}  // namespace

std::int64_t articleID(std::string_view digits) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return -1;
  return id;
}

boost::asio::awaitable<void> rootHandler(const http::Request& req, http::Reply& reply, const http::RouteVars&) {
  const auto today = localDate(system_clock::now());
  // The local date 24 hours ago, not the calendar day before: across a change
  // of daylight-saving time the two differ.
  const std::string previous = "/dan/" + model::DateText(localDate(system_clock::now() - std::chrono::hours(24)));
  co_await listingPage(req, reply, "Pocetna", today, previous, "/");
}

boost::asio::awaitable<void> dailyArticlesHandler(const http::Request& req, http::Reply& reply,
                                                  const http::RouteVars& vars) {
  const auto date = parseDate(vars.get("date"));
  if (!date) {
    errorReply(reply, date.error(), http::Status::NotFound);
    co_return;
  }
  const std::string previous = "/dan/" + model::DateText(sys_days(*date) - days(1));
  const std::string nextDay = model::DateText(sys_days(*date) + days(1));
  const std::string next = nextDay == model::DateText(localDate(system_clock::now())) ? "/" : "/dan/" + nextDay;
  const std::string title = "Mirovel na dan " + model::DateText(*date);
  co_await listingPage(req, reply, title, *date, previous, next);
}

boost::asio::awaitable<void> articleHandler(const http::Request& req, http::Reply& reply,
                                            const http::RouteVars& vars) {
  const tmpl::Set* set = pageTemplates(reply);
  if (!set) co_return;
  const std::int64_t id = articleID(vars.get("id"));
  auto room = co_await pageRoom(reply, "article " + std::to_string(id));
  if (!room) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto store = openStore(reply, executor, req);
  if (!store) co_return;
  std::string slug(vars.get("slug"));
  auto article = co_await database::ArticleByID(*store, id, std::move(slug));
  if (!article) {
    // Only a missing article is "not found"; a database failure is ours.
    const http::Status status = article.error().noRows ? http::Status::NotFound : failureStatus(article.error());
    errorReply(reply, article.error().text, status);
    // A missing article is a small page: its next requests need not wait
    // for one another to learn that.
    if (article.error().noRows) room->settle(reply.body().capacity());
    co_return;
  }
  database::NeighbourLinks links = co_await database::PreviousAndNextArticleUrlByID(*store, id);
  store->Close();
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
  keepPageRoom(reply, std::move(room), rowBytes);
}

}  // namespace server
