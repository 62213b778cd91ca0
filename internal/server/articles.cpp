#include "server/articles.h"

#include "database/articles.h"
#include "database/database.h"
#include "server/dates.h"
#include "server/page_data.h"
#include "server/server.h"

#include "http/reply.h"

#include <boost/asio/this_coro.hpp>

#include <malloc.h>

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
    http::PlainError(reply, http::Status::InternalServerError, templatesFailure());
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
    http::PlainError(reply, http::Status::InternalServerError, store.error().text);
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
  auto rendered = set.render(name, tmpl::Value(data), reply.body());
  if (!rendered) http::PlainError(reply, http::Status::InternalServerError, rendered.error().message);
}

// Above this many bytes of article bodies and page, the memory a request
// freed goes back to the system when it ends. glibc keeps freed memory in
// the arena of the thread that freed it, about one arena per serving
// thread, so a few large replies would otherwise keep the process large for
// good; small replies, nearly all of them, never pay for the trim.
constexpr std::size_t trimAbove = 4u << 20;

void giveBackMemory(std::size_t bytes) {
  if (bytes > trimAbove) ::malloc_trim(0);
}

// The page of a day's listing: home page and day pages alike.
boost::asio::awaitable<void> listingPage(const http::Request& req, http::Reply& reply, std::string_view title,
                                         std::chrono::year_month_day day, std::string_view previous,
                                         std::string_view next) {
  const tmpl::Set* set = pageTemplates(reply);
  if (!set) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto store = openStore(reply, executor, req);
  if (!store) co_return;
  database::DayListing listing = co_await database::ArticlesForDay(*store, day);
  if (listing.err) {
    http::PlainError(reply, failureStatus(*listing.err), listing.err->text);
    co_return;
  }
  // Nothing further needs the database: end its connection before rendering.
  store->Close();
  const tmpl::Map data{{"title", tmpl::Value(title)},
                       {"articles", tmpl::Value::list(std::span<const model::DisplayArticle>(listing.articles))},
                       {"previous", tmpl::Value(previous)},
                       {"next", tmpl::Value(next)}};
  renderPage(*set, reply, "homeHTML", data);
  std::size_t bytes = reply.body().size();
  for (const auto& a : listing.articles) bytes += a.Content.Text().size();
  listing = {};  // the rows go before the trim
  giveBackMemory(bytes);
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
    http::PlainError(reply, http::Status::NotFound, date.error());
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
  auto executor = co_await boost::asio::this_coro::executor;
  auto store = openStore(reply, executor, req);
  if (!store) co_return;
  const std::int64_t id = articleID(vars.get("id"));
  std::string slug(vars.get("slug"));
  auto article = co_await database::ArticleByID(*store, id, std::move(slug));
  if (!article) {
    // Only a missing article is "not found"; a database failure is ours.
    const http::Status status = article.error().noRows ? http::Status::NotFound : failureStatus(article.error());
    http::PlainError(reply, status, article.error().text);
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
  const std::size_t bytes = reply.body().size() + article->Content.Text().size();
  *article = model::DisplayArticle{};  // the row goes before the trim
  giveBackMemory(bytes);
}

}  // namespace server
