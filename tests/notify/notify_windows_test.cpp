// Notifications on Windows under Wine, on a private display: shown as the balloon of a running
// tray icon, and without one a failed push that leaves exactly one warning record.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "notify/notify.h"
#include "testutil/testutil.h"
#include "tray/tray_win32.h"

namespace norvessa::notify {
namespace {

using namespace std::chrono_literals;

class Records {
 public:
  Records() {
    log::SetSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~Records() { log::SetSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(NotifyWindows, WithoutATrayIconOneWarning) {
  Records records;
  Desktop()->Errorf("Tunnel dropped unexpectedly");
  ASSERT_TRUE(Flush(5s));
  auto lines = records.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"toast push failed\" title=\"Norvessa error\" "
                          "err=\"notify: tray: no tray icon runs\""),
            std::string::npos)
      << lines[0];
}

TEST(NotifyWindows, ShownOnTheTrayIcon) {
  auto fac = tray::NewWindowsFacility();
  std::thread loop([&] { fac->Run([] {}, [] {}); });
  ASSERT_TRUE(testutil::WaitFor([&] { return fac->IconShown(); }, 10s));
  Records records;
  Desktop()->Connected("DE");
  Desktop()->Disconnected();
  // Longer than the balloon's fields: cut, not refused.
  Desktop()->Errorf(std::string(400, 'x') + "🌍");
  push({std::string(kAppName), std::string(100, 't'), "body"});
  EXPECT_TRUE(Flush(10s));
  fac->Quit();
  loop.join();
  EXPECT_TRUE(records.Lines().empty()) << records.Lines()[0];
}

}  // namespace
}  // namespace norvessa::notify
