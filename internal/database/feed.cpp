#include "database/feed.h"

#include "database/detail/listing.h"
#include "database/detail/record.h"
#include "pg/connection.h"

#include <array>
#include <charconv>
#include <memory>
#include <string>

namespace database {
namespace {

namespace asio = boost::asio;

// "select id,title, ... from articles ", from the one column list.
std::string selectArticles() {
  const auto names = std::apply([](const auto&... c) { return std::array{c.name...}; }, detail::columns);
  std::string select = "select ";
  for (std::size_t i = 0; i < names.size(); ++i) select.append(i == 0 ? "" : ", ").append(names[i]);
  return select + " from articles ";
}

// Articles with a page: listed by the day pages (content longer than ten
// characters) and with a slug that an address can hold (not empty, no "/").
constexpr std::string_view withPage = "LENGTH(content) > 10 and slug <> '' and strpos(slug, '/') = 0";

const std::string& newestSql() {
  static const std::string sql =
      selectArticles() + "where " + std::string(withPage) + " order by created_at desc, id desc limit $1;";
  return sql;
}

const std::string& recentSql() {
  static const std::string sql = selectArticles() + "where created_at >= now() - make_interval(hours => $1) and " +
                                 std::string(withPage) + " order by created_at desc, id desc limit $2;";
  return sql;
}

// The day as the day page reads its bounds: the session's time zone.
const char daysSql[] =
    "select to_char(created_at, 'YYYY-MM-DD'), max(created_at) from articles where LENGTH(content) > 10 "
    "and created_at >= '0001-01-01' group by 1 order by 1 desc limit $1;";

Error fromPg(pg::Error e) { return Error{NamedAfterHost(std::move(e.text)), false, e.timedOut}; }

// "2024-01-07" as a date, or nothing.
std::optional<civil::Date> parseDay(std::string_view s) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (std::from_chars(s.data(), s.data() + 4, y).ptr != s.data() + 4) return std::nullopt;
  if (std::from_chars(s.data() + 5, s.data() + 7, m).ptr != s.data() + 7) return std::nullopt;
  if (std::from_chars(s.data() + 8, s.data() + 10, d).ptr != s.data() + 10) return std::nullopt;
  const civil::Date day{y, m, d};
  if (!civil::DayOfDate(day)) return std::nullopt;
  return day;
}

}  // namespace

asio::awaitable<DayListing> NewestArticles(Store& store, int limit) {
  const std::array<std::string, 1> params = {std::to_string(limit)};
  auto got = co_await detail::Listing(store, newestSql().c_str(), params);
  co_return got;
}

asio::awaitable<DayListing> RecentArticles(Store& store, int hours, int limit) {
  const std::array<std::string, 2> params = {std::to_string(hours), std::to_string(limit)};
  auto got = co_await detail::Listing(store, recentSql().c_str(), params);
  co_return got;
}

asio::awaitable<ArticleDays> DaysWithArticles(Store& store, int limit) {
  const std::array<std::string, 1> params = {std::to_string(limit)};
  ArticleDays out;
  auto ran = co_await store.connection().execute(daysSql, params);
  if (!ran) {
    out.err = fromPg(std::move(ran.error()));
    co_return out;
  }
  for (int i = 0; i < ran->rows(); ++i) {
    auto text = ran->text(i, 0);
    auto newest = ran->time(i, 1);
    if (!text || !newest) {
      out.err = fromPg(std::move(text ? newest.error() : text.error()));
      break;
    }
    auto day = parseDay(*text);
    if (!day) continue;  // a year the date text cannot hold
    out.days.push_back(ArticleDay{*day, *newest});
  }
  co_return out;
}

}  // namespace database
