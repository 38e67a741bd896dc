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

// The C library capitalises its texts ("Permission denied"); messages here
// continue a sentence ("open /x: permission denied"). Acronyms stay as they are.
Error sys_error(int code) {
  std::string text = std::strerror(code);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error::with(SysError{code}, std::move(text));
}

}  // namespace base
