#include <arpa/inet.h>
#include <openssl/rand.h>

#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "account.h"
#include "core/encoding.h"

namespace norvessa::devstack::account {

std::string Now3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  // The output has twice as many hex characters as there are bytes, e.g. 16 bytes give 32.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  std::string out = encoding::HexEncode(b);
  encoding::Wipe(b);
  return out;
}

bool ValidWGKey(std::string_view b64) {
  // Padded base64 of 32 bytes is exactly 44 characters; the decoded size check still rejects
  // 44-character text that decodes to another length.
  if (b64.size() != 44) return false;
  auto raw = encoding::Base64Decode(b64);
  return raw && raw->size() == 32;
}

bool ValidCIDR(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(cidr.substr(0, slash));
  std::string_view bits = cidr.substr(slash + 1);
  int prefix = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  // The whole suffix must be a decimal number: "/8x" and "/" fail, while "/-1" parses and then
  // fails the range check below.
  if (ec != std::errc() || p != bits.data() + bits.size() || bits.empty()) return false;
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return prefix >= 0 && prefix <= 32;
  if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) return prefix >= 0 && prefix <= 128;
  return false;
}

std::optional<std::string> NormalizeDomain(std::string_view domain) {
  while (!domain.empty() && std::isspace(static_cast<unsigned char>(domain.front())))
    domain.remove_prefix(1);
  while (!domain.empty() && std::isspace(static_cast<unsigned char>(domain.back())))
    domain.remove_suffix(1);
  if (domain.empty() || domain.size() > 253) return std::nullopt;
  std::string out;
  size_t label = 0;
  for (char ch : domain) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '.') {
      // label counts the characters since the last dot, so a leading dot or ".." fails here and a
      // trailing dot fails after the loop.
      if (label == 0) return std::nullopt;
      label = 0;
    } else if (std::isalnum(c) || c == '-' || c == '_') {
      if (++label > 63) return std::nullopt;
    } else {
      return std::nullopt;
    }
    // Kept characters are lowercased: "Api.Example" gives "api.example".
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  if (label == 0) return std::nullopt;
  return out;
}

Result<Seed> LoadSeed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("seed: cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  Seed seed;
  if (auto r = json::Unmarshal(ss.str(), seed); !r)
    return Fail(Error::Wrap("seed: " + path, r.error()));
  std::set<std::string> emails, user_ids, server_ids;
  for (const auto& u : seed.Users) {
    if (u.ID.empty() || u.Email.empty()) return Fail("seed: a user without id or email");
    if (!emails.insert(u.Email).second) return Fail("seed: duplicate email " + u.Email);
    if (!user_ids.insert(u.ID).second) return Fail("seed: duplicate user id " + u.ID);
  }
  for (const auto& s : seed.Servers) {
    if (s.ID.empty()) return Fail("seed: a server without id");
    if (!server_ids.insert(s.ID).second) return Fail("seed: duplicate server id " + s.ID);
    if (!ValidWGKey(s.WGPublicKey)) return Fail("seed: server " + s.ID + ": bad wg_public_key");
  }
  for (const auto& id : seed.Unreachable) {
    if (!server_ids.contains(id)) return Fail("seed: unreachable: no server " + id);
  }
  if (seed.DNS.empty()) seed.DNS = "10.64.0.1";
  return seed;
}

}  // namespace norvessa::devstack::account
