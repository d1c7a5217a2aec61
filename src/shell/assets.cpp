/*
 * Serves the page's embedded files: FindAsset maps a request path to an embedded file and uses
 * ContentTypeFor for its type. PageCSP takes the Content-Security-Policy from the meta tag in the
 * embedded index.html once, with a fixed policy as fallback, and ThemeBackground gives the
 * window's colour.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>

#include "shell/internal.h"

namespace norvessa::shell::internal {

namespace {

// Extensions are in lower case with their leading dot, and ContentTypeFor compares a path's
// extension against each in turn.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kContentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
}};

// Written by the page itself: <meta http-equiv="Content-Security-Policy" content="...">.
std::string ExtractCSP(std::string_view html) {
  // Only the first tag with this attribute counts; the '<' before it and the '>' after it bound
  // the element searched for content=".
  auto tag = html.find("http-equiv=\"Content-Security-Policy\"");
  if (tag == std::string_view::npos) return {};
  auto open = html.rfind('<', tag);
  auto close = html.find('>', tag);
  if (open == std::string_view::npos || close == std::string_view::npos) return {};
  std::string_view meta = html.substr(open, close - open);
  auto key = meta.find("content=\"");
  if (key == std::string_view::npos) return {};
  // 9 is the length of content=" so meta now starts at the policy's first character; a content
  // attribute in single quotes yields an empty policy.
  meta.remove_prefix(key + 9);
  auto end = meta.find('"');
  if (end == std::string_view::npos) return {};
  std::string csp(meta.substr(0, end));
  // The attribute may carry HTML entities for the quotes around keywords.
  for (auto [from, to] :
       {std::pair{"&#39;", "'"}, std::pair{"&quot;", "\""}, std::pair{"&amp;", "&"}}) {
    // &amp; is replaced last so that "&amp;quot;" ends as the text &quot; rather than a quote.
    for (size_t at; (at = csp.find(from)) != std::string::npos;) csp.replace(at, strlen(from), to);
  }
  return csp;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  auto dot = path.rfind('.');
  // A dot before the last '/' belongs to a folder, not the file: "/a.b/c" gets
  // application/octet-stream.
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kContentTypes) {
      // Both ranges must have the same length, and only the path's side is lower-cased, so
      // "/logo.PNG" matches ".png".
      if (std::equal(e.begin(), e.end(), ext.begin(), ext.end(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
          }))
        return type;
    }
  }
  return "application/octet-stream";
}

std::optional<Asset> FindAsset(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  // "/" serves index.html; other paths must equal an embedded path exactly, without the leading
  // slash.
  if (path.empty()) path = "index.html";
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (path == kEmbeddedFiles[i].path) return Asset{ContentTypeFor(path), kEmbeddedFiles[i].bytes};
  }
  return std::nullopt;
}

const std::string& PageCSP() {
  // The policy is computed on the first call only, and the language makes this initialisation run
  // once even across threads.
  static const std::string csp = [] {
    auto index = FindAsset("/index.html");
    std::string found = index ? ExtractCSP(index->body) : std::string();
    if (!found.empty()) return found;
    // A page that declares none still gets the policy the front end is written against.
    return std::string(
        "default-src 'self' 'unsafe-inline'; connect-src 'self' http://127.0.0.1:8080 "
        "ws://127.0.0.1:* norvessa:; img-src 'self' data:");
  }();
  return csp;
}

}  // namespace norvessa::shell::internal

namespace norvessa::shell {

// The page's palettes (its style sheet's --bg): the window shows the same colour before the page
// has drawn, so it never flashes another.
Rgba ThemeBackground(std::string_view theme) {
  // Any theme other than "light", an empty one included, gets the dark colour.
  if (theme == "light") return {245, 246, 248, 255};
  return {12, 13, 16, 255};
}

}  // namespace norvessa::shell
