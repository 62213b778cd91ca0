#pragma once
// Where a template reads a field by name (.Title), the record type it met
// there last and the field's index in it, so that the name is looked up
// again only when another record type comes by. Part of a compiled
// template: the parse tree stays as it was read.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tmpl/value.h"

namespace tmpl::detail {

// One read: the record type's address with the field's index in its low
// bits, in one word, so that readers on other threads see a pair that
// belongs together. Relaxed is enough: any pair once stored is true.
class FieldCache {
 public:
  static constexpr std::uintptr_t indexMask = 63;
  static_assert(alignof(RecordType) > indexMask, "a field index must fit below a RecordType's alignment");

  // The index of the field in records of type t, or -1 when not known.
  int find(const RecordType* t) const noexcept {
    std::uintptr_t w = word_.load(std::memory_order_relaxed);
    return (w & ~indexMask) == reinterpret_cast<std::uintptr_t>(t) ? static_cast<int>(w & indexMask) : -1;
  }
  // Remembers index for t; indexes beyond the mask are looked up each time.
  void remember(const RecordType* t, int index) noexcept {
    if (index < 0 || static_cast<std::uintptr_t>(index) > indexMask) return;
    word_.store(reinterpret_cast<std::uintptr_t>(t) | static_cast<std::uintptr_t>(index), std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uintptr_t> word_{0};
};

// The caches of one compiled template, one per field read in it (numbered
// by the parser, see Arg::firstRead).
class FieldCaches {
 public:
  FieldCaches() = default;
  explicit FieldCaches(std::size_t n) : slots_(n == 0 ? nullptr : new FieldCache[n]) {}

  FieldCache* data() const noexcept { return slots_.get(); }

 private:
  std::unique_ptr<FieldCache[]> slots_;
};

}  // namespace tmpl::detail
