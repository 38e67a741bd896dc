#pragma once
// One request as an operation builds it, and the destinations that a
// successful answer's body goes to.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace ostrel {

using Query = std::map<std::string, std::string>;

// How long a generic request (Requester::Call) lets the server take.
inline constexpr std::chrono::seconds kGenericWait{300};

// One request, built by an operation.
struct call {
  std::string method;
  std::string path;
  Query query;
  std::optional<std::string> body;  // encoded JSON; absent: no body
  std::chrono::seconds wait{0};     // how long the server may take (no caller deadline)
  // The body is compact JSON with "<", ">" and "&" escaped, as an operation
  // writes it, and goes into the envelope unchecked: an upload chunk's
  // 700 KB of base64 need no pass to validate and compact them.
  bool Compact = false;

  base::Result<std::string> encode() const;
};

// The raw result of a generic request.
struct Response {
  int Status = 0;
  std::string Body;  // raw JSON; empty when absent or null
};

// Where a successful body goes.
class Dest {
 public:
  virtual ~Dest() = default;
  // Called for a 2xx answer with its status and raw body (empty when absent).
  virtual base::Status Accept(int status, std::string_view body) = 0;
};

// Records decode through `from_json(const base::json::Value&, T&)`. Text
// that is not UTF-8 reads as U+FFFD: one odd byte in a name must not cost
// the whole answer.
template <class T>
class RecordDest final : public Dest {
 public:
  explicit RecordDest(T& out) : out_(out) {}
  base::Status Accept(int, std::string_view body) override {
    if (body.empty()) return {};
    auto v = base::json::parse(body, base::json::Utf8::Replace);
    if (!v) return base::fail(base::errorf("ostrel: decode response: {}", v.error()));
    if (auto st = from_json(*v, out_); !st)
      return base::fail(base::errorf("ostrel: decode response: {}", st.error()));
    return {};
  }

 private:
  T& out_;
};

class ResponseDest final : public Dest {
 public:
  explicit ResponseDest(Response& r) : r_(r) {}
  base::Status Accept(int status, std::string_view body) override;

 private:
  Response& r_;
};

// Keeps the raw JSON of the body (the command line prints it as it came).
class RawDest final : public Dest {
 public:
  explicit RawDest(std::string& out) : out_(out) {}
  base::Status Accept(int, std::string_view body) override {
    if (!body.empty()) out_.assign(body);
    return {};
  }

 private:
  std::string& out_;
};

// A context that carries `buf`: every 2xx answer stores its raw body there.
base::Context WithRawBody(const base::Context& ctx, std::string* buf);

// The raw-body slot that the context carries, or null. A slot set to null
// hides the slots of outer contexts (a transfer keeps its chunks out of the
// caller's slot that way).
std::string* RawBodySlot(const base::Context& ctx);

}  // namespace ostrel
