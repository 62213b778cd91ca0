#pragma once
// The site's inputs, built once in main and handed to every page handler:
// the template set, the budget of pages in flight, the connection settings,
// the memory-return thread and the clock. Nothing of it is reached through a
// global; a test builds one with a small budget or a clock of its own.

#include "database/database.h"
#include "server/memory.h"
#include "server/page_budget.h"
#include "tmpl/set.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace server {

// The page templates as loaded at start, or why they could not be.
struct Templates {
  std::optional<tmpl::Set> set;
  std::string error;  // when set is empty

  // "templates could not be loaded: " and the error: what every page
  // answers while the set is missing.
  std::string failure() const { return "templates could not be loaded: " + error; }
};

// Must outlive the server that serves it: a reply being written holds a
// share of the budget and tells the memory-return thread when it goes.
// Building one works out the connection settings (reading the password
// sources, resolving localhost) and starts the threads that keep them and
// give memory back.
class Site {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  Site(Templates templates, std::size_t budgetBytes, Clock clock = [] { return std::chrono::system_clock::now(); })
      : templates_(std::move(templates)), budget_(budgetBytes), watcher_(database_), clock_(std::move(clock)) {}
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  const Templates& templates() const { return templates_; }
  PageBudget& budget() { return budget_; }
  const database::Connector& database() const { return database_; }
  const MemoryReturn& memory() const { return memory_; }
  std::chrono::system_clock::time_point now() const { return clock_(); }

 private:
  const Templates templates_;
  PageBudget budget_;
  database::Connector database_;
  database::SettingsWatcher watcher_;  // keeps database_ up to date
  MemoryReturn memory_;
  const Clock clock_;
};

}  // namespace server
