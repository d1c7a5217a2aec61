/*
 * Tests for the desktop notifications, run against a private session bus and a helper server
 * process whose stdout shows what it received. The suite starts one dbus-daemon and points
 * DBUS_SESSION_BUS_ADDRESS at it before any test runs. Each test captures log lines through
 * log::SetSink and usually starts the helper in one of its modes, then waits on its "ready" line.
 * It then pushes notifications through Desktop() or push(), and calls Flush before it reads the
 * server's lines or the captured records.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "testutil/testutil.h"

namespace norvessa::notify {
namespace {

using namespace std::chrono_literals;
using testutil::Process;

// The helper's path is fixed at compile time from the build directory.
constexpr const char* kServer = NORVESSA_BINARY_DIR "/tests/notify/notify_test_server";

// Every test shares one private session bus: libnotify connects to the bus once per process.
// The bus has no service files, so nothing on the machine can be activated as a server.
class NotifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    // The bus listens on a socket inside the temp dir and lets any connection own any name; it
    // lists no service directory, so nothing can be started by activation.
    testutil::WriteFile(dir_->file("bus.conf"), R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + dir_->file("bus") + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    // --print-address=1 writes the bus address to stdout, which the next line reads.
    bus_ = new Process({"dbus-daemon", "--config-file=" + dir_->file("bus.conf"), "--nofork",
                        "--print-address=1"});
    auto address = bus_->ReadLine(10s);
    ASSERT_TRUE(address.has_value()) << "dbus-daemon did not start";
    // This must be set before any test reaches Desktop(), because libnotify connects only once per
    // process.
    setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete dir_;
  }

  void SetUp() override {
    // records_ is written by the sink and read by Records(), so both lock mu_.
    log::SetSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      records_.push_back(line);
    });
  }
  void TearDown() override {
    log::SetSink(nullptr);
    server_.reset();
  }

  void StartServer(const std::string& mode) {
    server_ = std::make_unique<Process>(std::vector<std::string>{kServer, mode});
    // Waiting for "ready" makes sure the server owns the name before the test sends anything.
    ASSERT_EQ(server_->ReadLine(10s), "ready");
  }

  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

  static void ExpectWarning(const std::string& line, const std::string& title,
                            const std::string& err_part) {
    EXPECT_NE(line.find(R"(level=WARN msg="toast push failed" title=")" + title + "\" err="),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(err_part), std::string::npos) << line;
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline Process* bus_ = nullptr;
  std::unique_ptr<Process> server_;
  std::mutex mu_;
  std::vector<std::string> records_;
};

TEST_F(NotifyTest, ServerReceivesTheFixedTitlesAndBodies) {
  StartServer("record");
  auto desktop = Desktop();
  desktop->Connected("DE");
  desktop->Disconnected();
  desktop->Errorf("tunnel: connect: api: 503 \"busy\"");
  // The server's lines are read only after Flush reports that the queued pushes are done.
  ASSERT_TRUE(Flush(10s));

  const char* want[] = {
      "notify\tNorvessa\tNorvessa connected\tExit: DE",
      "notify\tNorvessa\tNorvessa disconnected\tYour traffic is no longer protected.",
      "notify\tNorvessa\tNorvessa error\ttunnel: connect: api: 503 \"busy\"",
  };
  for (const char* line : want) EXPECT_EQ(server_->ReadLine(5s), line);
  // Pushes that succeed leave no log records.
  EXPECT_TRUE(Records().empty());
}

// A notification server that restarts is found again by the next notification.
TEST_F(NotifyTest, RestartedServerReceivesTheNextNotification) {
  StartServer("record");
  Desktop()->Disconnected();
  ASSERT_TRUE(Flush(10s));
  // The second server takes the name from the first through the replace flags.
  StartServer("record");
  Desktop()->Connected("SE");
  ASSERT_TRUE(Flush(10s));
  EXPECT_EQ(server_->ReadLine(5s), "notify\tNorvessa\tNorvessa connected\tExit: SE");
  EXPECT_TRUE(Records().empty());
}

TEST_F(NotifyTest, RefusedNotificationLeavesOneWarning) {
  StartServer("refuse");
  Desktop()->Errorf("Tunnel dropped unexpectedly");
  ASSERT_TRUE(Flush(10s));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  ExpectWarning(records[0], "Norvessa error", "notifications are switched off");
}

TEST_F(NotifyTest, MissingServerLeavesOneWarning) {
  // No server is started, and the bus cannot activate one, so the call has no receiver.
  Desktop()->Disconnected();
  ASSERT_TRUE(Flush(10s));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  ExpectWarning(records[0], "Norvessa disconnected", "notify: show: ");
}

// A server that never answers must not hold up callers: pushes return while the first call
// is still waiting, and a notification that finds the queue full fails at once.
TEST_F(NotifyTest, StuckServerNeverBlocksCallers) {
  StartServer("hang");
  push(ErrorNotification("first"));
  // The first call is now held unanswered, so the later pushes can only queue behind it.
  ASSERT_EQ(server_->ReadLine(10s), "pending");
  constexpr int kMore = 40;
  for (int i = 0; i < kMore; ++i) push(ConnectedNotification("N" + std::to_string(i)));
  auto overflow = Records();
  EXPECT_GE(overflow.size(), 1u);
  // Before the server ends, every record is a queue-full warning for a connected notification;
  // none is for the pending error.
  for (const auto& line : overflow) ExpectWarning(line, "Norvessa connected", "notify: queue full");

  server_.reset();  // the pending call now fails, and so does every queued one
  ASSERT_TRUE(Flush(20s));
  auto records = Records();
  // 41 records: each of the 40 connected pushes fails once, either at once on a full queue or
  // after the server is gone, and the pending error fails once.
  ASSERT_EQ(records.size(), size_t(kMore + 1));
  int errors = 0;
  for (const auto& line : records)
    errors += line.find("title=\"Norvessa error\"") != std::string::npos;
  EXPECT_EQ(errors, 1);
}

}  // namespace
}  // namespace norvessa::notify
