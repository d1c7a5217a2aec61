// File: core/error.h
//
// Errors are immutable values: a printed text, an optional wrapped cause and an optional typed
// payload. Copies share one node, so a sentinel keeps its identity however often it is copied
// and wrapped; `is` compares identity through the cause chain, `as<T>` finds a payload.
// Nothing in this codebase throws across a module boundary: operations return Result<T>.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace norvessa {

class Error {
 public:
  // A plain error with this text.
  explicit Error(std::string text);

  // An error carrying a typed payload that callers can find with as<T>().
  template <class T>
  static Error WithPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.node_ = std::make_shared<const Node>(Node{e.node_->text, nullptr, std::any(std::move(payload))});
    return e;
  }

  // "prefix: <cause text>", keeping the cause reachable.
  static Error Wrap(std::string_view prefix, const Error& cause);

  const std::string& message() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps is `target` itself (identity, not text).
  bool is(const Error& target) const;

  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* as() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::any payload;
  };
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// Shared error values, compared by identity.
namespace errors {
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
const Error& EndOfStream();       // "EOF": the stream ended before the first byte
const Error& UnexpectedEOF();     // "unexpected EOF": the stream ended inside a read
const Error& IOTimeout();         // "i/o timeout": a read or write deadline passed
}  // namespace errors

// An error for a failed system call: the text of strerror(errnum), with the errno as payload.
struct SysErrno {
  int code;
};
Error SystemError(int errnum);

}  // namespace norvessa
