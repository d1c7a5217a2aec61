/*
 * Drives a tray menu through a Facility without knowing the platform behind it. Tray::Core keeps
 * all menu state under one mutex: OnReady builds the fixed rows from kRows and starts one detached
 * listener thread per clickable item, and each thread pulls clicks from that item's ClickSource
 * and runs the item's action outside the mutex. SetState, SetPrefs and Rebuild change titles,
 * check marks and the "Connect to" submenu, but only once OnReady has set `built`. The destructor
 * closes every source and waits until the count of live listeners falls to zero.
 */
#include "tray/tray.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/thread.h"

namespace norvessa::tray {
namespace {

// SetState joins this to the status text, so StateConnected with via "Oslo" becomes "Norvessa —
// connected via Oslo".
constexpr char kTitlePrefix[] = "Norvessa — ";
constexpr char kQuickTitle[] = "Quick Connect";
constexpr char kQuickTip[] = "Connect to the fastest available exit";

// The fixed items in menu order; a null title is a separator.
enum Fixed { kStatus, kQuick, kConnectTo, kDNS, kLAN, kShow, kSettings, kQuit, kFixedCount };
struct FixedRow {
  int item;  // Fixed, or -1 for a separator
  const char* title;
  const char* tooltip;
  bool checkbox;
};
// OnReady walks these rows in order, and it also reads kRows[0].title as the first tooltip, so the
// status row must stay first.
constexpr FixedRow kRows[] = {
    {kStatus, "Norvessa — disconnected", "", false},
    {-1, nullptr, nullptr, false},
    {kQuick, kQuickTitle, kQuickTip, false},
    {kConnectTo, "Connect to", "Choose a specific country", false},
    {-1, nullptr, nullptr, false},
    {kDNS, "DNS protection", "Block malware + ads (Pellorin DNS Blocklists)", true},
    {kLAN, "LAN access", "Allow printers, NAS, IoT on your local network", true},
    {-1, nullptr, nullptr, false},
    {kShow, "Show window", "Bring Norvessa to the front", false},
    {kSettings, "Settings…", "Open Settings panel", false},
    {-1, nullptr, nullptr, false},
    {kQuit, "Quit Norvessa", "Disconnect and exit", false},
};

struct Section {
  const char* key;
  const char* header;
};
// This order sets the order of the submenu's groups, whatever order the entries arrive in.
constexpr Section kSections[] = {
    {"favorites", "★ FAVORITES"},
    {"recent", "↺ RECENT"},
    {"all", "🌍 ALL COUNTRIES"},
};

}  // namespace

// A click is lost only while the listener runs the action of the previous one; one that comes
// before the listener first waits is kept for it.
struct ClickSource::State {
  std::mutex mu;
  std::condition_variable cv;
  // This is true from the moment Next hands out a click until the listener calls Next again, which
  // is while the action runs.
  bool running = false;
  bool pending = false;
  bool closed = false;
};

ClickSource::ClickSource() : state_(std::make_shared<State>()) {}

bool ClickSource::Offer() {
  std::lock_guard lock(state_->mu);
  // At most one click is buffered. A second click before Next takes the first, or any click while
  // an action runs, returns false.
  if (state_->closed || state_->running || state_->pending) return false;
  state_->pending = true;
  state_->cv.notify_all();
  return true;
}

bool ClickSource::Next() {
  std::unique_lock lock(state_->mu);
  // Reaching Next again means the previous action has returned, so new clicks may be buffered from
  // here on.
  state_->running = false;
  state_->cv.wait(lock, [&] { return state_->pending || state_->closed; });
  // Closed takes priority over pending, so a click still buffered when the source closes is
  // dropped.
  if (state_->closed) return false;
  state_->pending = false;
  state_->running = true;
  return true;
}

void ClickSource::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

std::string_view String(State s) {
  switch (s) {
    case StateConnecting:
      return "connecting…";
    case StateConnected:
      return "connected";
    case StateError:
      return "error";
    case StateReconnecting:
      return "Reconnecting…";
    default:
      return "disconnected";
  }
}

struct Tray::Core : std::enable_shared_from_this<Tray::Core> {
  explicit Core(std::shared_ptr<Facility> f) : fac(std::move(f)) {}

  const std::shared_ptr<Facility> fac;

  std::mutex mu;  // guards everything below but the listener count
  Hooks hooks;
  bool built = false;
  // These are indexed by the Fixed enum values of kRows, and they stay zero until OnReady fills
  // them.
  ItemId items[kFixedCount] = {};
  std::vector<ItemId> added;  // what the last rebuild put under "Connect to"
  std::vector<std::shared_ptr<ClickSource>> sources;  // every live listener's source
  bool dnsOn = false;
  bool lanOn = false;
  State state = StateDisconnected;
  std::string via;

