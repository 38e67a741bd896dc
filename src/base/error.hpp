#pragma once
// Errors are values: an immutable chain of texts. Each layer puts its context
// in front of the text of the error it wraps and keeps that error reachable,
// so callers can test a chain for a shared error value (`is`) or for a typed
// payload (`as<T>`).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A new error with the given text and no cause.
  explicit Error(std::string text);

  // A new error with the given text that wraps `cause`.
  static Error wrap(std::string text, const Error& cause);

  // A new error with a typed payload, found again by `as<T>()`.
  template <class T>
  static Error with(T payload, std::string text, const Error* cause = nullptr) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    if (cause) node->cause = cause->node_;
    node->payload = std::make_shared<const T>(std::move(payload));
    node->type = &typeid(T);
    return Error(std::move(node));
  }

  const std::string& text() const { return node_->text; }

  // True when `target` (by identity) is this error or one it wraps.
  bool is(const Error& target) const;

  // The first payload of type T in the chain, or null.
  template <class T>
  const T* as() const {
    for (const Node* n = node_.get(); n; n = n->cause.get())
      if (n->type && *n->type == typeid(T)) return static_cast<const T*>(n->payload.get());
    return nullptr;
  }

  // The wrapped error, if any.
  std::optional<Error> cause() const;

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the error that kept it from being made. Ignoring one is a
// compile error: a failure must be handled or propagated (`TRY`), and a
// deliberate discard says so with a cast to void.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}

  // Two Results compare as std::expected does. Without this, comparing them
  // tries std::expected's value comparison, whose noexcept recurses; the
  // constraints keep it from taking a value that converts to a Result.
  template <class A, class B>
    requires std::is_same_v<A, Result> && std::is_same_v<B, Result>
  friend bool operator==(const A& a, const B& b) {
    using Base = std::expected<T, Error>;
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Returns from the enclosing function with the error of a failed Result or
// Status (an expression or a variable that holds one); C++ has no `?`.
// CO_TRY is the same for coroutines.
#define TRY(...)                                                             \
  do {                                                                       \
    if (auto&& base_try_result = (__VA_ARGS__); !base_try_result)            \
      return ::base::fail(base_try_result.error());                          \
  } while (false)
#define CO_TRY(...)                                                          \
  do {                                                                       \
    if (auto&& base_try_result = (__VA_ARGS__); !base_try_result)            \
      co_return ::base::fail(base_try_result.error());                       \
  } while (false)

namespace detail {
template <class T>
const Error* first_error(const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>)
    return &v;
  else
    return nullptr;
}
}  // namespace detail

// Formats a message with {fmt}; the first Error among the arguments is
// printed as its text and becomes the wrapped cause (like a %w verb).
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  std::string text = fmt::format(f, std::forward<A>(args)...);
  const Error* cause = nullptr;
  ((cause = cause ? cause : detail::first_error(args)), ...);
  return cause ? Error::wrap(std::move(text), *cause) : Error(std::move(text));
}

// Errors of the operating system: the text of errno, testable by number.
struct SysError {
  int code = 0;
};
Error sys_error(int code);  // strerror text, SysError payload

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
