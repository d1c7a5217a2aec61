/*
 * Tests the svcapi wire layer: the JSON text of each request and response record, the
 * length-prefixed frames that WriteFrame writes and ReadFrame reads, and payload decoding.
 * MemReader and MemWriter stand in for a connection. The reader hands out stored bytes a few at a
 * time, so ReadFrame has to loop. The writer keeps each Write call apart, so a test can check that
 * the header and body go out separately and can make one chosen write fail. Expected frames are
 * built with Header, Frame and json::Marshal, so svcapi's own serializer is checked against
 * Marshal byte for byte.
 */
#include "svcapi/svcapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"

namespace norvessa::svcapi {
namespace {

// Hands out its bytes `chunk` at a time, so every multi-read path is taken.
class MemReader : public Reader {
 public:
  // chunk defaults to 1, so a reader built with only data returns one byte per Read.
  explicit MemReader(std::string data, size_t chunk = 1) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // n is the smallest of the caller's buffer, the chunk and the bytes left. At the end it is 0,
    // and the empty-stream case shows ReadFrame reports that as EOF.
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // Lets ReadFailures check where ReadFrame stopped, for example that a bad length leaves the body
  // unread.
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Records each Write call; fails the call numbered `fail_at` (0-based) with `err`.
class MemWriter : public Writer {
 public:
  // The default fail_at of -1 never equals a size, so a default writer accepts every call.
  explicit MemWriter(int fail_at = -1, Error err = errors::IOTimeout())
      : fail_at_(fail_at), err_(std::move(err)) {}
  Result<> Write(std::span<const uint8_t> buf) override {
    // A failing call is not recorded. With fail_at 1, the header lands in writes[0] and the body
    // write fails.
    if (int(writes.size()) == fail_at_) return Fail(err_);
    writes.emplace_back(buf.begin(), buf.end());
    return {};
  }
  // Joins the recorded writes in order, which gives the byte stream a peer would see.
  std::string all() const {
    std::string s;
    for (auto& w : writes) s.append(w.begin(), w.end());
    return s;
  }
  std::vector<std::string> writes;

