#pragma once
// The article's stored columns, defined once: the statements select them in
// this order and the row reader reads them, in the same order, into the
// record's members named here.

#include "model/model.h"
#include "pg/result.h"

#include <expected>
#include <memory>
#include <string>
#include <tuple>

namespace database::detail {

using model::DisplayArticle;
using model::Named;

inline constexpr std::tuple columns{
    Named{"id", &DisplayArticle::ID},
    Named{"title", &DisplayArticle::Title},
    Named{"content", &DisplayArticle::Content},
    Named{"slug", &DisplayArticle::Slug},
    Named{"original_url", &DisplayArticle::OriginalUrl},
    Named{"source_id", &DisplayArticle::SourceId},
    Named{"created_at", &DisplayArticle::CreatedAt},
};

// The statements of the article pages, each "select <columns> from articles "
// and its own conditions.
struct Statements {
  std::string day, article, older, newer;
};
const Statements& statements();

// The stored fields of one row, read as columns lists them; the derived ones
// are left empty. Content views the rows that `rows` holds, and holds them;
// with lineBreaks it shows each line feed as "<br>" and the line feed.
std::expected<DisplayArticle, pg::Error> readColumns(const std::shared_ptr<const pg::Result>& rows, int row,
                                                     bool lineBreaks);

}  // namespace database::detail