  // This is atomic rather than under `mu` because Stop runs from the Quit listener and from the
  // destructor without taking that lock.
  std::atomic<bool> stopped{false};

  std::mutex liveMu;
  std::condition_variable liveCv;
  // This has its own lock because each listener thread decrements it on exit without holding `mu`.
  int live = 0;

  // Runs `action` for each click of `src` on a thread of its own until the source closes.
  // Called under `mu`.
  void Listen(std::shared_ptr<ClickSource> src, std::function<void()> action) {
    sources.push_back(src);
    {
      std::lock_guard lock(liveMu);
      ++live;
    }
    // The thread holds a shared_ptr to Core, so Core outlives every listener. The count drops only
    // after Next has returned false.
    StartDetached([self = shared_from_this(), src, action = std::move(action)] {
      while (src->Next()) action();
      std::lock_guard lock(self->liveMu);
      if (--self->live == 0) self->liveCv.notify_all();
    });
  }

  void OnReady() {
    fac->SetIcon();
    fac->SetTooltip(kRows[0].title);
    Hooks h;
    {
      std::lock_guard lock(mu);
      for (const auto& row : kRows) {
        if (row.item < 0) {
          fac->AddSeparator();
          continue;
        }
        items[row.item] = row.checkbox ? fac->AddCheckbox(row.title, row.tooltip, false)
                                       : fac->AddItem(row.title, row.tooltip);
      }
      fac->Disable(items[kStatus]);
      built = true;
      // The listeners capture this copy, so their hook calls never need `mu`.
      h = hooks;

      auto self = shared_from_this();
      Listen(fac->Clicks(items[kQuick]), [self, h] {
        State s;
        {
          std::lock_guard lock(self->mu);
          s = self->state;
        }
        // The state is copied under the lock and the hook runs after release, so the hook may call
        // back into SetState.
        if (s == StateConnected || s == StateReconnecting) {
          if (h.Disconnect) h.Disconnect();
        } else if (h.QuickConnect) {
          h.QuickConnect();
        }
      });
      Listen(fac->Clicks(items[kDNS]), [self, h] {
        bool on = self->Flip(&Core::dnsOn, kDNS);
        if (h.SetDNSFilter) h.SetDNSFilter(on);
      });
      Listen(fac->Clicks(items[kLAN]), [self, h] {
        bool on = self->Flip(&Core::lanOn, kLAN);
        if (h.SetLANAccess) h.SetLANAccess(on);
      });
      Listen(fac->Clicks(items[kShow]), [h] {
        if (h.ShowWindow) h.ShowWindow();
      });
      Listen(fac->Clicks(items[kSettings]), [h] {
        if (h.ShowSettings) h.ShowSettings();
      });
      // Quit takes one click only; a source that ends instead ends the task quietly.
      auto quit = fac->Clicks(items[kQuit]);
      // Closing its own source first means a second Quit click is dropped. Stop then makes the
      // facility's Run return.
      Listen(quit, [self, h, quit] {
        quit->Close();
        if (h.Quit) h.Quit();
        self->Stop();
      });
    }
    // This runs after `mu` is released because Rebuild takes `mu` itself and the CountryList hook
    // must not run under it.
    if (h.CountryList) Rebuild(h.CountryList());
  }

  // Inverts one flag and its check mark; returns the new value.
  bool Flip(bool Core::*flag, Fixed item) {
    std::lock_guard lock(mu);
    bool on = !(this->*flag);
    this->*flag = on;
    on ? fac->Check(items[item]) : fac->Uncheck(items[item]);
    return on;
  }

  void SetState(State s, const std::string& v) {
    std::lock_guard lock(mu);
    // Before the menu exists there are no item ids, so the update is dropped rather than kept for
    // later.
    if (!built) return;
    state = s;
    via = v;
    std::string title = std::string(kTitlePrefix) + std::string(String(s));
    // The server name appears only in the connected state; for any other state `via` is stored but
    // not shown.
    if (s == StateConnected && !v.empty()) title = std::string(kTitlePrefix) + "connected via " + v;
    fac->SetTitle(items[kStatus], title);
    fac->SetTooltip(title);
    ItemId q = items[kQuick];
    if (s == StateConnecting) {
      fac->SetTitle(q, "Connecting…");
      fac->Disable(q);
    } else if (s == StateConnected || s == StateReconnecting) {
      fac->SetTitle(q, "Disconnect");
      fac->SetItemTooltip(q, "Tear down the active tunnel");
      fac->Enable(q);
    } else {
      fac->SetTitle(q, kQuickTitle);
      fac->SetItemTooltip(q, kQuickTip);
      fac->Enable(q);
    }
  }

