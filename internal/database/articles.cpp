#include "database/articles.h"

#include "lines/lines.h"
#include "pg/connection.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

namespace database {
namespace {

namespace asio = boost::asio;

const char dayQuery[] =
    "select id,title, content, slug, original_url, source_id, created_at from articles "
    "where created_at >= $1 and created_at < $2 and LENGTH(content) > 10 order by id desc;";
const char articleQuery[] =
    "select id,title, content, slug, original_url, source_id, created_at from articles "
    "where id = $1 and slug = $2;";
const char olderQuery[] =
    "select id,title, content, slug, original_url, source_id, created_at from articles "
    "where id < $1 and id > $2 order by id desc limit 1;";
const char newerQuery[] =
    "select id,title, content, slug, original_url, source_id, created_at from articles "
    "where id < $1 and id > $2 order by id asc limit 1;";

const char noRowsText[] = "sql: no rows in result set";

Error noRows() { return Error{noRowsText, true}; }
Error fromPg(pg::Error e) { return Error{std::move(e.text), false}; }

std::string dateText(std::chrono::year_month_day day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return buf;
}

// Reads the seven columns of one row; content goes to its own text.
std::expected<void, Error> readRow(const pg::Result& rows, int row, model::DisplayArticle& article,
                                   std::string& content) {
  auto id = rows.Int64(row, 0);
  if (!id) return std::unexpected(fromPg(std::move(id.error())));
  auto title = rows.Text(row, 1);
  if (!title) return std::unexpected(fromPg(std::move(title.error())));
  auto body = rows.Text(row, 2);
  if (!body) return std::unexpected(fromPg(std::move(body.error())));
  auto slug = rows.Text(row, 3);
  if (!slug) return std::unexpected(fromPg(std::move(slug.error())));
  auto url = rows.Text(row, 4);
  if (!url) return std::unexpected(fromPg(std::move(url.error())));
  auto source = rows.Int64(row, 5);
  if (!source) return std::unexpected(fromPg(std::move(source.error())));
  auto created = rows.Time(row, 6);
  if (!created) return std::unexpected(fromPg(std::move(created.error())));

  article.ID = *id;
  article.Title.assign(*title);
  content.assign(*body);
  article.Slug.assign(*slug);
  article.OriginalUrl.assign(*url);
  article.SourceId = *source;
  article.CreatedAt = model::Timestamp{created->instant, created->offset};
  return {};
}

void deriveFields(model::DisplayArticle& article) {
  article.FormatedCreatedAt = AgeText(article.CreatedAt, std::chrono::system_clock::now());
  article.SourceName = std::string(model::SourceName(article.SourceId));
}

std::string withLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.append("<br>");
    out.push_back(c);
  }
  return out;
}

std::string link(const model::DisplayArticle& article) {
  return "/" + std::to_string(article.ID) + "/" + article.Slug;
}

// One diagnostic line on standard output, in one write so that lines of
// concurrent requests never mix.
void printDiagnostic(std::string_view label, const std::string& text) {
  std::string line;
  line.reserve(label.size() + text.size() + 2);
  line.append(label).append(" ").append(text).append("\n");
  lines::Out().Write(line);  // whole, in order, never waiting for the reader
}

// The link of the one row of a neighbour lookup, or why there is none.
std::expected<std::string, Error> neighbourLink(std::expected<pg::Result, pg::Error>& ran) {
  if (!ran) return std::unexpected(fromPg(std::move(ran.error())));
  if (ran->rows() == 0) return std::unexpected(noRows());
  model::DisplayArticle scratch;
  std::string content;
  auto read = readRow(*ran, 0, scratch, content);
  if (!read) return std::unexpected(std::move(read.error()));
  return link(scratch);
}

bool preparing(const std::expected<pg::Result, pg::Error>& ran) {
  return !ran && ran.error().stage != pg::Stage::run && ran.error().stage != pg::Stage::read;
}