 private:
  int fail_at_;
  Error err_;
};

// Most significant byte first, with char() keeping the low 8 bits of each shift. For example,
// Header(65537) gives the bytes 00 01 00 01.
std::string Header(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

// Frame("{}") is 00 00 00 02 followed by the two body bytes.
std::string Frame(const std::string& body) { return Header(uint32_t(body.size())) + body; }

std::string Text(const Bytes& b) { return std::string(b.view()); }

TEST(Records, KeysOrderAndOmission) {
  // Fills every field, including the pre-shared key and subnet list that the shorter
  // ConnectRequest case leaves empty and so omits.
  ConnectRequest full{
      "[Interface]",     "a2V5", "127.0.0.1", true, "Norvessa", std::string(64, 'a'),
      {"192.168.0.0/16"}};
  // Across these cases, StatusResponse drops false, zero and empty fields except connected.
  // PingResponse and ConnectResponse still write their zero values, so omission differs from
  // record to record. Envelope and Response leave out an empty payload and empty error fields, and
  // a present payload is written as a base64 string.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Text(*EncodePayload(PingRequest{})), "{}"},
      {Text(*EncodePayload(StatusRequest{})), "{}"},
      {Text(*EncodePayload(DisconnectRequest{})), "{}"},
      {Text(*EncodePayload(DisconnectRequest{"reboot"})), R"({"after_disconnect":"reboot"})"},
      {Text(*EncodePayload(ConnectRequest{"c", "k", "e", false, "Norvessa", "", {}})),
       R"({"wg_conf":"c","private_key":"k","endpoint_ip":"e","kill_switch":false,"tunnel_name":"Norvessa"})"},
      {Text(*EncodePayload(full)),
       R"({"wg_conf":"[Interface]","private_key":"a2V5","endpoint_ip":"127.0.0.1","kill_switch":true,"tunnel_name":"Norvessa","preshared_key_hex":")" +
           std::string(64, 'a') + R"(","lan_subnets":["192.168.0.0/16"]})"},
      {Text(*EncodePayload(StatusResponse{})), R"({"connected":false})"},
      {Text(*EncodePayload(
           StatusResponse{true, "10.64.0.2", "127.0.0.1:51820", 1, 2, 3, true, "", false, 0, {}})),
       R"({"connected":true,"assigned_ip":"10.64.0.2","endpoint":"127.0.0.1:51820","bytes_rx":1,"bytes_tx":2,"last_handshake_unix":3,"kill_switch_on":true})"},
      // The service's view: a handshake this very second still has its age, 0.
      {Text(*EncodePayload(
           StatusResponse{true, "10.64.0.2", "", 0, 0, 5, false, "offline", true, 1320, 0, true})),
       R"({"connected":true,"assigned_ip":"10.64.0.2","last_handshake_unix":5,"health":"offline","dns_overridden":true,"mtu":1320,"handshake_age_seconds":0,"captive_portal":true})"},
      {Text(*EncodePayload(PingResponse{})), R"({"service_version":"","uptime_seconds":0})"},
      {Text(*EncodePayload(ConnectResponse{})), R"({"tunnel_name":"","kill_switch_on":false})"},
      {json::Marshal(Envelope{1, "ping", *EncodePayload(PingRequest{})}),
       R"({"v":1,"kind":"ping","payload":"e30="})"},
      {json::Marshal(Envelope{1, "ping", {}}), R"({"v":1,"kind":"ping"})"},
      {json::Marshal(Response{1, "", "", {}}), R"({"v":1})"},
      {json::Marshal(Response{1, "no", "E1", *EncodePayload(PingRequest{})}),
       R"({"v":1,"error":"no","error_code":"E1","payload":"e30="})"},
  };
  // EXPECT rather than ASSERT, so one mismatch does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Frames and payloads are written by svcapi's own serializer, not json::Marshal; the text must
// be the same to the byte for whatever a configuration can hold.
TEST(Records, WrittenTextIsJsonMarshals) {
  // The texts cover JSON escapes, control bytes, valid multi-byte UTF-8, broken and cut UTF-8, and
  // a long string ending mid-sequence. The NUL case needs its explicit length of 10, or the string
  // would stop at the NUL.
  const std::string texts[] = {
      "",
      "[Interface]\r\nPrivateKey = \"x\"\\\t\b\f",
      std::string("nul\0and\x01\x1f\x7f", 10),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
      "bad \xff\xfe utf-8 \xc3 cut \xe2\x82",
      std::string(3000, 'w') + "\xf0\x9f",
  };
  for (const auto& t : texts) {
    // Every string field and both list entries carry the same text, with an empty entry between
    // them.
    ConnectRequest req{t, t, t, true, t, t, {t, "", t}};
    EXPECT_EQ(Text(*EncodePayload(req)), json::Marshal(req));
    Envelope env{1, t, *EncodePayload(req)};
    MemWriter w;
    ASSERT_TRUE(WriteFrame(w, env).has_value());
    EXPECT_EQ(w.all(), Frame(json::Marshal(env)));
    // A negative version checks signed numbers in the frame writer. The payload bytes are reused
    // from the envelope.
    Response resp{-7, t, t, env.Payload};
    MemWriter w2;
    ASSERT_TRUE(WriteFrame(w2, resp).has_value());
    EXPECT_EQ(w2.all(), Frame(json::Marshal(resp)));
  }
  // A plain json::Value reaches value kinds no record has: a negative integer, the largest uint64,
  // a fraction, null and a mixed array.
  json::Value raw = {
      {"kind", "x\x01\xff"},   {"n", -1}, {"u", 18446744073709551615u}, {"f", 0.5}, {"z", nullptr},
      {"a", {1, "two", false}}};
  MemWriter w;
  ASSERT_TRUE(WriteFrame(w, raw).has_value());
  EXPECT_EQ(w.all(), Frame(json::Marshal(raw)));
}

TEST(Frames, RoundTripUpToTheLimitAndRefusePastIt) {
  // {"v":1,"kind":"<k>"} is 17 bytes around the kind.
  for (size_t size : {size_t(18), size_t(kMaxFrameSize)}) {
    Envelope env{1, std::string(size - 17, 'k'), {}};
    MemWriter w;
    ASSERT_TRUE(WriteFrame(w, env).has_value());
    ASSERT_EQ(w.writes.size(), 2u) << "header and body go in two writes";
    EXPECT_EQ(w.writes[0], Header(uint32_t(size)));
    EXPECT_EQ(w.writes[1].size(), size);
    // 4096-byte reads still take several calls for a 65536-byte frame.
    MemReader r(w.all(), 4096);
    Envelope back;
    ASSERT_TRUE(ReadFrame(r, back).has_value());
    EXPECT_EQ(back.Kind, env.Kind);
  }
  MemWriter w;
  // The body here is 65537 bytes. It is refused before anything is written, so writes stays empty.
  auto res = WriteFrame(w, Envelope{1, std::string(kMaxFrameSize + 1 - 17, 'k'), {}});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "svcapi: frame too large: 65537 > 65536");
  EXPECT_TRUE(w.writes.empty());
}

TEST(Frames, ReadFailures) {
  // Sentinel meaning that the whole input must have been read.
  constexpr size_t kAll = ~size_t(0);
  const std::string big_body(100, 'x');
  // Two bytes of header give "unexpected EOF", while no bytes give plain "EOF". A bad length stops
  // after the 4 header bytes. In "body cut", 2 of the 5 announced body bytes arrive, so 6 are
  // consumed. JSON errors come only after the full frame has been read. A payload must be a base64
  // string, not an object.
  struct Case {
    const char* name;
    std::string input;
    std::string want;
    size_t consumed;     // bytes the reader took
    const Error* cause;  // a shared error the result must wrap, or null
  } cases[] = {
      {"empty stream", "", "EOF", 0, &errors::EndOfStream()},
      {"short header", std::string("\0\0", 2), "unexpected EOF", 2, &errors::UnexpectedEOF()},
      {"zero length", Header(0) + "{}", "svcapi: zero-length frame", 4, nullptr},
      {"one past limit", Header(65537) + big_body, "svcapi: frame too large: 65537 > 65536", 4,
       nullptr},
      {"huge", Header(0xFFFFFFFF) + big_body, "svcapi: frame too large: 4294967295 > 65536", 4,
       nullptr},
      {"body ends at once", Header(2), "svcapi: read body: EOF", 4, &errors::EndOfStream()},
      {"body cut", Header(5) + "{}", "svcapi: read body: unexpected EOF", 6,
       &errors::UnexpectedEOF()},
      {"not an object", Frame("[]"),
       "svcapi: unmarshal: json: value: cannot decode array as object", kAll, nullptr},
      {"raw object payload", Frame(R"({"v":1,"payload":{"connected":true}})"),
       R"(svcapi: unmarshal: json: member "payload": cannot decode object as base64 string)", kAll,
       nullptr},
      {"payload not base64", Frame(R"({"v":1,"payload":"e30"})"),
       R"(svcapi: unmarshal: json: member "payload": illegal base64 data at input byte 3)", kAll,
       nullptr},
  };
  for (const auto& c : cases) {
    // Default chunk of 1, so the header and body arrive one byte per Read.
    MemReader r(c.input);
    Response resp;
    auto res = ReadFrame(r, resp);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().message(), c.want) << c.name;
    EXPECT_EQ(r.consumed(), c.consumed == kAll ? c.input.size() : c.consumed) << c.name;
    if (c.cause) {
      // is() matches the wrapped cause, so a caller can detect EOF despite the "svcapi: read
      // body:" prefix.
      EXPECT_TRUE(res.error().is(*c.cause)) << c.name;
    }
  }
}

