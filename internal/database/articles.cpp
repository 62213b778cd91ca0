#include "database/articles.h"

#include "civil/civil.h"
#include "database/detail/listing.h"
#include "database/detail/record.h"
#include "lines/lines.h"
#include "pg/connection.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace database {
namespace {

namespace asio = boost::asio;

const char noRowsText[] = "sql: no rows in result set";

Error noRows() { return Error{noRowsText, true}; }
Error fromPg(pg::Error e) { return Error{NamedAfterHost(std::move(e.text)), false, e.timedOut}; }

// The record of a row, its derived fields set. Its Content views the rows
// that `rows` holds, and holds them too; with lineBreaks it shows each line
// feed as "<br>" and the line feed.
std::expected<model::DisplayArticle, Error> record(const std::shared_ptr<const pg::Result>& rows, int row,
                                                   bool lineBreaks) {
  auto article = detail::readColumns(rows, row, lineBreaks);
  if (!article) return std::unexpected(fromPg(std::move(article.error())));
  article->FormatedCreatedAt = AgeText(article->CreatedAt, std::chrono::system_clock::now());
  article->SourceName = std::string(model::SourceName(article->SourceId));
  return std::move(*article);
}

// True when text could be stored in a text column: UTF-8 as the server
// accepts it (no overlong forms, no surrogates, nothing above U+10FFFF) and
// no NUL. Anything else matches no stored value.
bool storable(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    if (c == 0) return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = 0;
    unsigned low = 0x80, high = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < n || p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

std::string link(const model::DisplayArticle& a) { return "/" + std::to_string(a.ID) + "/" + a.Slug; }

// One diagnostic line on standard output, in one write so that lines of
// concurrent requests never mix.
void printDiagnostic(std::string_view label, const std::string& clientText) {
  const std::string text = NamedAfterHost(clientText);
  std::string line;
  line.reserve(label.size() + text.size() + 2);
  line.append(label).append(" ").append(text).append("\n");
  lines::Out().write(line);  // whole, in order, never waiting for the reader
}

// The link of the one row of a neighbour lookup, or why there is none.
std::expected<std::string, Error> neighbourLink(std::expected<pg::Result, pg::Error>& ran) {
  if (!ran) return std::unexpected(fromPg(std::move(ran.error())));
  if (ran->rows() == 0) return std::unexpected(noRows());
  // Every column must be readable; only the number and the slug are used.
  auto row = detail::readColumns(std::make_shared<const pg::Result>(std::move(*ran)), 0, false);
  if (!row) return std::unexpected(fromPg(std::move(row.error())));
  return link(*row);
}

bool preparing(const std::expected<pg::Result, pg::Error>& ran) {
  return !ran && ran.error().stage != pg::Stage::Run && ran.error().stage != pg::Stage::Read;
}

// A day bound as the server reads it: the server has no year 0 and refuses
// the text "0000-01-01", so years from 0 down go in its era form.
std::string boundText(civil::Date day) {
  const civil::EraYear era = civil::EraOf(day.year);
  std::string text = civil::DateText({era.year, day.month, day.day});
  if (era.bc) text += " BC";
  return text;
}

}  // namespace

namespace detail {
namespace {

// What pg::Result::readRow reads a member's column into: the member's own
// type, or a view for the texts (copied, or for the body kept in place).
template <class Member>
struct ReadAs {
  using type = Member;
};
template <>
struct ReadAs<std::string> {
  using type = std::string_view;
};
template <>
struct ReadAs<model::TrustedHTML> {
  using type = std::string_view;
};
template <std::size_t I>
using ReadAsOf = typename ReadAs<std::remove_cvref_t<decltype(DisplayArticle{}.*std::get<I>(columns).member)>>::type;

void store(std::int64_t& out, std::int64_t read, const std::shared_ptr<const pg::Result>&, bool) { out = read; }
void store(model::Timestamp& out, model::Timestamp read, const std::shared_ptr<const pg::Result>&, bool) {
  out = read;
}
void store(std::string& out, std::string_view read, const std::shared_ptr<const pg::Result>&, bool) {
  out.assign(read);
}
void store(model::TrustedHTML& out, std::string_view read, const std::shared_ptr<const pg::Result>& rows,
           bool lineBreaks) {
  out = model::TrustedHTML(read, rows, lineBreaks);
}

template <std::size_t... I>
std::expected<DisplayArticle, pg::Error> readRecord(const std::shared_ptr<const pg::Result>& rows, int row,
                                                    bool lineBreaks, std::index_sequence<I...>) {
  std::tuple<ReadAsOf<I>...> read{};
  auto done = rows->readRow(row, std::get<I>(read)...);
  if (!done) return std::unexpected(std::move(done.error()));
  DisplayArticle article;
  (store(article.*std::get<I>(columns).member, std::get<I>(read), rows, lineBreaks), ...);
  return article;
}

}  // namespace

const Statements& statements() {
  static const Statements all = [] {
    // The select list as the statements have always been written, the first
    // two names without a space between them: the server sees the same text.
    const auto names = std::apply([](const auto&... c) { return std::array{c.name...}; }, columns);
    std::string select = "select ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      select.append(i == 0 ? "" : i == 1 ? "," : ", ").append(names[i]);
    }
    select += " from articles ";
    return Statements{
        select + "where created_at >= $1 and created_at < $2 and LENGTH(content) > 10 order by id desc;",
        select + "where id = $1 and slug = $2;",
        select + "where id < $1 and id > $2 order by id desc limit 1;",
        select + "where id < $1 and id > $2 order by id asc limit 1;",
    };
  }();
  return all;
}

std::expected<DisplayArticle, pg::Error> readColumns(const std::shared_ptr<const pg::Result>& rows, int row,
                                                     bool lineBreaks) {
  return readRecord(rows, row, lineBreaks, std::make_index_sequence<std::tuple_size_v<decltype(columns)>>());
}

}  // namespace detail

