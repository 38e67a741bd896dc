// Frame reader fed with arbitrary bytes: it must refuse or open frames,
// never crash, and whatever it opens must have come from a sealed frame.

#include <cstring>
#include <vector>

#include "ostrel/wire/wire.hpp"

namespace {

class BytesStream final : public ostrel::wire::Stream {
 public:
  BytesStream(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  base::Status ReadFull(std::span<std::uint8_t> out) override {
    if (pos_ == n_ && !out.empty()) return base::fail(base::kEOF);
    if (n_ - pos_ < out.size()) {
      pos_ = n_;
      return base::fail(base::kUnexpectedEOF);
    }
    std::memcpy(out.data(), d_ + pos_, out.size());
    pos_ += out.size();
    return {};
  }
  base::Status WriteAll(std::span<const std::uint8_t> d) override {
    written.insert(written.end(), d.begin(), d.end());
    return {};
  }
  std::vector<std::uint8_t> written;

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::wire::Key32 k1, k2;
  k1.fill(1);
  k2.fill(2);
  // Arbitrary bytes as frames: at most a few reads until the stream ends.
  BytesStream in(data, size);
  ostrel::wire::Conn reader(in, ostrel::wire::kServerLimit, 1 << 16, k1, k2);
  for (int i = 0; i < 8; i++)
    if (!reader.ReadMessage()) break;

  // The same bytes as a message must come back unchanged through a frame.
  if (size + ostrel::wire::kTagSize <= (1u << 16)) {
    BytesStream pipe(nullptr, 0);
    ostrel::wire::Conn writer(pipe, 1 << 16, 1 << 16, k1, k2);
    if (!writer.WriteMessage(std::span(data, size))) __builtin_trap();
    BytesStream back(pipe.written.data(), pipe.written.size());
    ostrel::wire::Conn opener(back, 1 << 16, 1 << 16, k2, k1);
    auto m = opener.ReadMessage();
    if (!m || m->size() != size || (size && std::memcmp(m->data(), data, size) != 0)) __builtin_trap();
  }
  return 0;
}