// Civil date of a count of days since 1970-01-01, for any year.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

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
    const std::int64_t micros = createdAt.instant.time_since_epoch().count();
    std::int64_t seconds = micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0);
    seconds += createdAt.offset.count();
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
      secondOfDay += 86400;
      --days;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);
    std::snprintf(buf, sizeof buf, "%02u.%02u.%04lld. %02d:%02d:%02d", day, month, static_cast<long long>(year),
                  static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60));
    return buf;
  }
  std::snprintf(buf, sizeof buf, "Prije %lld sati.", static_cast<long long>(std::floor(hours)));
  return buf;
}

asio::awaitable<DayListing> ArticlesForDay(Store& store, std::chrono::year_month_day day) {
  const std::chrono::year_month_day next{std::chrono::sys_days(day) + std::chrono::days(1)};
  const std::array<std::string, 2> params = {dateText(day), dateText(next)};
  DayListing listing;
  auto ran = co_await store.connection().Execute(dayQuery, params);
  if (!ran) {
    listing.err = fromPg(std::move(ran.error()));
    co_return listing;
  }
  const int count = ran->rows();
  listing.articles.reserve(static_cast<std::size_t>(count));
  std::string content;
  for (int row = 0; row < count; ++row) {
    model::DisplayArticle article;
    auto read = readRow(*ran, row, article, content);
    if (!read) {
      listing.err = std::move(read.error());
      break;
    }
    article.Content.text = std::move(content);
    deriveFields(article);
    listing.articles.push_back(std::move(article));
  }
  co_return listing;
}

asio::awaitable<std::expected<model::DisplayArticle, Error>> ArticleByID(Store& store, std::int64_t id,
                                                                          std::string slug) {
  const std::array<std::string, 2> params = {std::to_string(id), std::move(slug)};
  auto ran = co_await store.connection().Execute(articleQuery, params);
  if (!ran) co_return std::unexpected(fromPg(std::move(ran.error())));
  if (ran->rows() == 0) co_return std::unexpected(noRows());
  model::DisplayArticle article;
  std::string content;
  auto read = readRow(*ran, 0, article, content);
  if (!read) co_return std::unexpected(std::move(read.error()));
  article.Content.text = withLineBreaks(content);
  deriveFields(article);
  co_return article;
}

asio::awaitable<NeighbourLinks> PreviousAndNextArticleUrlByID(Store& store, std::int64_t id) {
  // The older neighbour is the highest number below id and above 0; the
  // newer one the lowest number from id+1 to id+999, and where id+1000 does
  // not fit in 64 bits that window is empty. The two are sought
  // independently, in one round trip.
  std::int64_t bound = 0;
  const bool fits = !__builtin_add_overflow(id, std::int64_t{1000}, &bound);
  const std::array<std::string, 2> olderParams = {std::to_string(id), "0"};
  const std::array<std::string, 2> newerParams = {std::to_string(fits ? bound : id), std::to_string(id)};
  const pg::Statement statements[] = {{olderQuery, olderParams}, {newerQuery, newerParams}};
  auto outcomes = co_await store.connection().ExecuteEach(statements);

  NeighbourLinks links;
  auto& older = outcomes[0];
  if (preparing(older)) printDiagnostic("Err 1:", older.error().text);
  auto previous = neighbourLink(older);
  if (previous) {
    links.previousUrl = std::move(*previous);
  } else {
    links.err = std::move(previous.error());
  }

  auto& newer = outcomes[1];
  if (preparing(newer)) {
    printDiagnostic("Err 1:", newer.error().text);
    if (!links.err) links.err = fromPg(std::move(newer.error()));
    co_return links;
  }
  auto next = neighbourLink(newer);
  if (next) {
    links.nextUrl = std::move(*next);
  } else {
    printDiagnostic("Err 4:", next.error().text);
    if (!links.err) links.err = std::move(next.error());
  }
  co_return links;
}

}  // namespace database
