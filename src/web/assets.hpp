#pragma once
// The front end's files, compiled into the program, served from memory.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "web/http/request.hpp"
#include "web/http/response.hpp"

namespace web {

// The embedded "ui" folder: names relative to it, bytes in static storage.
const std::vector<std::pair<std::string_view, std::string_view>>& uiFiles();

// Content-Type by the lower-cased extension of a file name.
std::string_view contentType(std::string_view name);

// A relative file path without empty, "." or ".." elements.
bool validAssetPath(std::string_view name);

class AssetTree {
 public:
  AssetTree();  // the embedded ui folder
  explicit AssetTree(const std::vector<std::pair<std::string_view, std::string_view>>& files);

  const std::string_view* find(std::string_view name) const;

  // GET and HEAD of the file at the request's path; "/" is index.html.
  boost::asio::awaitable<void> serveAsset(http::Request& req, http::Response& resp) const;

 private:
  std::map<std::string_view, std::string_view, std::less<>> files_;
};

}  // namespace web
