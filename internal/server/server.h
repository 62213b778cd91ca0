#pragma once
// The web front's start-up: the template set, and the route table.

#include "http/path.h"
#include "http/router.h"
#include "tmpl/set.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// Where the page templates are read from, in this order, relative to the
// working directory: deployment overrides in ./web/data win over ./web/tpl.
inline const std::vector<std::string> templateDirs = {"./web/tpl", "./web/data"};

// The process's template set: written once at start, then only read. Unset
// when loading failed; templatesError then says why.
extern std::optional<tmpl::Set> templates;
extern std::string templatesError;

// Reads every ".html" entry of templateDirs into a new set, printing a
// "Template found: " line for each before the first is read.
std::expected<tmpl::Set, std::string> getTemplates();

// The start-up step: loads `templates`; when that fails, keeps the reason
// and writes templatesFailure() as one line to standard error.
void LoadTemplates();

// "templates could not be loaded: " and templatesError: what every page
// answers while the set is unset.
std::string templatesFailure();

// The router with the site's three routes: day page, article page, home page.
http::Router CreateRoutes();

// Lexical path cleaning (http::CleanPath), for the template files' paths.
inline std::string cleanPath(std::string_view path) { return http::CleanPath(path); }

}  // namespace server
