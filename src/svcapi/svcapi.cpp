#include "svcapi/svcapi.h"

#include <fmt/format.h>

#include "core/encoding.h"

namespace norvessa::svcapi {

json::Value Bytes::ToJson() const {
  return json::Value(encoding::Base64Encode(std::span<const uint8_t>(data)));
}

Result<> Bytes::FromJson(const json::Value& v, Bytes& out) {
  if (v.is_null()) return {};
  if (!v.is_string())
    return Fail(Error("cannot decode " + json::TypeName(v) + " as base64 string"));
  auto decoded = encoding::Base64Decode(v.get_ref<const std::string&>());
  if (!decoded) return Fail(decoded.error());
  out.data = std::move(*decoded);
  return {};
}

void WipeSecrets(ConnectRequest& req) {
  encoding::Wipe(req.WGConf);
  encoding::Wipe(req.PrivateKey);
  encoding::Wipe(req.PresharedKeyHex);
}

static Error FrameTooLarge(uint64_t n) {
  return Error(fmt::format("svcapi: frame too large: {} > {}", n, kMaxFrameSize));
}

Result<> WriteFrameBody(Writer& w, std::string_view body) {
  if (body.size() > kMaxFrameSize) return Fail(FrameTooLarge(body.size()));
  const uint32_t n = uint32_t(body.size());
  const uint8_t hdr[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  if (auto r = w.Write(hdr); !r) return Fail(Error::Wrap("svcapi: write hdr", r.error()));
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if (auto r = w.Write(bytes); !r) return Fail(Error::Wrap("svcapi: write body", r.error()));
  return {};
}

Result<> ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(got == 0 ? errors::EndOfStream() : errors::UnexpectedEOF());
    got += *n;
  }
  return {};
}

Result<std::string> ReadFrameBody(Reader& r) {
  uint8_t hdr[4];
  if (auto res = ReadFull(r, hdr); !res) return Fail(res.error());
  const uint32_t n =
      uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | uint32_t(hdr[3]);
  if (n == 0) return Fail("svcapi: zero-length frame");
  if (n > kMaxFrameSize) return Fail(FrameTooLarge(n));
  std::string body(n, '\0');
  auto span = std::span(reinterpret_cast<uint8_t*>(body.data()), body.size());
  if (auto res = ReadFull(r, span); !res) {
    encoding::Wipe(body);
    return Fail(Error::Wrap("svcapi: read body", res.error()));
  }
  return body;
}

Error UnmarshalError(const Error& cause) { return Error::Wrap("svcapi: unmarshal", cause); }

Error UnmarshalPayloadError(const Error& cause) {
  return Error::Wrap("svcapi: unmarshal payload", cause);
}

}  // namespace norvessa::svcapi
