// A tray-icon facility for tests that keeps the menu as a list of rows, applies every
// operation at once, and clicks items as a user would.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "testutil/testutil.h"
#include "tray/tray.h"

namespace norvessa::tray {

// One menu row as the facility saw it. Separators keep id 0 and parent 0.
struct Row {
  ItemId id = 0;  // 0: a separator
  ItemId parent = 0;
  std::string title, tooltip;
  bool checkbox = false, checked = false, enabled = true, hidden = false, removed = false;
  // Shared, so copies returned by Rows() still reach the same click source as the facility's own
  // row.
  std::shared_ptr<ClickSource> clicks;
};

class RecordingFacility : public Facility {
 public:
  // If Quit came first, Run returns without calling either callback. Otherwise onReady runs on a
  // detached thread and may build the menu while Run blocks. onExit is called after unlocking, so
  // it may call back into the facility without deadlock.
  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    std::unique_lock lock(mu_);
    if (quit_) return;
    std::thread(onReady).detach();
    cv_.wait(lock, [&] { return quit_; });
    lock.unlock();
    onExit();
  }
  // quits_ counts every call, repeats included, while quit_ only latches.
  void Quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
    quit_ = true;
    cv_.notify_all();
  }
  void SetIcon() override {
    set([](RecordingFacility& f) { f.icon_ = true; });
  }
  void SetTooltip(std::string_view t) override {
    set([t = std::string(t)](RecordingFacility& f) { f.tooltip_ = t; });
  }
  ItemId AddItem(std::string_view title, std::string_view tip) override {
    return add(0, title, tip, false, false);
  }
  ItemId AddCheckbox(std::string_view title, std::string_view tip, bool checked) override {
    return add(0, title, tip, true, checked);
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    rows_.push_back(Row{});
  }
  ItemId AddSubItem(ItemId parent, std::string_view title, std::string_view tip) override {
    return add(parent, title, tip, false, false);
  }
  void SetTitle(ItemId id, std::string_view t) override {
    on(id, [t = std::string(t)](Row& r) { r.title = t; });
  }
  void SetItemTooltip(ItemId id, std::string_view t) override {
    on(id, [t = std::string(t)](Row& r) { r.tooltip = t; });
  }
  void Enable(ItemId id) override {
    on(id, [](Row& r) { r.enabled = true; });
  }
  void Disable(ItemId id) override {
    on(id, [](Row& r) { r.enabled = false; });
  }
  void Check(ItemId id) override {
    on(id, [](Row& r) { r.checked = true; });
  }
  void Uncheck(ItemId id) override {
    on(id, [](Row& r) { r.checked = false; });
  }
  void Hide(ItemId id) override {
    on(id, [](Row& r) { r.hidden = true; });
  }
  // The row is marked rather than erased, so its id still resolves and Rows() keeps it; its click
  // source is closed.
  void Remove(ItemId id) override {
    on(id, [](Row& r) {
      r.removed = true;
      r.clicks->Close();
    });
  }
  std::shared_ptr<ClickSource> Clicks(ItemId id) override {
    std::lock_guard lock(mu_);
    return rows_[index(id)].clicks;
  }

  // Test side.
  std::vector<Row> Rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }
  // The rows under `parent` (0: the top level) that are still in the menu.
  std::vector<Row> Menu(ItemId parent = 0) {
    std::vector<Row> out;
    for (auto& r : Rows())
      if (r.parent == parent && !r.removed && !r.hidden) out.push_back(r);
    return out;
  }
  // Returns the first live row with this title; separators are skipped because their id is 0.
  std::optional<Row> Find(const std::string& title) {
    for (auto& r : Rows())
      if (r.id != 0 && !r.removed && r.title == title) return r;
    return std::nullopt;
  }
  // The menu counts as built once the row titled "Quit Norvessa" exists.
  bool Built() {
    return testutil::WaitFor([&] { return Find("Quit Norvessa").has_value(); },
                             std::chrono::seconds(5));
  }
  // Clicks an item as a user would: the click lands once its listener waits.
  bool Click(const std::string& title) {
    // If the title is not there yet, this fails at once without waiting; only the Offer is
    // retried, for up to 5 s.
    auto r = Find(title);
    if (!r) return false;
    return testutil::WaitFor([&] { return r->clicks->Offer(); }, std::chrono::seconds(5));
  }
  std::string tooltip() {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  bool icon() {
    std::lock_guard lock(mu_);
    return icon_;
  }
  int quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }

 private:
  // Runs f on the whole facility while holding mu_.
  template <class F>
  void set(F f) {
    std::lock_guard lock(mu_);
    f(*this);
  }
  template <class F>
  void on(ItemId id, F f) {
    std::lock_guard lock(mu_);
    f(rows_[index(id)]);
  }
  // A linear search. An unknown id records a test failure and aborts, since there is no row to
  // hand back.
  size_t index(ItemId id) {
    for (size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].id == id) return i;
    ADD_FAILURE() << "unknown item " << id;
    std::abort();
  }
  // Ids come from ++next_, so the first item gets 1 and the second 2. Separators take no id, which
  // keeps 0 free for them.
  ItemId add(ItemId parent, std::string_view title, std::string_view tip, bool checkbox,
             bool checked) {
    std::lock_guard lock(mu_);
    Row r;
    r.id = ++next_;
    r.parent = parent;
    r.title = title;
    r.tooltip = tip;
    r.checkbox = checkbox;
    r.checked = checked;
    r.clicks = std::make_shared<ClickSource>();
    rows_.push_back(r);
    return r.id;
  }

  // Guards every field below; cv_ wakes Run when quit_ becomes true.
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  int quits_ = 0;
  bool icon_ = false;
  std::string tooltip_;
  ItemId next_ = 0;
  std::vector<Row> rows_;
};

}  // namespace norvessa::tray
