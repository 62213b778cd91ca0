#pragma once
// The article record as pages show it, and the news sources it comes from.

#include "civil/civil.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

namespace model {

// A point in time together with the UTC offset it was delivered in: the
// same type as the database layer reads and the templates print.
using Timestamp = civil::Time;

// Markup that pages insert as it stands; only an article's body has it.
// Read in place: the text views what it keeps (the rows it was read from),
// so a record and every copy of it stay valid on their own without copying
// a body. With lineBreaks every line feed shows as "<br>" and the line feed.
class TrustedHTML {
 public:
  TrustedHTML() = default;
  // Markup of its own.
  explicit TrustedHTML(std::string markup);
  // Markup inside what keep holds.
  TrustedHTML(std::string_view text, std::shared_ptr<const void> keep, bool lineBreaks)
      : text_(text), keep_(std::move(keep)), lineBreaks_(lineBreaks) {}

  std::string_view Text() const { return text_; }
  bool LineBreaks() const { return lineBreaks_; }

  friend bool operator==(const TrustedHTML& a, const TrustedHTML& b) {
    return a.text_ == b.text_ && a.lineBreaks_ == b.lineBreaks_;
  }

 private:
  std::string_view text_;
  std::shared_ptr<const void> keep_;
  bool lineBreaks_ = false;
};

// One article as shown on a page: the seven stored fields and the two that are
// derived when the row is read. Templates reach the fields by the names in
// displayFields below; the statements read the stored ones in the order of
// database's column list.
struct DisplayArticle {
  std::int64_t ID = 0;
  std::string Title;
  TrustedHTML Content;
  std::string Slug;
  std::string OriginalUrl;
  std::int64_t SourceId = 0;
  Timestamp CreatedAt;
  std::string FormatedCreatedAt;
  std::string SourceName;

  friend bool operator==(const DisplayArticle&, const DisplayArticle&) = default;
};

// A member of a record and the name it has elsewhere (in templates, in SQL).
template <class Record, class M>
struct Named {
  const char* name;
  M Record::*member;
};
template <class Record, class M>
Named(const char*, M Record::*) -> Named<Record, M>;  // for compilers without aggregate deduction

// Every field of DisplayArticle by the name templates give it.
inline constexpr std::tuple displayFields{
    Named{"ID", &DisplayArticle::ID},
    Named{"Title", &DisplayArticle::Title},
    Named{"Content", &DisplayArticle::Content},
    Named{"Slug", &DisplayArticle::Slug},
    Named{"OriginalUrl", &DisplayArticle::OriginalUrl},
    Named{"SourceId", &DisplayArticle::SourceId},
    Named{"CreatedAt", &DisplayArticle::CreatedAt},
    Named{"FormatedCreatedAt", &DisplayArticle::FormatedCreatedAt},
    Named{"SourceName", &DisplayArticle::SourceName},
};

inline constexpr std::int64_t KlixSource = 1;
inline constexpr std::int64_t SrpskainfoSource = 2;
inline constexpr std::int64_t BljesakSource = 3;
inline constexpr std::int64_t AvazSource = 4;

// The label of a source number; "mirovel" for every number without a source.
std::string_view SourceName(std::int64_t sourceId);

}  // namespace model
