/*
 * Serves byte strings held in memory, answering conditional and range requests. StaticContent maps
 * exact paths to a body, a type and an optional ETag built from a 64-bit FNV-1a hash of the body.
 * Its serve handler checks the method and the path, then hands over to serve_content.
 * serve_content answers 304 when If-None-Match lists the ETag, ignores Range when If-Range does
 * not match, and lets parse_range choose between 416, 206 with one slice, and the whole body.
 */
#include "web/http/static_content.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace web::http {

namespace {

// Only spaces and tabs are stripped.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  // Rejects signs, trailing characters and values above 2^64-1, which from_chars reports as out of
  // range.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// One "start-end" element; false when malformed, `overlap` false when it
// lies past the end.
bool parse_element(std::string_view item, std::uint64_t size, ByteRange& r, bool& overlap) {
  // With size 1000: "-200" gives {800,200}, "-5000" is clamped to {0,1000}, "500-" gives
  // {500,500}, "500-2000" is clamped to {500,500}, "1000-" is valid but overlaps nothing, and
  // "5-3" is malformed.
  auto dash = item.find('-');
  if (dash == std::string_view::npos) return false;
  auto first = trim(item.substr(0, dash)), last = trim(item.substr(dash + 1));
  overlap = true;
  std::uint64_t a = 0, b = 0;
  if (first.empty()) {
    if (!parse_number(last, b)) return false;
    // A zero-byte suffix, or any suffix of an empty body, is well formed but selects nothing.
    if (b == 0 || size == 0) {
      overlap = false;
      return true;
    }
    b = std::min(b, size);
    r = {size - b, b};
    return true;
  }
  if (!parse_number(first, a)) return false;
  if (a >= size) {
    overlap = false;
    return true;
  }
  if (last.empty()) {
    r = {a, size - a};
    return true;
  }
  if (!parse_number(last, b) || b < a) return false;
  b = std::min(b, size - 1);
  r = {a, b - a + 1};
  return true;
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Matching is weak: a "W/" prefix is dropped before comparing, so W/"x" matches "x", and "*"
// matches any ETag.
bool etag_listed(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = trim(list.substr(0, comma));
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

asio::awaitable<void> plain(Response& resp, int status, std::string_view text) {
  resp.headers().set("Content-Type", "text/plain; charset=utf-8");
  resp.set_status(status);
  // The text gets a trailing newline; the answer is left for the server to finish.
  std::string body = fmt::format("{}\n", text);
  // A client that went away is no concern of the handler.
  (void)co_await resp.write(body);
}

}  // namespace

RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  // A unit other than bytes is not ours to serve: the whole body goes out.
  if (header.size() < 6 || !iequals(header.substr(0, 6), "bytes=")) return RangeResult::Full;
  header.remove_prefix(6);
  std::vector<ByteRange> ranges;
  while (true) {
    auto comma = header.find(',');
    auto item = trim(header.substr(0, comma));
    // Empty items, as in "bytes=0-1,,", are skipped.
    if (!item.empty()) {
      ByteRange r;
      bool overlap = false;
      // One malformed element makes the whole header unsatisfiable, even beside valid ones.
      if (!parse_element(item, size, r, overlap)) return RangeResult::Unsatisfiable;
      if (overlap) ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // Only ranges past the end, or "bytes=" with nothing after it, reach here.
  if (ranges.empty()) return RangeResult::Unsatisfiable;
  std::uint64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  if (ranges.size() > 1 || total > size) return RangeResult::Full;
  out = ranges.front();
  return RangeResult::Partial;
}

asio::awaitable<base::Status> serve_content(Request& req, Response& resp, std::string_view body,
                                            std::string_view content_type, std::string_view etag) {
  auto& h = resp.headers();
  h.set("Accept-Ranges", "bytes");
  if (!etag.empty()) {
    h.set("ETag", etag);
    // A listed ETag gets a 304 with no body, finished at once.
    if (auto inm = req.headers().get("If-None-Match"); inm && etag_listed(*inm, etag)) {
      resp.set_status(304);
      co_return co_await resp.finish();
    }
  }
  std::string_view range = req.headers().value("Range");
  if (auto if_range = req.headers().get("If-Range");
      if_range && (etag.empty() || trim(*if_range) != etag))
    range = {};  // changed since the client's copy, or unverifiable: send it all
  ByteRange r;
  switch (parse_range(range, body.size(), r)) {
    case RangeResult::Unsatisfiable:
      h.set("Content-Range", fmt::format("bytes */{}", body.size()));
      h.set("Content-Type", "text/plain; charset=utf-8");
      resp.set_status(416);
      co_return co_await resp.write("416 Requested Range Not Satisfiable\n");
    case RangeResult::Partial:
      h.set("Content-Range",
            fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, body.size()));
      resp.set_status(206);
      body = body.substr(r.start, r.length);
      break;
    case RangeResult::Full:
      break;
  }
  h.set("Content-Type", content_type);
  // Declaring the length up front lets the answer stream with a known length instead of being
  // chunked.
  h.set("Content-Length", std::to_string(body.size()));
  if (auto w = co_await resp.write(body); !w) co_return w;
  co_return co_await resp.finish();
}

void StaticContent::add(std::string path, std::string body, std::string content_type,
                        bool with_etag) {
  // The ETag is the hash as 16 hex digits in quotes.
  std::string etag = with_etag ? fmt::format("\"{:016x}\"", fnv1a(body)) : std::string();
  files_.insert_or_assign(std::move(path),
                          StaticFile{std::move(body), std::move(content_type), std::move(etag)});
}

const StaticFile* StaticContent::find(std::string_view path) const {
  // std::less<> lets the lookup take a string_view without building a string.
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

asio::awaitable<void> StaticContent::serve(Request& req, Response& resp) const {
  if (req.method() != "GET" && req.method() != "HEAD") {
    resp.headers().set("Allow", "GET, HEAD");
    co_return co_await plain(resp, 405, "405 method not allowed");
  }
  // The decoded path must match a key exactly; "/a" and "/a/" are different entries.
  const StaticFile* f = find(req.path());
  if (!f) co_return co_await plain(resp, 404, "404 page not found");
  // A client that went away is no concern of the handler.
  (void)co_await serve_content(req, resp, f->body, f->content_type, f->etag);
}

}  // namespace web::http
