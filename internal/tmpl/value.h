#pragma once
// The values a template renders. They BORROW: a Value points at data the
// caller owns and keeps alive for the whole render; nothing is copied.
//
//   tmpl::Map data{{"title", title},
//                  {"articles", tmpl::Value::list(std::span(articles))},
//                  {"previous", prev}, {"next", next}};
//
// A C++ record becomes reachable by field name through a specialisation of
// tmpl::Record<T> (see the end of this header).

#include "civil/civil.h"

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tmpl {

// An error, with its place in a template file where it has one; message
// reads "file:line:col: what" then, and just what otherwise.
struct Error {
  enum class Kind : std::uint8_t {
    Syntax,     // a file does not parse, or defines a name twice
    Escaping,   // the escaping analysis refused a template
    Execution,  // rendering failed partway
    Undefined,  // the template asked for is not defined
  };
  std::string message;
  Kind kind = Kind::Syntax;
  std::string file;  // empty without a place
  int line = 0;      // from 1; 0 without a place
  int column = 0;    // from 1, counted in bytes
};

// Markup that goes into element content as it stands. Borrowed. With
// lineBreaks, each line feed in it is shown as a line break: written as
// "<br>" and the line feed in element content, and everywhere else the
// value is the text with "<br>" before each line feed.
struct Html {
  std::string_view text;
  bool lineBreaks = false;
};

// A point in time with the UTC offset (east of UTC) it is to be shown in.
using Time = civil::Time;

class Value;
class Map;

// One named field of a record type T, read by a plain function.
template <class T>
struct Field {
  std::string_view name;
  Value (*get)(const T&);
};

// Specialise to expose a record's fields to templates, e.g.
//   template <> struct tmpl::Record<Point> {
//     static constexpr tmpl::Field<Point> fields[] = {
//         {"X", [](const Point& p) { return tmpl::Value(p.x); }}, ...};
//   };
template <class T>
struct Record;

template <class T>
concept RecordLike = requires {
  { std::size(Record<std::remove_cvref_t<T>>::fields) } -> std::convertible_to<std::size_t>;
};

namespace detail {
// The type-erased view of a Record<T> that the engine works with. Aligned
// so that a field index fits in the low bits of its address (see
// detail/field_cache.h, which asserts it).
struct alignas(64) RecordType {
  const std::string_view* names;
  std::size_t count;
  std::size_t stride;  // sizeof(T): records in a span lie this far apart
  // Constructs the field's value in out (which may be the record's own Value).
  void (*get)(const void* record, std::size_t field, Value& out);
};
template <class T>
struct RecordInfo;
}  // namespace detail

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Text, Html, Time, List, Map, Record, RecordList };

  Value() noexcept : kind_(Kind::Null) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::Null) {}
  Value(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) noexcept : kind_(Kind::Int) {
    u_.i = static_cast<std::int64_t>(i);
  }
  Value(std::string_view s) noexcept : kind_(Kind::Text) { u_.s = s; }
  Value(const char* s) noexcept : Value(std::string_view(s)) {}
  Value(const std::string& s) noexcept : Value(std::string_view(s)) {}
  Value(std::string&&) = delete;  // would dangle: values borrow
  Value(tmpl::Html h) noexcept : kind_(Kind::Html), lineBreaks_(h.lineBreaks) { u_.s = h.text; }
  Value(tmpl::Time t) noexcept : kind_(Kind::Time) { u_.t = t; }
  Value(const tmpl::Map& m) noexcept : kind_(Kind::Map) { u_.map = &m; }
  Value(const tmpl::Map&&) = delete;
  template <RecordLike T>
  Value(const T& r) noexcept : kind_(Kind::Record) {
    u_.rec = {&r, &detail::RecordInfo<T>::type};
  }
  template <RecordLike T>
  Value(const T&&) = delete;

  // A list of values; the span's elements must outlive the render.
  static Value list(std::span<const Value> items) noexcept {
    Value v;
    v.kind_ = Kind::List;
    v.u_.list = {items.data(), items.size()};
    return v;
  }
  // A list of values or of records (read in place, never copied).
  template <class T, std::size_t N>
    requires RecordLike<T> || std::same_as<std::remove_const_t<T>, Value>
  static Value list(std::span<T, N> items) noexcept {
    using U = std::remove_const_t<T>;
    if constexpr (std::same_as<U, Value>) {
      return list(std::span<const Value>(items.data(), items.size()));
    } else {
      Value v;
      v.kind_ = Kind::RecordList;
      v.u_.recs = {items.data(), items.size(), &detail::RecordInfo<U>::type};
      return v;
    }
  }
  template <class T>
    requires RecordLike<T> || std::same_as<T, Value>
  static Value list(const std::vector<T>& items) noexcept {
    return list(std::span<const T>(items));
  }

  Kind kind() const noexcept { return kind_; }
  bool isNull() const noexcept { return kind_ == Kind::Null; }
  bool asBool() const noexcept { return u_.b; }
  std::int64_t asInt() const noexcept { return u_.i; }
  std::string_view asText() const noexcept { return u_.s; }  // Text and Html
  // Html: whether its line feeds are to be shown as line breaks.
  bool lineBreaks() const noexcept { return lineBreaks_; }
  tmpl::Time asTime() const noexcept { return u_.t; }
  const tmpl::Map& asMap() const noexcept { return *u_.map; }

  // Truth as conditions see it: false, 0, "", empty lists and maps, and null
  // are false; everything else is true.
  bool truth() const noexcept;
  // Number of elements of a list or map, or bytes of a text; -1 otherwise.
  std::int64_t length() const noexcept;
  // Element i of a list (List or RecordList), i < length().
  Value at(std::size_t i) const noexcept;

  // Record access: the field's index, or -1 if the record has no such field.
  int fieldIndex(std::string_view name) const noexcept;
  Value field(int index) const noexcept {
    Value v;
    fieldInto(index, v);
    return v;
  }
  // The same, built in place: out may be *this.
  void fieldInto(int index, Value& out) const noexcept {
    const void* p = u_.rec.ptr;
    u_.rec.type->get(p, static_cast<std::size_t>(index), out);
  }
  std::size_t fieldCount() const noexcept { return u_.rec.type->count; }
  const detail::RecordType* recordType() const noexcept { return u_.rec.type; }
  std::string_view fieldName(std::size_t index) const noexcept { return u_.rec.type->names[index]; }

 private:
  struct ListRep {
    const Value* data;
    std::size_t size;
  };
  struct RecRep {
    const void* ptr;
    const detail::RecordType* type;
  };
  struct RecListRep {
    const void* data;
    std::size_t size;
    const detail::RecordType* type;
  };
  union U {
    bool b;
    std::int64_t i;
    std::string_view s;
    tmpl::Time t;
    const tmpl::Map* map;
    ListRep list;
    RecRep rec;
    RecListRep recs;
    U() noexcept : i(0) {}
  } u_;
  Kind kind_;
  bool lineBreaks_ = false;  // Html only
};

// Page data: text keys to values, in the order given. Keys are borrowed too.
class Map {
 public:
  using Entry = std::pair<std::string_view, Value>;
  Map() = default;
  Map(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Sets key to v, replacing an existing entry of that key.
  void set(std::string_view key, Value v);
  // The value of key, or null when the map has no such key.
  Value get(std::string_view key) const noexcept;
  std::size_t size() const noexcept { return entries_.size(); }
  std::span<const Entry> entries() const noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;
};

namespace detail {
template <class T>
struct RecordInfo {
  static constexpr std::size_t count = std::size(Record<T>::fields);
  static constexpr auto names = [] {
    struct Names {
      std::string_view n[count];
    } a{};
    for (std::size_t i = 0; i < count; ++i) a.n[i] = Record<T>::fields[i].name;
    return a;
  }();
  static void get(const void* p, std::size_t i, Value& out) {
    std::construct_at(&out, Record<T>::fields[i].get(*static_cast<const T*>(p)));
  }
  static constexpr RecordType type{names.n, count, sizeof(T), &get};
};
}  // namespace detail

}  // namespace tmpl