TEST(Frames, TransportErrorsKeepTheirKind) {
  // at 0 fails the header write. at 1 lets the header through and fails the body write.
  for (int at : {0, 1}) {
    MemWriter w(at);
    auto res = WriteFrame(w, Envelope{1, "ping", {}});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              std::string(at == 0 ? "svcapi: write hdr" : "svcapi: write body") + ": i/o timeout");
    // The prefixed error still matches IOTimeout, so callers can detect a timeout by kind.
    EXPECT_TRUE(res.error().is(errors::IOTimeout()));
  }
  struct TimeoutReader : Reader {
    Result<size_t> Read(std::span<uint8_t>) override { return Fail(errors::IOTimeout()); }
  } r;
  Response resp;
  auto res = ReadFrame(r, resp);
  ASSERT_FALSE(res);
  // Unlike body read errors, which gain a prefix, a header read error is returned as it came from
  // the reader.
  EXPECT_EQ(res.error().message(), "i/o timeout") << "header failures come back unchanged";
}

// A missing v decodes as 0, unknown members such as extra are skipped, and a null payload stays
// empty.
TEST(Frames, ResponsesDecodeLeniently) {
  StatusResponse st{true, "a", "", 1, 0, 0, false, "", false, 0, {}};
  auto payload = encoding::Base64Encode(json::Marshal(st));
  struct Case {
    std::string body;
    Response want;
  } cases[] = {
      {R"({"v":7})", {7, "", "", {}}},
      {R"({"v":1,"error_code":"E_ONLY"})", {1, "", "E_ONLY", {}}},
      {R"({"v":1,"error":"no","extra":[1,2],"payload":null})", {1, "no", "", {}}},
      {R"({"payload":")" + payload + R"("})", {0, "", "", *EncodePayload(st)}},
  };
  for (const auto& c : cases) {
    // 7-byte reads split the header and the JSON at arbitrary points.
    MemReader r(Frame(c.body), 7);
    Response got;
    ASSERT_TRUE(ReadFrame(r, got).has_value()) << c.body;
    // Comparing the marshalled text checks every field of the Response in one step.
    EXPECT_EQ(json::Marshal(got), json::Marshal(c.want)) << c.body;
  }
}

TEST(Payload, DecodeEmptyKeepsRecordAndBadJsonFails) {
  StatusResponse st{true, "kept", "", 0, 0, 0, false, "", false, 0, {}};
  // An empty payload is accepted and leaves the record as it was, so AssignedIP keeps its earlier
  // value.
  ASSERT_TRUE(DecodePayload({}, st).has_value());
  EXPECT_EQ(st.AssignedIP, "kept");

  // A string where a bool is expected fails, and the message names the member.
  std::string bad = R"({"connected":"yes"})";
  auto res = DecodePayload(std::span(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), st);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            R"(svcapi: unmarshal payload: json: member "connected": cannot decode string as bool)");
}

}  // namespace
}  // namespace norvessa::svcapi
