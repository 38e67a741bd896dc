// The completion walk over arbitrary words, through the entry that the
// __complete command uses, with the real command table. Words are split at
// NUL bytes, which no argument can hold. The answer must stay in its
// protocol: valid UTF-8 lines of a text and at most one tab-separated
// description, no control characters, and a last line ":N" with a known
// directive.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include "fuzz_support.hpp"
#include "base/text.hpp"
#include "ostrelctl/cli.hpp"
#include "ostrelctl/complete.hpp"

namespace {

using fuzz::check;

class StringWriter final : public ostrelctl::Writer {
 public:
  base::Status write(std::string_view s) override {
    out += s;
    return {};
  }
  std::string out;
};

// --key-file would let a word name a key and the walk would then dial
// whatever --addr says: no key, no connection.
bool namesKeyFile(std::string_view word) {
  if (!word.starts_with('-')) return false;
  word.remove_prefix(std::min(word.find_first_not_of('-'), word.size()));
  return word.substr(0, word.find('=')) == "key-file";
}

void checkAnswer(std::string_view out) {
  check(out.ends_with('\n'), "answer without a final line end");
  out.remove_suffix(1);
  auto last = out.rfind('\n');
  std::string_view directive = out.substr(last == std::string_view::npos ? 0 : last + 1);
  check(directive.size() == 2 && directive[0] == ':' && directive[1] >= '0' && directive[1] <= '7',
        "bad directive line");
  std::string_view lines = last == std::string_view::npos ? "" : out.substr(0, last);
  check(base::valid_utf8(lines), "answer is not UTF-8");
  int tabs = 0;
  for (char c : lines) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') tabs = 0;
    if (c == '\t') check(++tabs == 1, "more than one tab on a line");
    check(u >= 0x20 || c == '\t' || c == '\n', "control character in the answer");
    check(u != 0x7f, "DEL in the answer");
  }
}

std::size_t threadCount() {
  std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(tasks, {}));
}

// Live values load the key on a detached thread, which may still be freeing
// its result when the walk has returned; the leak check after each input
// must not catch it half done.
void awaitDetachedThreads(std::size_t before) {
  for (int i = 0; i < 2000 && threadCount() > before; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ostrelctl::Args words;
  for (std::size_t start = 0;;) {
    auto nul = in.find('\0', start);
    auto word = in.substr(start, nul - start);
    if (!namesKeyFile(word)) words.emplace_back(word);
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const std::size_t threads = threadCount();
  StringWriter out, err;
  ostrelctl::cli c;
  c.stdout_ = &out;
  c.stderr_ = &err;
  c.getenv = [](std::string_view) { return std::string(); };
  ostrelctl::completeWords(c, words);
  checkAnswer(out.out);
  check(err.out.empty(), "completion wrote to standard error");
  auto got = ostrelctl::complete(c, words);
  std::string cur = words.empty() ? "" : words.back();
  for (const auto& cand : got.cands) check(cand.text.starts_with(cur), "candidate of another word");
  awaitDetachedThreads(threads);
  return 0;
}
