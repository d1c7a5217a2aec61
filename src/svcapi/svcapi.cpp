/*
 * Turns records into length-prefixed frames and back, and keeps key-bearing text out of freed
 * memory. Writing goes through the wiped JSON tree in two passes: SerializedSize runs the
 * serializer into a counting sink to learn the exact length, then Serialize runs it again into a
 * buffer of that size. WriteFrameJson and EncodePayloadJson therefore allocate once, and
 * WriteFrameJson wipes its buffer. Reading uses ReadFull twice, once for the 4-byte header and
 * once for the body, with the size checked in between. WipeSecrets clears a connect request's key
 * fields down to their whole capacity.
 */
#include "svcapi/svcapi.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/encoding.h"

namespace norvessa::svcapi {

json::Value Bytes::ToJson() const {
  return json::Value(encoding::Base64Encode(std::span<const uint8_t>(data)));
}

Result<> Bytes::FromJson(const json::Value& v, Bytes& out) {
  // Null succeeds without touching out, so out keeps whatever it held before. Decode errors pass
  // through unwrapped, and out is assigned only once decoding has succeeded.
  if (v.is_null()) return {};
  if (!v.is_string())
    return Fail(Error("cannot decode " + json::TypeName(v) + " as base64 string"));
  auto decoded = encoding::Base64Decode(v.get_ref<const std::string&>());
  if (!decoded) return Fail(decoded.error());
  out.data = std::move(*decoded);
  return {};
}

namespace wiped {
namespace {

using nlohmann::detail::output_adapter_protocol;
using nlohmann::detail::serializer;

// Counts bytes without storing them, so measuring allocates nothing for the text. The counter it
// refers to outlives it, because Dump destroys the serializer, and with it this adapter, before
// SerializedSize returns.
class Counter final : public output_adapter_protocol<char> {
 public:
  explicit Counter(size_t& n) : n_(n) {}
  void write_character(char) override { ++n_; }
  void write_characters(const char*, size_t len) override { n_ += len; }

 private:
  size_t& n_;
};

class Filler final : public output_adapter_protocol<char> {
 public:
  explicit Filler(std::span<uint8_t> out) : out_(out) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, size_t len) override {
    // Clamps to the space left, so a short buffer truncates instead of overrunning. For example, a
    // 10-byte span with at_ at 8 and len 5 copies 2 bytes. With out sized by SerializedSize, len
    // is never cut.
    len = std::min(len, out_.size() - at_);
    std::memcpy(out_.data() + at_, s, len);
    at_ += len;
  }

 private:
  std::span<uint8_t> out_;
  size_t at_ = 0;
};

// json::Marshal's settings: compact, no \u escapes beyond what JSON needs, invalid UTF-8
// replaced. The serializer keeps the last stretch of escaped text in a buffer of its own, so
// it lives in storage that is wiped once it is done.
void Dump(const Json& j, std::shared_ptr<output_adapter_protocol<char>> out) {
  using S = serializer<Json>;
  alignas(S) unsigned char storage[sizeof(S)];
  auto* s = new (storage) S(std::move(out), ' ', nlohmann::detail::error_handler_t::replace);
  // The three trailing arguments mean no pretty printing, no ASCII-only escaping, and indent 0,
  // giving compact text. The ' ' passed at construction is the indent character, which compact
  // output never uses.
  s->dump(j, false, false, 0);
  // The destructor runs first so that the adapter's shared_ptr and the serializer's members are
  // released normally. Only then is the raw storage, still holding the escape buffer's bytes,
  // overwritten.
  s->~S();
  encoding::Wipe(storage, sizeof storage);
}

}  // namespace

size_t SerializedSize(const Json& j) {
  size_t n = 0;
  Dump(j, std::make_shared<Counter>(n));
  return n;
}

void Serialize(const Json& j, std::span<uint8_t> out) { Dump(j, std::make_shared<Filler>(out)); }

// The base64 text is made once at its final size and moved into the tree.
Json BytesValue(const Bytes& b) {
  std::string text = encoding::Base64Encode(std::span<const uint8_t>(b.data));
  String s(text.data(), text.size());
  // The std::string's allocator does not wipe, so its copy of the base64 text is wiped by hand
  // before it is freed.
  encoding::Wipe(text);
  return Json(std::move(s));
}

// Copies recursively, keeping object keys in v's iteration order, which the ordered_map preserves.
// Each number keeps the integer, unsigned or float kind it was parsed with, so the written text
// matches the input's form.
Json FromValue(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object: {
      Json o = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it)
        o[String(it.key().data(), it.key().size())] = FromValue(it.value());
      return o;
    }
    case json::Value::value_t::array: {
      Json a = Json::array();
      for (const auto& e : v) a.push_back(FromValue(e));
      return a;
    }
    case json::Value::value_t::string: {
      const auto& t = v.get_ref<const std::string&>();
      return Json(String(t.data(), t.size()));
    }
    case json::Value::value_t::boolean:
      return Json(v.get<bool>());
    case json::Value::value_t::number_integer:
      return Json(v.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      return Json(v.get<uint64_t>());
    case json::Value::value_t::number_float:
      return Json(v.get<double>());
    default:
      return Json(nullptr);  // null; binary values do not occur in JSON text
  }
}

}  // namespace wiped