  void SetPrefs(bool dns, bool lan) {
    std::lock_guard lock(mu);
    if (!built) return;
    dnsOn = dns;
    lanOn = lan;
    dns ? fac->Check(items[kDNS]) : fac->Uncheck(items[kDNS]);
    lan ? fac->Check(items[kLAN]) : fac->Uncheck(items[kLAN]);
  }

  void Rebuild(const std::vector<CountryEntry>& entries) {
    std::lock_guard lock(mu);
    if (!built) return;
    for (ItemId id : added) {
      // Clicks returns the same source that Listen stored for this item, so erasing by pointer
      // matches it before Remove closes it.
      auto src = fac->Clicks(id);
      std::erase(sources, src);
      fac->Remove(id);  // closes the source: its listener returns
    }
    added.clear();
    ItemId parent = items[kConnectTo];
    auto self = shared_from_this();
    // The hooks are copied under the lock so the new listeners can run them without `mu`.
    auto quick = hooks.QuickConnect;
    auto connectTo = hooks.ConnectTo;

    // The Fastest entry is always added first, even when `entries` is empty.
    ItemId fastest = fac->AddSubItem(parent, "⚡ Fastest", "Auto-pick the fastest exit");
    added.push_back(fastest);
    Listen(fac->Clicks(fastest), [quick] {
      if (quick) quick();
    });
    for (const auto& section : kSections) {
      bool header = false;
      for (const auto& e : entries) {
        if (e.Section != section.key) continue;
        if (!header) {
          // A group's header is added only when at least one entry falls in that group, and it is
          // disabled so it cannot be clicked.
          ItemId h = fac->AddSubItem(parent, section.header, "");
          fac->Disable(h);
          added.push_back(h);
          header = true;
        }
        ItemId it = fac->AddSubItem(parent, e.Label, "Connect to " + e.Label);
        added.push_back(it);
        Listen(fac->Clicks(it), [connectTo, id = e.ID] {
          if (connectTo) connectTo(id);
        });
      }
    }
  }

  void Stop() {
    // Only the first call reaches fac->Quit; later calls find the flag already set.
    if (stopped.exchange(true)) return;
    fac->Quit();
  }
};

Tray::Tray(std::shared_ptr<Facility> facility)
    : core_(std::make_shared<Core>(std::move(facility))) {}

Tray::~Tray() {
  // Stopping first lets the facility close its own sources. Closing the tray's copies then wakes
  // any listener still waiting in Next.
  Stop();
  {
    std::lock_guard lock(core_->mu);
    for (auto& s : core_->sources) s->Close();
  }
  std::unique_lock lock(core_->liveMu);
  // This blocks until every listener thread has left its loop, so no action runs after the
  // destructor returns.
  core_->liveCv.wait(lock, [&] { return core_->live == 0; });
}

void Tray::Run(Hooks hooks) {
  {
    std::lock_guard lock(core_->mu);
    core_->hooks = std::move(hooks);
  }
  std::weak_ptr<Core> weak = core_;
  core_->fac->Run(
      [weak] {
        if (auto c = weak.lock()) c->OnReady();
      },
      [] {});
}

void Tray::SetState(State state, const std::string& via) { core_->SetState(state, via); }
void Tray::SetPrefs(bool dnsFilter, bool lanAccess) { core_->SetPrefs(dnsFilter, lanAccess); }
void Tray::RebuildCountryList(const std::vector<CountryEntry>& entries) { core_->Rebuild(entries); }
void Tray::Stop() { core_->Stop(); }

namespace {

// Built on first use and never destroyed: listener threads may still run at process exit.
Tray& Program() {
  // The leaked instance keeps its destructor, which waits for the listeners, from running at
  // process exit.
  static Tray* tray = new Tray(NewPlatformFacility());
  return *tray;
}

}  // namespace

void Run(Hooks hooks) { Program().Run(std::move(hooks)); }
void SetState(State state, const std::string& via) { Program().SetState(state, via); }
void SetPrefs(bool dnsFilter, bool lanAccess) { Program().SetPrefs(dnsFilter, lanAccess); }
void RebuildCountryList(const std::vector<CountryEntry>& entries) {
  Program().RebuildCountryList(entries);
}
void Stop() { Program().Stop(); }

}  // namespace norvessa::tray