std::string AgeText(const model::Timestamp& createdAt, std::chrono::system_clock::time_point now) {
  __extension__ typedef __int128 wide;
  constexpr std::int64_t nsPerHour = 3'600'000'000'000;
  constexpr std::int64_t nsPerMinute = 60'000'000'000;

  const wide nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const wide createdNs = static_cast<wide>(createdAt.instant.time_since_epoch().count()) * 1000;
  wide diff = nowNs - createdNs;
  constexpr wide most = std::numeric_limits<std::int64_t>::max();
  constexpr wide least = std::numeric_limits<std::int64_t>::min();
  if (diff > most) diff = most;
  if (diff < least) diff = least;
  const auto age = static_cast<std::int64_t>(diff);

  const double hours = static_cast<double>(age / nsPerHour) + static_cast<double>(age % nsPerHour) / 3.6e12;
  char buf[64];
  if (hours < 1) {
    const double minutes =
        static_cast<double>(age / nsPerMinute) + static_cast<double>(age % nsPerMinute) / 6e10;
    std::snprintf(buf, sizeof buf, "Prije %lld minuta.", static_cast<long long>(std::floor(minutes)));
    return buf;
  }
  if (hours > 24) {
    // Wall-clock reading in the value's own offset, fraction dropped.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(createdAt.instant).time_since_epoch();
    const civil::Reading r = civil::ReadingOf((seconds + createdAt.offset).count());
    const std::int64_t year = r.date.year;
    // Sign and four digits before the common era: 2 BC is year -1, "-0001".
    std::snprintf(buf, sizeof buf, "%02u.%02u.%s%04lld. %02u:%02u:%02u", r.date.day, r.date.month,
                  year < 0 ? "-" : "", static_cast<long long>(year < 0 ? -year : year), r.hour, r.minute,
                  r.second);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "Prije %lld sati.", static_cast<long long>(std::floor(hours)));
  return buf;
}

asio::awaitable<DayListing> detail::Listing(Store& store, const char* sql, std::span<const std::string> params) {
  DayListing listing;
  auto ran = co_await store.connection().execute(sql, params);
  if (!ran) {
    listing.err = fromPg(std::move(ran.error()));
    co_return listing;
  }
  // The records' bodies stay in the result; the records hold it.
  const auto rows = std::make_shared<const pg::Result>(std::move(*ran));
  const int count = rows->rows();
  listing.articles.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto article = record(rows, i, false);
    if (!article) {
      listing.err = std::move(article.error());
      break;
    }
    listing.articles.push_back(std::move(*article));
  }
  co_return listing;
}

