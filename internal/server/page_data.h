/*
 * Builds, at compile time, a table with one name and one getter function per entry of
 * model::displayFields. Each getter reads its member from an article and wraps it through the
 * templateValue overload for the member's type.
 */
#pragma once
// Makes DisplayArticle's fields reachable from templates by the names that
// model::displayFields gives them.

#include "model/model.h"
#include "tmpl/value.h"

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

namespace server::detail {

inline tmpl::Value templateValue(std::int64_t v) { return tmpl::Value(v); }
inline tmpl::Value templateValue(const std::string& v) { return tmpl::Value(v); }
inline tmpl::Value templateValue(const model::TrustedHTML& v) { return tmpl::Value(tmpl::Html{v.Text(), v.LineBreaks()}); }
inline tmpl::Value templateValue(const model::Timestamp& v) { return tmpl::Value(v); }

template <std::size_t I>
tmpl::Value field(const model::DisplayArticle& a) {
  return templateValue(a.*std::get<I>(model::displayFields).member);
}

// Pairs entry I's name with field<I>, so the table keeps displayFields' order; an entry whose
// member type has no templateValue overload does not compile.
template <std::size_t... I>
constexpr auto fields(std::index_sequence<I...>) {
  return std::array<tmpl::Field<model::DisplayArticle>, sizeof...(I)>{
      tmpl::Field<model::DisplayArticle>{std::get<I>(model::displayFields).name, field<I>}...};
}

}  // namespace server::detail

template <>
struct tmpl::Record<model::DisplayArticle> {
  static constexpr auto fields = server::detail::fields(
      std::make_index_sequence<std::tuple_size_v<decltype(model::displayFields)>>());
};
