// The article record's one column list: the statements written from it, and
// its names matched to the record's members.
#include "database/detail/record.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

using database::detail::columns;

// The statements' text stays exactly what the server has always been sent.
TEST(Record, StatementsAreTheirLiteralTexts) {
  const auto& s = database::detail::statements();
  EXPECT_EQ(s.day,
            "select id,title, content, slug, original_url, source_id, created_at from articles "
            "where created_at >= $1 and created_at < $2 and LENGTH(content) > 10 order by id desc;");
  EXPECT_EQ(s.article,
            "select id,title, content, slug, original_url, source_id, created_at from articles "
            "where id = $1 and slug = $2;");
  EXPECT_EQ(s.older,
            "select id,title, content, slug, original_url, source_id, created_at from articles "
            "where id < $1 and id > $2 order by id desc limit 1;");
  EXPECT_EQ(s.newer,
            "select id,title, content, slug, original_url, source_id, created_at from articles "
            "where id < $1 and id > $2 order by id asc limit 1;");
}

// "OriginalUrl" -> "original_url", "ID" -> "id".
std::string snakeCase(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1]))) out += '_';
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// The template names of the members that column is read into.
template <class Column>
std::vector<std::string> readInto(const Column& column) {
  std::vector<std::string> names;
  const auto match = [&](const auto& field) {
    if constexpr (std::is_same_v<decltype(field.member), decltype(column.member)>) {
      if (field.member == column.member) names.emplace_back(field.name);
    }
  };
  std::apply([&](const auto&... field) { (match(field), ...); }, model::displayFields);
  return names;
}

// A column read into another member than the one its name says (two adjacent
// texts swapped in the list) fails here: each column's name is its member's
// template name in snake case, and every stored member is read once.
TEST(Record, EachColumnIsReadIntoTheMemberItNames) {
  std::vector<std::string> read;
  const auto check = [&](const auto& column) {
    const auto names = readInto(column);
    ASSERT_EQ(names.size(), 1u) << column.name;
    EXPECT_EQ(snakeCase(names[0]), column.name) << "column " << column.name << " is read into " << names[0];
    read.push_back(names[0]);
  };
  std::apply([&](const auto&... column) { (check(column), ...); }, columns);
  EXPECT_EQ(read, (std::vector<std::string>{"ID", "Title", "Content", "Slug", "OriginalUrl", "SourceId",
                                            "CreatedAt"}));
}

}  // namespace
