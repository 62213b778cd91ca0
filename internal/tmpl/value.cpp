/*
 * Answers questions about a Value by switching on kind_, which tells which union member may be
 * read, and implements Map as a plain vector searched from the front. That keeps entries in order
 * but makes each lookup linear.
 */
#include "tmpl/value.h"

#include <cstring>

namespace tmpl {

bool Value::truth() const noexcept {
  switch (kind_) {
    case Kind::Null: return false;
    case Kind::Bool: return u_.b;
    case Kind::Int: return u_.i != 0;
    case Kind::Text:
    case Kind::Html: return !u_.s.empty();
    case Kind::Time: return true;
    case Kind::List: return u_.list.size != 0;
    case Kind::RecordList: return u_.recs.size != 0;
    case Kind::Map: return u_.map->size() != 0;
    case Kind::Record: return true;
  }
  return false;
}

std::int64_t Value::length() const noexcept {
  switch (kind_) {
    case Kind::Text:
    case Kind::Html: return static_cast<std::int64_t>(u_.s.size());
    case Kind::List: return static_cast<std::int64_t>(u_.list.size);
    case Kind::RecordList: return static_cast<std::int64_t>(u_.recs.size);
    case Kind::Map: return static_cast<std::int64_t>(u_.map->size());
    default: return -1;
  }
}

// Nothing is checked here: i must be below length(), and any kind other than List is read as a
// RecordList.
Value Value::at(std::size_t i) const noexcept {
  if (kind_ == Kind::List) return u_.list.data[i];
  Value v;
  v.kind_ = Kind::Record;
  // Records are addressed in place: with a stride of 48, element 2 starts 96 bytes after data.
  v.u_.rec = {static_cast<const char*>(u_.recs.data) + i * u_.recs.type->stride, u_.recs.type};
  return v;
}

int Value::fieldIndex(std::string_view name) const noexcept {
  const detail::RecordType& t = *u_.rec.type;
  for (std::size_t i = 0; i < t.count; ++i) {
    const std::string_view& n = t.names[i];
    if (n.size() == name.size() && std::memcmp(n.data(), name.data(), n.size()) == 0) return static_cast<int>(i);
  }
  return -1;
}

void Map::set(std::string_view key, Value v) {
  for (Entry& e : entries_)
    if (e.first == key) {
      e.second = v;
      return;
    }
  entries_.emplace_back(key, v);
}

// A missing key and a key set to null give the same result. If the initializer list repeated a
// key, the first entry wins.
Value Map::get(std::string_view key) const noexcept {
  for (const Entry& e : entries_)
    if (e.first == key) return e.second;
  return Value();
}

}  // namespace tmpl
