#include "ostrelctl/format.hpp"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace ostrelctl {

base::Status writeJSON(Writer& w, std::string_view body) {
  if (body.empty()) body = "null";
  std::string out;
  base::Status written;
  auto spill = [&](std::string& part) {
    written = w.write(part);
    part.clear();
    return written.has_value();
  };
  if (!base::json::indent_into(out, body, "", "  ", base::json::Utf8::Replace, spill)) return written;
  out += '\n';
  return w.write(out);
}

namespace {

constexpr std::size_t kPart = std::size_t{1} << 20;

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

// Calls `each(line, cells)` for every line of `text` (without its line feed),
// where `cells` counts its tab-terminated cells.
template <class F>
void eachLine(std::string_view text, F&& each) {
  if (text.empty()) return;
  if (text.back() == '\n') text.remove_suffix(1);
  for (;;) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    each(line, static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t')));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// The widths of the blocks of each column, in order. A block of column k is
// a maximal run of lines with more than k cells: such a run always lies
// inside one block of column k-1.
std::vector<std::vector<std::size_t>> blockWidths(std::string_view text) {
  std::vector<std::vector<std::size_t>> blocks;
  std::vector<std::size_t> open;  // the widest cell so far of each open block
  auto close = [&](std::size_t from) {
    for (std::size_t k = from; k < open.size(); k++) blocks[k].push_back(open[k] + 2);
    open.resize(std::min(from, open.size()));
  };
  eachLine(text, [&](std::string_view line, std::size_t cells) {
    close(cells);
    open.resize(cells, 0);
    if (blocks.size() < cells) blocks.resize(cells);
    for (std::size_t k = 0; k < cells; k++) {
      auto tab = line.find('\t');
      open[k] = std::max(open[k], codePoints(line.substr(0, tab)));
      line.remove_prefix(tab + 1);
    }
  });
  close(0);
  return blocks;
}

// Lays `text` out in columns and hands the result to `emit` in parts of
// about kPart bytes: a table of millions of rows is never held twice.
template <class Emit>
bool layOut(std::string_view text, Emit&& emit) {
  auto blocks = blockWidths(text);
  std::vector<std::size_t> next(blocks.size(), 0), width(blocks.size(), 0);
  std::size_t before = 0;  // cells on the previous line
  std::string out;
  bool ok = true, first = true;
  eachLine(text, [&](std::string_view line, std::size_t cells) {
    if (!ok) return;
    if (!first) out += '\n';
    first = false;
    for (std::size_t k = 0; k < cells; k++) {
      if (k >= before) width[k] = blocks[k][next[k]++];
      auto tab = line.find('\t');
      std::string_view cell = line.substr(0, tab);
      out.append(cell);
      out.append(width[k] - codePoints(cell), ' ');
      line.remove_prefix(tab + 1);
    }
    out.append(line);
    before = cells;
    if (out.size() >= kPart) {
      ok = emit(out);
      out.clear();
    }
  });
  if (!text.empty() && text.back() == '\n') out += '\n';
  return ok && (out.empty() || emit(out));
}

}  // namespace

std::string Columns::align(std::string_view text) {
  std::string all;
  layOut(text, [&](std::string_view part) {
    all.append(part);
    return true;
  });
  return all;
}

base::Status Columns::flush() {
  std::string text = std::move(buf_);
  buf_ = std::string();
  base::Status written;
  layOut(text, [&](std::string_view part) {
    written = out_.write(part);
    return written.has_value();
  });
  return written;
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
