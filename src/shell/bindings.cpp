/*
 * Builds error texts for binding arguments and dispatches a named call, with its argument array,
 * to its registered handler.
 */
#include <string>

#include "shell/shell.h"

namespace norvessa::shell {

namespace detail {

// With want 1 and got 2 this reads "name: expected 1 argument, got 2".
Error WrongCount(std::string_view name, size_t want, size_t got) {
  return Error(std::string(name) + ": expected " + std::to_string(want) + " argument" +
               (want == 1 ? "" : "s") + ", got " + std::to_string(got));
}

Error BadArgument(std::string_view name, size_t index, const Error& cause) {
  return Error::Wrap(std::string(name) + ": argument " + std::to_string(index + 1), cause);
}

}  // namespace detail

Result<json::Value> Bindings::Call(std::string_view name, const json::Value& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return Fail("unknown operation \"" + std::string(name) + "\"");
  // A call with no arguments at all counts as an empty array; anything else must be an array.
  if (args.is_null()) return it->second(json::Value::array());
  if (!args.is_array()) {
    return Fail(std::string(name) + ": arguments: " + json::TypeError("", "array", args).message());
  }
  return it->second(args);
}

}  // namespace norvessa::shell