asio::awaitable<DayListing> ArticlesForDay(Store& store, civil::Date day) {
  const std::array<std::string, 2> params = {boundText(day), boundText(civil::DaysAfter(day, 1))};
  auto got = co_await detail::Listing(store, detail::statements().day.c_str(), params);
  co_return got;
}

namespace {

// The article of its statement's outcome, or why there is none.
std::expected<model::DisplayArticle, Error> articleOf(std::expected<pg::Result, pg::Error>& ran) {
  if (!ran) return std::unexpected(fromPg(std::move(ran.error())));
  if (ran->rows() == 0) return std::unexpected(noRows());
  const auto rows = std::make_shared<const pg::Result>(std::move(*ran));
  return record(rows, 0, true);
}

// The neighbour statements' parameters for the article id. The older
// neighbour is the highest number below id and above 0; the newer one the
// lowest number from id+1 to id+999, and where id+1000 does not fit in 64
// bits that window is empty.
struct NeighbourParams {
  std::array<std::string, 2> older;
  std::array<std::string, 2> newer;
  explicit NeighbourParams(std::int64_t id) {
    std::int64_t bound = 0;
    const bool fits = !__builtin_add_overflow(id, std::int64_t{1000}, &bound);
    older = {std::to_string(id), "0"};
    newer = {std::to_string(fits ? bound : id), std::to_string(id)};
  }
};

// The links of the two neighbour outcomes, printing the "Err 1:" and
// "Err 4:" lines of their failures.
NeighbourLinks linksOf(std::expected<pg::Result, pg::Error>& older, std::expected<pg::Result, pg::Error>& newer) {
  NeighbourLinks links;
  if (preparing(older)) printDiagnostic("Err 1:", older.error().text);
  auto previous = neighbourLink(older);
  if (previous) {
    links.previousUrl = std::move(*previous);
  } else {
    links.err = std::move(previous.error());
  }

  if (preparing(newer)) {
    printDiagnostic("Err 1:", newer.error().text);
    if (!links.err) links.err = fromPg(std::move(newer.error()));
    return links;
  }
  auto next = neighbourLink(newer);
  if (next) {
    links.nextUrl = std::move(*next);
  } else {
    printDiagnostic("Err 4:", next.error().text);
    if (!links.err) links.err = std::move(next.error());
  }
  return links;
}

}  // namespace

asio::awaitable<std::expected<model::DisplayArticle, Error>> ArticleByID(Store& store, std::int64_t id,
                                                                          std::string slug) {
  // No stored slug holds a NUL or text that is not UTF-8: such a slug is
  // no article, and the server is not asked.
  if (!storable(slug)) co_return std::unexpected(noRows());
  const std::array<std::string, 2> params = {std::to_string(id), std::move(slug)};
  const char* sql = detail::statements().article.c_str();
  auto ran = co_await store.connection().execute(sql, params);
  co_return articleOf(ran);
}

asio::awaitable<NeighbourLinks> PreviousAndNextArticleUrlByID(Store& store, std::int64_t id) {
  // The two are sought independently, in one round trip.
  const NeighbourParams params(id);
  const pg::Statement statements[] = {{detail::statements().older.c_str(), params.older},
                                       {detail::statements().newer.c_str(), params.newer}};
  auto outcomes = co_await store.connection().executeEach(statements);
  co_return linksOf(outcomes[0], outcomes[1]);
}

asio::awaitable<ArticleWithLinks> ArticleAndNeighboursByID(Store& store, std::int64_t id, std::string slug) {
  ArticleWithLinks out{std::unexpected(noRows()), {}};
  if (!storable(slug)) co_return out;
  const std::array<std::string, 2> articleParams = {std::to_string(id), std::move(slug)};
  const NeighbourParams params(id);
  const pg::Statement statements[] = {{detail::statements().article.c_str(), articleParams},
                                       {detail::statements().older.c_str(), params.older},
                                       {detail::statements().newer.c_str(), params.newer}};
  auto outcomes = co_await store.connection().executeEach(statements);
  out.article = articleOf(outcomes[0]);
  if (out.article) out.links = linksOf(outcomes[1], outcomes[2]);
  co_return out;
}

}  // namespace database
