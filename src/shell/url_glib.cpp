/*
 * Accepts a URL only when GLib parses it with scheme http or https and a non-empty host; every
 * refusal is the one shared error.
 */
#include <glib.h>

#include <string>

#include "shell/shell.h"

namespace norvessa::shell {

Result<> CheckOpenableURL(std::string_view url) {
  static const Error kRefused("shell: open url: only http and https addresses can be opened");
  std::string text(url);
  // An embedded NUL would cut the text short at c_str(), so GLib would judge a different address
  // than the one given.
  if (text.find('\0') != std::string::npos) return Fail(kRefused);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return Fail(kRefused);
  std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool ok = (scheme == "http" || scheme == "https") && host != nullptr && *host != '\0';
  g_uri_unref(uri);
  if (!ok) return Fail(kRefused);
  return {};
}

}  // namespace norvessa::shell
