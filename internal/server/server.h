#pragma once
// The web front's start-up: the template set, and the route table.

#include "http/router.h"
#include "server/site.h"
#include "tmpl/set.h"

#include <expected>
#include <string>
#include <vector>

namespace server {

// Where the page templates are read from, in this order, relative to the
// working directory: deployment overrides in ./web/data win over ./web/tpl.
inline const std::vector<std::string> templateDirs = {"./web/tpl", "./web/data"};

// Reads every ".html" entry of templateDirs into a new set, printing a
// "Template found: " line for each before the first is read.
std::expected<tmpl::Set, std::string> getTemplates();

// The start-up step: the template set, or when loading failed the reason,
// also written as one line (Templates::failure()) to standard error.
Templates LoadTemplates();

// The router with the site's three routes: day page, article page, home
// page, each handed `site`, which must outlive the router.
http::Router CreateRoutes(Site& site);

}  // namespace server
