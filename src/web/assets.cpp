/*
 * Serves the front end's embedded files from memory. AssetTree puts the name and byte views into a
 * map whose keys and values point into the files' static storage. serveAsset turns the request
 * path into a name, checks it, looks it up, and hands the bytes to the static content server with
 * a Content-Type chosen by extension.
 */
#include "web/assets.hpp"

#include <algorithm>
#include <array>

#include "web/body.hpp"
#include "web/http/static_content.hpp"

namespace web::ui {
// Generated from the files of src/web/ui.
const std::vector<std::pair<std::string_view, std::string_view>>& files();
}  // namespace web::ui

namespace web {

namespace asio = boost::asio;

const std::vector<std::pair<std::string_view, std::string_view>>& uiFiles() {
  return ui::files();
}

std::string_view contentType(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
  }};
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // A dot counts only when it comes after the last slash, so "v1.2/readme" has no extension and is
  // served as application/octet-stream.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot))
    return "application/octet-stream";
  // Matching is case-insensitive: "LOGO.PNG" gives "png" and so image/png.
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

bool validAssetPath(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t start = 0;;) {
    auto end = name.find('/', start);
    auto elem = name.substr(start, end == std::string_view::npos ? end : end - start);
    // Rejects "a//b", a trailing "a/", "./x" and "../x", so no name can leave the tree or point at
    // a folder.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

AssetTree::AssetTree() : AssetTree(uiFiles()) {}

AssetTree::AssetTree(const std::vector<std::pair<std::string_view, std::string_view>>& files) {
  // With duplicate names, emplace keeps the first one and ignores the rest.
  for (const auto& [name, bytes] : files) files_.emplace(name, bytes);
}

const std::string_view* AssetTree::find(std::string_view name) const {
  auto it = files_.find(name);
  // The pointer stays valid for as long as the tree exists.
  return it == files_.end() ? nullptr : &it->second;
}

asio::awaitable<void> AssetTree::serveAsset(http::Request& req, http::Response& resp) const {
  if (req.method() != "GET" && req.method() != "HEAD") {
    resp.headers().set("Allow", "GET, HEAD");
    co_return co_await writeText(resp, 405, "405 method not allowed");
  }
  std::string_view name = req.path();
  if (name.starts_with('/')) name.remove_prefix(1);
  // Both "/" and "" lead to index.html.
  if (name.empty()) name = "index.html";
  // Folders are not files of the tree, so they miss here too.
  const std::string_view* body = validAssetPath(name) ? find(name) : nullptr;
  if (!body) co_return co_await writeText(resp, 404, "404 page not found");
  // Only files below "vendor/" are marked cacheable, for one day.
  if (name.starts_with("vendor/")) resp.headers().set("Cache-Control", "max-age=86400");
  (void)co_await http::serve_content(req, resp, *body, contentType(name));
}

}  // namespace web
