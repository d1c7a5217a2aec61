// File: shell/loopback_gate.h
//
// The request gate of a page server on loopback: the page and its bridge served over http on a
// loopback port to a browser (the dev bridge, and the Windows window, which is a browser in app
// mode on that address). Every other page that browser shows, and every process on the machine,
// can send requests to that port too, so the gate lets a request in only when
//   - Host names the server exactly as the page's address does (a name rebound to loopback by
//     another site is refused);
//   - Origin, where the browser sends one, is the server's own origin;
//   - Sec-Fetch-Site, where the browser sends one, says the page's own origin asked
//     ("same-origin"), or for the page's files also that the user opened the address ("none");
//     another port of the same loopback host is "same-site" and refused;
//   - for the bridge itself (calls, events, opening an address), the request carries the
//     per-start secret in the kSecretHeader header. The secret reaches the page only in the
//     fragment of the address it is opened with, which browsers never send to a server; no
//     query, no cookie. The page's files need no secret: script and style loads cannot carry a
//     header, and the files are public anyway.
// Header-only and without a server library, so every such server can use it as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.h"

namespace norvessa::shell {

class LoopbackGate {
 public:
  static constexpr char kSecretHeader[] = "X-Norvessa-Bridge-Token";
  static constexpr std::string_view kBridgePrefix = "/__bridge/";

  enum class Kind { kPageFile, kBridge };

  // The values that decide, as the request carries them; nullopt when a header is absent.
  struct Request {
    Kind kind = Kind::kBridge;
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> fetch_site;
    std::optional<std::string_view> secret;
  };

  // `authority`: host and port exactly as the page's address names the server
  // ("127.0.0.1:8123").
  LoopbackGate(std::string authority, std::string secret)
      : authority_(std::move(authority)),
        origin_("http://" + authority_),
        secret_(std::move(secret)) {}
  ~LoopbackGate() { encoding::Wipe(secret_); }
  LoopbackGate(const LoopbackGate&) = delete;
  LoopbackGate& operator=(const LoopbackGate&) = delete;

  // Everything under kBridgePrefix is the bridge; every other path is a page file (or none).
  static Kind KindOf(std::string_view path) {
    return path.starts_with(kBridgePrefix) ? Kind::kBridge : Kind::kPageFile;
  }

  bool Admits(const Request& r) const {
    if (r.host != std::string_view(authority_)) return false;
    if (r.origin && *r.origin != origin_) return false;
    if (r.fetch_site && *r.fetch_site != "same-origin" &&
        !(r.kind == Kind::kPageFile && *r.fetch_site == "none"))
      return false;
    return r.kind == Kind::kPageFile || (r.secret && SameSecret(*r.secret));
  }

  const std::string& authority() const { return authority_; }
  const std::string& secret() const { return secret_; }
  // The address to open the page with: the server's own, and the secret in the fragment.
  std::string PageAddress() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = origin_ + "/#token=";
    for (unsigned char c : secret_) {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == '_' || c == '~';
      if (plain) {
        out += char(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }
  // Overwrites the secret; nothing is admitted to the bridge afterwards.
  void Forget() {
    encoding::Wipe(secret_);
    secret_.clear();
  }

 private:
  // Takes as long for a near miss as for a wild guess, so timing tells nothing of the secret.
  bool SameSecret(std::string_view got) const {
    if (secret_.empty() || got.size() != secret_.size()) return false;
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < secret_.size(); ++i) diff = diff | (got[i] ^ secret_[i]);
    return diff == 0;
  }

  const std::string authority_;
  const std::string origin_;
  std::string secret_;
};

}  // namespace norvessa::shell
