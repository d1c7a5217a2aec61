/*
 * Unit tests for the core helpers, each case checking one rule a caller sees. Wrapped errors keep
 * a chain of causes that message(), is() and as<>() walk through; contexts pass cancel and
 * deadlines to children and signal a pollable descriptor; the reflective JSON writer and reader
 * follow each type's JsonFields tuple; strict base64 refuses anything but the padded standard
 * form; log records come out as logfmt. The context cases run on real time with wide upper bounds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <poll.h>

#include "core/buildinfo.h"
#include "core/context.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"

namespace norvessa {
namespace {

using namespace std::chrono_literals;

// A payload type only this test attaches to an error, so as<Payload>() can be looked for through
// layers of wrapping.
struct Payload {
  int status;
};

TEST(Error, WrapKeepsCauseAndSentinelIdentity) {
  Error sentinel("api: not logged in");
  Error copy = sentinel;
  Error wrapped = Error::Wrap("tunnel: /v1/connect", copy);
  EXPECT_EQ(wrapped.message(), "tunnel: /v1/connect: api: not logged in");
  EXPECT_TRUE(wrapped.is(sentinel));
  // is() follows the identity a copy carries, not the text: copy shares sentinel's identity, while
  // a new Error with the same message does not match.
  EXPECT_FALSE(wrapped.is(Error("api: not logged in")));  // same text, other value

  Error typed = Error::WithPayload("api 401 unauthorized: no", Payload{401});
  // Two layers of wrapping: as<Payload>() still finds the payload at the bottom, and as<int>() is
  // null because no layer holds an int.
  Error outer = Error::Wrap("a", Error::Wrap("b", typed));
  ASSERT_NE(outer.as<Payload>(), nullptr);
  EXPECT_EQ(outer.as<Payload>()->status, 401);
  EXPECT_EQ(outer.as<int>(), nullptr);
  EXPECT_EQ(outer.message(), "a: b: api 401 unauthorized: no");
}

TEST(Error, SystemErrorIsLowerCase) {
  // The message is the lower-case system text for the code, and the raw errno stays reachable as a
  // SysErrno payload.
  Error e = SystemError(ENOENT);
  EXPECT_EQ(e.message(), "no such file or directory");
  ASSERT_NE(e.as<SysErrno>(), nullptr);
  EXPECT_EQ(e.as<SysErrno>()->code, ENOENT);
}

TEST(Context, CancelPropagatesToChildrenAndWakesFd) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  EXPECT_FALSE(child.Done());
  auto start = std::chrono::steady_clock::now();
  // Cancels the parent after 20 ms; the child, with an hour left on its own timeout, must wake
  // from its 10 s Sleep through the parent alone.
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto err = child.Sleep(10s);
  t.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(errors::Canceled()));
  EXPECT_EQ(err->message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // A child made after the parent is done starts done.
  auto [late, late_cancel] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(Context, DeadlineFiresFdWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  // fd() turns readable when the context ends, so poll waits for the deadline without the test
  // running any timer loop.
  pollfd p{ctx.fd(), POLLIN, 0};
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound sits just under the 30 ms timeout, and the upper one leaves room for a slow
  // scheduler.
  EXPECT_GE(took, 25ms);
  EXPECT_LT(took, 500ms);
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  // The earlier deadline of a parent is the child's deadline.
  auto [parent, pc] = WithTimeout(Context::Background(), 1s);
  auto [child, cc] = WithTimeout(parent, 1h);
  // The child asked for an hour but keeps the parent's one-second deadline, the earlier of the
  // two.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_FALSE(Context::Background().Done());
}

struct Inner {
  std::string Name;
  // JsonFields pairs each JSON name with a member pointer; the json functions read this tuple, and
  // its order is the order members are written in.
  static constexpr auto JsonFields() { return std::tuple{json::F("name", &Inner::Name)}; }
};

struct Rec {
  std::string ID;
  std::string City;
  int64_t Load = 0;
  bool Flag = false;
  std::vector<std::string> List;
  std::optional<std::vector<std::string>> MaybeList;
  std::optional<Inner> Ref;
  std::map<std::string, json::Value> Meta;
  // Fields marked kOmitEmpty are left out while empty; the others are always written, an empty
  // vector as [] and a nullopt optional as null.
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Rec::ID),
                      json::F("city", &Rec::City, json::kOmitEmpty),
                      json::F("load", &Rec::Load, json::kOmitEmpty),
                      json::F("flag", &Rec::Flag),
                      json::F("list", &Rec::List),
                      json::F("maybe", &Rec::MaybeList),
                      json::F("ref", &Rec::Ref, json::kOmitEmpty),
                      json::F("meta", &Rec::Meta, json::kOmitEmpty)};
  }
};

TEST(Json, WritesInFieldOrderWithOmission) {
  Rec r;
  r.ID = "de-1";
  EXPECT_EQ(json::Marshal(r), R"({"id":"de-1","flag":false,"list":[],"maybe":null})");
  r.City = "Berlin";
  r.Load = 7;
  // An engaged but empty optional is written as [], unlike nullopt which gave null; the omittable
  // fields now hold values and appear.
  r.MaybeList = std::vector<std::string>{};
  r.Ref = Inner{"x"};
  r.Meta["k"] = 1;
  EXPECT_EQ(json::Marshal(r),
            R"({"id":"de-1","city":"Berlin","load":7,"flag":false,"list":[],"maybe":[],"ref":{"name":"x"},"meta":{"k":1}})");
  EXPECT_EQ(json::MarshalIndent(Inner{"a"}), "{\n  \"name\": \"a\"\n}");
}

TEST(Json, ReadsLeniently) {
  Rec r;
  // Unknown members are skipped and a null for a plain string leaves it empty, so reading still
  // succeeds.
  ASSERT_TRUE(json::Unmarshal(R"({"id":"x","unknown":[1,2],"city":null,"maybe":["a"],"ref":{"name":"n"}})", r));
  EXPECT_EQ(r.ID, "x");
  EXPECT_EQ(r.City, "");
  ASSERT_TRUE(r.MaybeList);
  EXPECT_EQ(r.MaybeList->at(0), "a");
  ASSERT_TRUE(r.Ref);
  EXPECT_EQ(r.Ref->Name, "n");
}

TEST(Json, WrongTypeNamesTheMember) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"load":"7"})", R"(json: member "load": cannot decode string as integer)"},
      {R"({"load":1.5})", R"(json: member "load": cannot decode number as integer)"},
      {R"({"ref":{"name":3}})", R"(json: member "ref.name": cannot decode number as string)"},
      {R"({"list":["a",1]})", R"(json: member "list[1]": cannot decode number as string)"},
      {R"([1])", R"(json: value: cannot decode array as object)"},
  };
  // Each want names the path to the bad value: nested members joined by a dot, array elements by
  // index in brackets, and "value" for the top level.
  for (const auto& c : cases) {
    Rec r;
    auto res = json::Unmarshal(c.text, r);
    ASSERT_FALSE(res) << c.text;
    EXPECT_EQ(res.error().message(), c.want);
  }
  Rec r;
  auto bad = json::Unmarshal("{", r);
  ASSERT_FALSE(bad);
  // Text that does not parse fails before any member is decoded, with a parse error prefix instead
  // of a member path.
  EXPECT_TRUE(bad.error().message().starts_with("json: parse error")) << bad.error().message();
}

TEST(Encoding, Base64StrictStandard) {
  // Each input beside its padded standard encoding; decoding must give the input back exactly, the
  // empty string included.
  const std::string cases[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const std::string want[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(encoding::Base64Encode(cases[i]), want[i]);
    auto d = encoding::Base64Decode(want[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->begin(), d->end()), cases[i]);
  }
  // Strict decoding refuses missing or partial padding, a newline, the URL-safe letters - and _,
  // and padding before or between groups; each error names the input byte.
  for (const char* bad : {"Zg", "Zm8", "Zg=", "Zm9v\n", "Zm-v", "Zm_v", "Z===", "Zg==Zg==", "=Zg="}) {
    auto d = encoding::Base64Decode(bad);
    EXPECT_FALSE(d) << bad;
    if (!d) {
      EXPECT_TRUE(d.error().message().starts_with("illegal base64 data at input byte "));
    }
  }
  uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(encoding::HexEncode(bytes), "00abff");
}

TEST(Log, LogfmtQuoting) {
  std::string line = log::FormatRecord("WARN", "toast push failed",
                                       {{"title", "Norvessa error"}, {"err", "a \"b\"\n"}, {"k", "plain"}});
  auto rest = line.substr(line.find(" level="));
  EXPECT_EQ(rest, R"( level=WARN msg="toast push failed" title="Norvessa error" err="a \"b\"\n" k=plain)");
  EXPECT_TRUE(line.starts_with("time=20"));
  // The timestamp comes first and is in UTC: the character just before the level is its Z suffix.
  EXPECT_EQ(line[line.find(" level=") - 1], 'Z');
}

TEST(BuildInfo, DevVersionAndSettings) {
  EXPECT_FALSE(buildinfo::Version().empty());
  for (const auto& [k, v] : buildinfo::Settings()) {
    // Settings may be empty; anything it returns must be one of the two version-control keys, with
    // a value.
    EXPECT_TRUE(k == "vcs.revision" || k == "vcs.time");
    EXPECT_FALSE(v.empty());
  }
}

}  // namespace
}  // namespace norvessa