namespace {

// Wipes all a string ever held, not only what it holds now, and empties it.
void WipeAll(std::string& s) {
  // Growing to capacity brings every byte the buffer ever held into range before Wipe runs. For
  // example, capacity 64 and size 10 means all 64 bytes are overwritten, and clear then leaves the
  // size at 0.
  s.resize(s.capacity());
  encoding::Wipe(s);
  s.clear();
}

}  // namespace

void WipeSecrets(ConnectRequest& req) {
  // Only these three fields are wiped. EndpointIP, TunnelName and the other fields are left as
  // they are.
  WipeAll(req.WGConf);
  WipeAll(req.PrivateKey);
  WipeAll(req.PresharedKeyHex);
}

static Error FrameTooLarge(uint64_t n) {
  return Error(fmt::format("svcapi: frame too large: {} > {}", n, kMaxFrameSize));
}

Result<> WriteFrameBody(Writer& w, std::string_view body) {
  // The check runs before the header is written, so an oversized body puts nothing on the stream.
  if (body.size() > kMaxFrameSize) return Fail(FrameTooLarge(body.size()));
  const uint32_t n = uint32_t(body.size());
  // Big-endian: a 300-byte body gives the header 00 00 01 2C. The cast above cannot truncate
  // because n is at most 65536.
  const uint8_t hdr[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  if (auto r = w.Write(hdr); !r) return Fail(Error::Wrap("svcapi: write hdr", r.error()));
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if (auto r = w.Write(bytes); !r) return Fail(Error::Wrap("svcapi: write body", r.error()));
  return {};
}

Result<> WriteFrameJson(Writer& w, const wiped::Json& value) {
  const size_t n = wiped::SerializedSize(value);
  // The limit is checked from the measured size, so an oversized tree is refused before any buffer
  // is allocated.
  if (n > kMaxFrameSize) return Fail(FrameTooLarge(n));
  // Header and body in one buffer of the frame's exact size, written in two writes.
  std::vector<uint8_t> frame(4 + n);
  frame[0] = uint8_t(n >> 24);
  frame[1] = uint8_t(n >> 16);
  frame[2] = uint8_t(n >> 8);
  frame[3] = uint8_t(n);
  wiped::Serialize(value, std::span(frame).subspan(4));
  Result<> res;
  if (auto r = w.Write(std::span(frame).first(4)); !r) {
    res = Fail(Error::Wrap("svcapi: write hdr", r.error()));
  } else if (auto r2 = w.Write(std::span(frame).subspan(4)); !r2) {
    res = Fail(Error::Wrap("svcapi: write body", r2.error()));
  }
  // Reached on success and on both failures, so the serialized text never outlives the call.
  encoding::Wipe(frame);
  return res;
}

Bytes EncodePayloadJson(const wiped::Json& value) {
  Bytes out;
  // Sized exactly, then filled. The returned bytes are not wiped here.
  out.data.resize(wiped::SerializedSize(value));
  wiped::Serialize(value, out.data);
  return out;
}

Result<> ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    // EndOfStream means the stream closed cleanly before any byte; UnexpectedEOF means it closed
    // mid-buffer. For example, a header read that gets 2 bytes and then 0 yields UnexpectedEOF.
    if (*n == 0) return Fail(got == 0 ? errors::EndOfStream() : errors::UnexpectedEOF());
    got += *n;
  }
  return {};
}

Result<std::string> ReadFrameBody(Reader& r) {
  uint8_t hdr[4];
  // The header error returns unwrapped, so the caller still sees EndOfStream when the peer closed
  // without sending.
  if (auto res = ReadFull(r, hdr); !res) return Fail(res.error());
  const uint32_t n =
      uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | uint32_t(hdr[3]);
  // Both checks run before the body string is allocated at n bytes.
  if (n == 0) return Fail("svcapi: zero-length frame");
  if (n > kMaxFrameSize) return Fail(FrameTooLarge(n));
  std::string body(n, '\0');
  auto span = std::span(reinterpret_cast<uint8_t*>(body.data()), body.size());
  if (auto res = ReadFull(r, span); !res) {
    // A partly filled body is wiped before it is dropped.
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
