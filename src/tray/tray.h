// File: tray/tray.h
//
// The icon in the desktop's tray, its tooltip and its menu. The module knows nothing of
// accounts, servers or tunnels: the application hands it a record of callbacks (Hooks) at
// start and afterwards pushes what the menu must show (SetState, SetPrefs,
// RebuildCountryList). Every action a user takes in the menu ends in one of the hooks.
//
// Promises:
// - One mutex guards all of a tray's state. No hook ever runs under it: item actions read or
//   flip their flag under the mutex and call the hook after releasing it, on the item's own
//   listener thread, so hooks may block on the network and call back into the tray.
// - SetState, SetPrefs and RebuildCountryList before the menu is built do nothing, and what
//   they were given is not shown later.
// - Each item's clicks are handled one at a time; a click that arrives while the same item's
//   previous hook still runs is lost.
// - A rebuild releases the items and listeners of the previous one; nothing accumulates.
// - Stop acts once; later calls do nothing.
//
// The menu is written against Facility, the small set of operations a tray-icon facility
// offers; each platform has one behind NewPlatformFacility(). The process-wide functions at the
// end drive the one tray of the program; Tray lets tests drive a tray of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norvessa::tray {

// What the status line shows.
enum State : int {
  StateDisconnected = 0,
  StateConnecting = 1,
  StateConnected = 2,
  StateError = 3,
  StateReconnecting = 4,  // bringing a dropped tunnel back; the menu offers Disconnect
};

// "disconnected", "connecting…", "connected", "error", "Reconnecting…"; any other value
// "disconnected".
std::string_view String(State s);

// One line of the "Connect to" submenu. Section is "favorites", "recent" or "all"; an entry with
// any other section is not shown.
struct CountryEntry {
  std::string ID;
  std::string Label;
  std::string Section;
};

// The callbacks; each may be absent, and a click whose hook is absent does nothing beyond the
// menu's own change.
struct Hooks {
  std::function<void()> QuickConnect;
  std::function<void(const std::string& serverID)> ConnectTo;
  std::function<void()> Disconnect;
  std::function<void(bool on)> SetDNSFilter;
  std::function<void(bool on)> SetLANAccess;
  std::function<void()> ShowWindow;
  std::function<void()> ShowSettings;
  std::function<void()> Quit;
  // Called once, when the menu has been built, to fill the submenu at once.
  std::function<std::vector<CountryEntry>()> CountryList;
};

// A hand-off of clicks from the facility to one listener. A click that arrives while the
// listener is still busy with the previous one is lost. Safe from any thread.
class ClickSource {
 public:
  ClickSource();
  // Offers one click; false when it is lost.
  bool Offer();
  // Waits for the next click; false once the source is closed.
  bool Next();
  // Ends the source: a waiting listener wakes with false, later clicks are lost.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Handle of one menu item of a facility; never reused within a facility.
using ItemId = uint64_t;

// A tray-icon facility. Every operation may be called from any thread and returns without
// waiting for the desktop; a facility applies them in the order they were made.
class Facility {
 public:
  virtual ~Facility() = default;

  // Runs until Quit: calls `onReady` on a thread of its own once the icon can be built, and
  // `onExit` after Quit, just before returning. Returns at once if Quit came first.
  virtual void Run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  virtual void Quit() = 0;

  // Shows the program's own icon (the same picture in every state).
  virtual void SetIcon() = 0;
  virtual void SetTooltip(std::string_view text) = 0;

  virtual ItemId AddItem(std::string_view title, std::string_view tooltip) = 0;
  virtual ItemId AddCheckbox(std::string_view title, std::string_view tooltip, bool checked) = 0;
  virtual void AddSeparator() = 0;
  // An item under `parent`, which becomes a submenu.
  virtual ItemId AddSubItem(ItemId parent, std::string_view title, std::string_view tooltip) = 0;

  virtual void SetTitle(ItemId item, std::string_view title) = 0;
  virtual void SetItemTooltip(ItemId item, std::string_view tooltip) = 0;
  virtual void Enable(ItemId item) = 0;
  virtual void Disable(ItemId item) = 0;
  virtual void Check(ItemId item) = 0;
  virtual void Uncheck(ItemId item) = 0;
  virtual void Hide(ItemId item) = 0;
  // Takes the item out of the menu for good and releases it; its click source is closed.
  virtual void Remove(ItemId item) = 0;
  // The item's clicks; the same source for the life of the item.
  virtual std::shared_ptr<ClickSource> Clicks(ItemId item) = 0;
};

// The facility of the platform the program was built for.
std::shared_ptr<Facility> NewPlatformFacility();

// One tray over one facility.
class Tray {
 public:
  explicit Tray(std::shared_ptr<Facility> facility);
  // Closes every click source and waits for the listeners to return.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Stores the hooks and runs the facility on the calling thread until Stop.
  void Run(Hooks hooks);
  void SetState(State state, const std::string& via);
  void SetPrefs(bool dnsFilter, bool lanAccess);
  void RebuildCountryList(const std::vector<CountryEntry>& entries);
  void Stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The program's one tray, over NewPlatformFacility().
void Run(Hooks hooks);
void SetState(State state, const std::string& via);
void SetPrefs(bool dnsFilter, bool lanAccess);
void RebuildCountryList(const std::vector<CountryEntry>& entries);
void Stop();

// The program's icon, for the tray, the window and the desktop entry: its name in the icon
// theme ("norvessa"), the folder holding the hicolor theme it is installed in (found beside
// the running program: <program dir>/../share/icons, which holds in the build folder and once
// installed; empty when not found), and the PNG of one size (16, 24, 32, 48, 64, 128 or 256)
// in that folder, empty when not found.
std::string_view IconName();
std::string IconThemeDir();
std::string IconFile(int size);

}  // namespace norvessa::tray
