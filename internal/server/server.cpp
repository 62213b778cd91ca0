#include "server/server.h"

#include "server/articles.h"

#include "lines/lines.h"
#include "http/path.h"
#include "model/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace server {

namespace {

// The whole file, or the reason it could not be read.
std::expected<std::string, std::string> readFile(const std::string& path) {
  const auto file = model::FileDescriptor::OpenForReading(path);
  if (!file.IsOpen()) {
    const int err = errno;
    return std::unexpected("open " + path + ": " + std::strerror(err));
  }
  // A FIFO, a device or a directory could wait forever or never end.
  if (!file.Regular()) return std::unexpected("read " + path + ": not a regular file");
  auto text = file.ReadAll();
  if (!text) return std::unexpected("read " + path + ": " + std::strerror(text.error()));
  return std::move(*text);
}

// Entry names of a directory in ascending byte order; none when it cannot be read.
std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}

// Each line whole, in order, without waiting for the reader.
void printLine(const std::string& line) { lines::Out().write(line); }

}  // namespace

std::expected<tmpl::Set, std::string> getTemplates() {
  std::vector<std::string> allFiles;
  for (const std::string& dir : templateDirs) {
    for (const std::string& name : sortedEntries(dir)) {
      if (!name.ends_with(".html")) continue;
      std::string path = http::CleanPath(dir + "/" + name);
      printLine("Template found:  " + path + "\n");
      allFiles.push_back(std::move(path));
    }
  }
  if (allFiles.empty()) return std::unexpected(std::string("no template files found in ./web/tpl or ./web/data"));

  tmpl::Set set;
  for (const std::string& path : allFiles) {
    auto text = readFile(path);
    if (!text) return std::unexpected(text.error());
    const std::string fileName = path.substr(path.rfind('/') + 1);
    auto parsed = set.parse(fileName, *text);
    if (!parsed) return std::unexpected(parsed.error().message);
  }
  return set;
}

Templates LoadTemplates() {
  Templates templates;
  auto set = getTemplates();
  if (set) {
    templates.set.emplace(std::move(*set));
  } else {
    templates.error = std::move(set.error());
    // Every page says it; the operator hears it once, at start.
    lines::Err().write(templates.failure() + "\n");
  }
  return templates;
}

http::Router CreateRoutes(Site& site) {
  http::Router router;
  router.handle("/dan/{date}", [&site](const http::Request& req, http::Reply& reply, const http::RouteVars& vars) {
    return dailyArticlesHandler(site, req, reply, vars);
  });
  router.handle("/{id:[0-9]+}/{slug}",
                [&site](const http::Request& req, http::Reply& reply, const http::RouteVars& vars) {
                  return articleHandler(site, req, reply, vars);
                });
  router.handle("/", [&site](const http::Request& req, http::Reply& reply, const http::RouteVars& vars) {
    return rootHandler(site, req, reply, vars);
  });
  return router;
}

}  // namespace server
