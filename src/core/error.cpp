#include "core/error.h"

#include <cstring>
#include <system_error>

namespace norvessa {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, {}})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + ": " + cause.message());
  e.node_ = std::make_shared<const Node>(
      Node{e.node_->text, std::make_shared<const Error>(cause), std::any()});
  return e;
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

namespace errors {
const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}
const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}
const Error& EndOfStream() {
  static const Error e("EOF");
  return e;
}
const Error& UnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}
const Error& IOTimeout() {
  static const Error e("i/o timeout");
  return e;
}
}  // namespace errors

Error SystemError(int errnum) {
  // The library's text for the errno (strerror's), safe from any thread.
  std::string lower = std::generic_category().message(errnum);
  // System texts begin with a capital ("No such file or directory"); error texts here are
  // lower case throughout.
  if (!lower.empty() && lower[0] >= 'A' && lower[0] <= 'Z') lower[0] = char(lower[0] - 'A' + 'a');
  return Error::WithPayload(std::move(lower), SysErrno{errnum});
}

}  // namespace norvessa
