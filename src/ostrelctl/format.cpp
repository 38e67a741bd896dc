#include "ostrelctl/format.hpp"

#include <time.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace ostrelctl {

base::Status writeJSON(Writer& w, std::string_view body) {
  if (body.empty()) body = "null";
  std::string out = base::json::valid(body) ? base::json::indent(body, "", "  ") : std::string(body);
  out += '\n';
  return w.write(out);
}

namespace {

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

struct Line {
  std::vector<std::string_view> cells;  // tab-terminated cells
  std::string_view trailing;
};

}  // namespace

std::string Columns::align(std::string_view text) {
  std::vector<Line> lines;
  bool final_newline = !text.empty() && text.back() == '\n';
  std::string_view rest = text;
  if (final_newline) rest.remove_suffix(1);
  if (!text.empty()) {
    for (;;) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      Line l;
      for (auto tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t')) {
        l.cells.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
      }
      l.trailing = line;
      lines.push_back(l);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  // widths[i][k]: the width of cell k on line i, shared by its block.
  std::vector<std::vector<std::size_t>> widths(lines.size());
  for (std::size_t i = 0; i < lines.size(); i++) widths[i].assign(lines[i].cells.size(), 0);
  // A block of column k is a run of lines with a cell at k inside one block of column k-1.
  std::function<void(std::size_t, std::size_t, std::size_t)> layout = [&](std::size_t from, std::size_t to,
                                                                          std::size_t k) {
    std::size_t i = from;
    while (i < to) {
      if (lines[i].cells.size() <= k) {
        i++;
        continue;
      }
      std::size_t j = i, width = 0;
      while (j < to && lines[j].cells.size() > k) width = std::max(width, codePoints(lines[j++].cells[k]));
      for (std::size_t m = i; m < j; m++) widths[m][k] = width + 2;
      layout(i, j, k + 1);
      i = j;
    }
  };
  layout(0, lines.size(), 0);
  std::string out;
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < lines.size(); i++) {
    for (std::size_t k = 0; k < lines[i].cells.size(); k++) {
      out.append(lines[i].cells[k]);
      out.append(widths[i][k] - codePoints(lines[i].cells[k]), ' ');
    }
    out.append(lines[i].trailing);
    if (i + 1 < lines.size() || final_newline) out += '\n';
  }
  return out;
}

base::Status Columns::flush() {
  std::string text = align(buf_);
  buf_.clear();
  if (text.empty()) return {};
  return out_.write(text);
}

std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = base::decode_rune(s, i);
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F))
      out += ' ';
    else if (r == 0xFFFD && n == 1)
      out += "\uFFFD";
    else
      out.append(s.substr(i, n));
    i += n ? n : 1;
  }
  return out;
}

std::string dash(std::string_view s) { return s.empty() ? "-" : clean(s); }

std::string list(const std::vector<std::string>& items, std::string_view fallback) {
  if (items.empty()) return std::string(fallback);
  std::string joined;
  for (std::size_t i = 0; i < items.size(); i++) {
    if (i) joined += ", ";
    joined += items[i];
  }
  return clean(joined);
}

std::string latency(long long ms) {
  if (ms >= 1) return fmt::format("{} ms", ms);
  if (ms == 0) return "-";
  if (ms == -2) return "connect only";
  return "unavailable";
}

std::string speed(long long bps) {
  if (bps >= 1) return fmt::format("{:.2f} Mbps", static_cast<double>(bps) / 1e6);
  if (bps == 0) return "-";
  return "failed";
}

std::string size(long long bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  for (const char* unit : units) {
    v /= 1024;
    if (v < 1024) return fmt::format("{:.2f} {}", v, unit);
  }
  return fmt::format("{:.2f} EiB", v / 1024);
}

std::string when(long long t) {
  if (t == 0) return "-";
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace ostrelctl
