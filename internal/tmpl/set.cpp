/*
 * Keeps templates by name and renders them from analyses made on demand. parse builds and checks a
 * whole file before it touches the entries, then drops every earlier analysis. analyse and render
 * both go through prepared, which analyses an entry once under the lock and afterwards hands out
 * the stored outcome without locking.
 */
#include "tmpl/set.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "tmpl/detail/compiled.h"
#include "tmpl/detail/parser.h"

namespace tmpl {

namespace {
// One name of the set: its current definition and, once it has been
// rendered, the outcome of its analysis.
struct Entry {
  std::unique_ptr<detail::Template> tmpl;
  // Stored with release and loaded with acquire, so a thread that sees true also sees compiled and
  // error without taking the lock.
  std::atomic<bool> analysed{false};
  const detail::Compiled* compiled = nullptr;  // written before analysed
  std::optional<Error> error;                  // likewise
};
}  // namespace

struct Set::Impl {
  // Templates point to their File. Holding each by unique_ptr keeps its address when the vector
  // grows or the Set is moved.
  std::vector<std::unique_ptr<detail::File>> files;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries;
  std::mutex mu;  // guards analysis and the arena
  detail::Arena arena;

  const detail::Template* find(std::string_view name) const {
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : it->second->tmpl.get();
  }
};

Set::Set() : impl_(std::make_unique<Impl>()) {}
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

std::expected<void, Error> Set::parse(std::string_view fileName, std::string_view text) {
  // A Set that was moved from has no Impl; parsing into it starts an empty one.
  if (!impl_) impl_ = std::make_unique<Impl>();
  auto file = std::make_unique<detail::File>();
  file->name.assign(fileName);
  file->text.assign(text);
  auto parsed = detail::parseFile(*file);
  if (!parsed) return std::unexpected(parsed.error());

  std::vector<detail::Template*> all;
  all.push_back(&parsed->top);
  for (detail::Template& t : parsed->defines) all.push_back(&t);
  std::map<std::string_view, const detail::Template*> seen;
  for (const detail::Template* t : all) {
    // Empty definitions do not count as duplicates, so a name may have one body and several empty
    // definitions in a text. The top-level text takes part under the file's name, so a define of
    // that name clashes with it if both have content.
    if (t->empty) continue;
    auto [it, fresh] = seen.emplace(t->name, t);
    if (!fresh)
      return std::unexpected(detail::errorAt(Error::Kind::Syntax, *file, t->offset, "template \"" + t->name + "\" is defined twice"));
  }

  // From here nothing fails. Earlier analyses may refer to definitions that
  // are replaced now: start them afresh.
  impl_->arena.compiled.clear();
  impl_->arena.texts.clear();
  // All entries are reset, not only the redefined ones, since one template's analysis can depend
  // on another found through the lookup.
  for (auto& [name, e] : impl_->entries) {
    e->analysed.store(false, std::memory_order_relaxed);
    e->compiled = nullptr;
    e->error.reset();
  }
  for (detail::Template* t : all) {
    auto it = impl_->entries.find(t->name);
    if (it == impl_->entries.end()) {
      auto e = std::make_unique<Entry>();
      // Copied first, because the next line moves the template and its name away.
      std::string name = t->name;
      e->tmpl = std::make_unique<detail::Template>(std::move(*t));
      impl_->entries.emplace(std::move(name), std::move(e));
    } else if (!t->empty || it->second->tmpl == nullptr) {
      it->second->tmpl = std::make_unique<detail::Template>(std::move(*t));
    }
  }
  impl_->files.push_back(std::move(file));
  return {};
}

bool Set::contains(std::string_view name) const { return impl_ && impl_->find(name) != nullptr; }

std::vector<std::string> Set::names() const {
  std::vector<std::string> v;
  if (impl_)
    for (const auto& [name, e] : impl_->entries) v.push_back(name);
  return v;
}

namespace {
Error undefined(std::string_view name) {
  return Error{"template \"" + std::string(name) + "\" is not defined", Error::Kind::Undefined, {}, 0, 0};
}
}  // namespace

std::expected<void, Error> Set::analyse(std::string_view name) const {
  const detail::Compiled* c = nullptr;
  if (auto r = prepared(name, c); !r) return r;
  return {};
}

std::expected<void, Error> Set::render(std::string_view name, const Value& data, std::string& out) const {
  const detail::Compiled* c = nullptr;
  if (auto r = prepared(name, c); !r) return r;
  return detail::execute(*c, data, out);
}

std::expected<void, Error> Set::prepared(std::string_view name, const detail::Compiled*& c) const {
  if (!impl_) return std::unexpected(undefined(name));
  auto it = impl_->entries.find(name);
  if (it == impl_->entries.end()) return std::unexpected(undefined(name));
  Entry& e = *it->second;
  if (!e.analysed.load(std::memory_order_acquire)) {
    std::lock_guard lock(impl_->mu);
    // Another thread may have finished this entry while this one waited for the lock.
    if (!e.analysed.load(std::memory_order_relaxed)) {
      detail::Lookup lookup = [this](std::string_view n) { return impl_->find(n); };
      auto r = detail::analyse(*e.tmpl, lookup, impl_->arena);
      if (r) e.compiled = *r;
      else e.error = r.error();
      // Set on failure too, so a failed analysis is not repeated; it comes last because readers
      // without the lock rely on the fields written before it.
      e.analysed.store(true, std::memory_order_release);
    }
  }
  if (e.compiled == nullptr) return std::unexpected(*e.error);
  c = e.compiled;
  return {};
}

}  // namespace tmpl
