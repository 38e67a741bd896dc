#include "base/error.hpp"

#include <cstring>

namespace base {

Error::Error(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node_ = std::move(node);
}

Error Error::wrap(std::string text, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->cause = cause.node_;
  return Error(std::move(node));
}

bool Error::is(const Error& target) const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error sys_error(int code) { return Error::with(SysError{code}, std::strerror(code)); }

}  // namespace base
