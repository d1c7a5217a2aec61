// The tray on Windows: an icon in the notification area (Shell_NotifyIconW, version 4) owned by
// a hidden top-level window on the thread that runs the facility. A message-only window would
// not do: it never receives the "TaskbarCreated" broadcast that tells a program to add its icon
// again after the shell restarted (or started after the program, as at log-on).
#include "tray/tray_win32.h"
// shellapi.h and windowsx.h need windows.h before them.
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/thread.h"
#include "core/win32.h"

namespace norvessa::tray {

// The icon file compiled into the program (generated at build time from data/icons).
extern const unsigned char kProgramIconFile[];
extern const size_t kProgramIconFileSize;

namespace {

constexpr wchar_t kWindowClass[] = L"NorvessaTrayWindow";
constexpr UINT kIconId = 1;
constexpr UINT kCallbackMsg = WM_APP + 1;  // the icon's mouse and keyboard events
constexpr UINT kDrainMsg = WM_APP + 2;     // operations are waiting in the queue
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMs = 2000;

// Copies `text` into a fixed wide field, cut so that it ends with a NUL and never splits a
// surrogate pair.
template <size_t N>
void CopyField(wchar_t (&field)[N], std::string_view text) {
  std::wstring w = win32::Wide(text);
  size_t n = std::min(w.size(), N - 1);
  if (n > 0 && n < w.size() && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
  std::memcpy(field, w.data(), n * sizeof(wchar_t));
  field[n] = L'\0';
}

// A menu title as the menu shows it: '&' would otherwise mark the next letter as a mnemonic.
std::wstring MenuText(std::string_view title) {
  std::wstring out;
  for (wchar_t c : win32::Wide(title)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

struct Item {
  ItemId parent = 0;
  bool separator = false;
  bool checkbox = false;
  bool checked = false;
  bool enabled = true;
  bool hidden = false;
  std::string title;
  std::string tooltip;  // kept, never shown: Windows menus have no item tooltips
  std::vector<ItemId> children;
  std::shared_ptr<ClickSource> clicks;
};

class Win32Facility;

// The facility whose loop runs now, for notifications.
std::mutex g_carrierMu;
std::weak_ptr<Win32Facility> g_carrier;

class Win32Facility final : public WindowsFacility,
                            public std::enable_shared_from_this<Win32Facility> {
 public:
  ~Win32Facility() override {
    if (icon_) DestroyIcon(icon_);
  }

  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    auto self = shared_from_this();
    HWND hwnd = MakeWindow();
    {
      std::lock_guard lock(mu_);
      if (quit_) {
        if (hwnd) DestroyWindow(hwnd);
        return;
      }
      hwnd_ = hwnd;
      if (hwnd) scheduled_ = true;
    }
    if (!hwnd) {
      // No desktop to show anything on: the menu model still works, nothing is shown.
      {
        std::lock_guard lock(mu_);
        ended_ = true;
      }
      StartDetached(onReady);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_; });
      lock.unlock();
      if (onExit) onExit();
      return;
    }
    {
      std::lock_guard lock(g_carrierMu);
      g_carrier = self;
    }
    ReloadIcon();
    AddIcon();
    StartDetached(onReady);
    PostMessageW(hwnd, kDrainMsg, 0, 0);  // whatever was asked before the window existed
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    {
      std::lock_guard lock(g_carrierMu);
      if (g_carrier.lock() == self) g_carrier.reset();
    }
    if (onExit) onExit();
  }

  void Quit() override {
    std::vector<std::shared_ptr<ClickSource>> sources;
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      quit_ = true;
      for (auto& [id, item] : items_)
        if (item.clicks) sources.push_back(item.clicks);
    }
    cv_.notify_all();
    for (auto& s : sources) s->Close();
    Post([](Win32Facility& f) { f.TearDown(); });
  }

  void SetIcon() override {
    Post([](Win32Facility& f) {
      if (!f.icon_) f.ReloadIcon();
      f.Modify(NIF_ICON);
    });
  }

  void SetTooltip(std::string_view text) override {
    {
      std::lock_guard lock(mu_);
      tooltip_ = text;
    }
    Post([](Win32Facility& f) { f.Modify(NIF_TIP | NIF_SHOWTIP); });
  }

  ItemId AddItem(std::string_view title, std::string_view tooltip) override {
    return Add(0, title, tooltip, false, false);
  }
  ItemId AddCheckbox(std::string_view title, std::string_view tooltip, bool checked) override {
    return Add(0, title, tooltip, true, checked);
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    ItemId id = ++next_;
    items_[id].separator = true;
    top_.push_back(id);
  }
  ItemId AddSubItem(ItemId parent, std::string_view title, std::string_view tooltip) override {
    return Add(parent, title, tooltip, false, false);
  }

  void SetTitle(ItemId id, std::string_view title) override {
    On(id, [&](Item& it) { it.title = title; });
  }
  void SetItemTooltip(ItemId id, std::string_view tooltip) override {
    On(id, [&](Item& it) { it.tooltip = tooltip; });
  }
  void Enable(ItemId id) override {
    On(id, [](Item& it) { it.enabled = true; });
  }
  void Disable(ItemId id) override {
    On(id, [](Item& it) { it.enabled = false; });
  }
  void Check(ItemId id) override {
    On(id, [](Item& it) { it.checked = true; });
  }
  void Uncheck(ItemId id) override {
    On(id, [](Item& it) { it.checked = false; });
  }
  void Hide(ItemId id) override {
    On(id, [](Item& it) { it.hidden = true; });
  }

  void Remove(ItemId id) override {
    std::vector<std::shared_ptr<ClickSource>> closed;
    {
      std::lock_guard lock(mu_);
      auto it = items_.find(id);
      if (it == items_.end()) return;
      auto& siblings = it->second.parent == 0 ? top_ : items_[it->second.parent].children;
      std::erase(siblings, id);
      Erase(id, closed);
    }
    for (auto& s : closed) s->Close();
  }

  std::shared_ptr<ClickSource> Clicks(ItemId id) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (it != items_.end() && it->second.clicks) return it->second.clicks;
    auto closed = std::make_shared<ClickSource>();
    closed->Close();
    return closed;
  }

  HWND Window() override {
    std::lock_guard lock(mu_);
    return hwnd_;
  }

  bool IconShown() override {
    return Call<bool>([](Win32Facility& f) { return f.added_; }).value_or(false);
  }

  HMENU MenuSnapshot() override {
    return Call<HMENU>([](Win32Facility& f) { return f.BuildMenu(); }).value_or(nullptr);
  }

  Result<> Balloon(std::string_view title, std::string_view body) override {
    auto r = Call<Result<>>([t = std::string(title), b = std::string(body)](Win32Facility& f) {
      return f.ShowInfo(t, b);
    });
    if (!r) return Fail("tray: the tray icon's loop does not run");
    return *r;
  }

 private:
  using Op = std::function<void(Win32Facility&)>;

  // Queues `op` for the loop thread; ops run in the order they were queued. Before the window
  // exists they wait for it; after the loop ended they are dropped.
  void Post(Op op) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    q_.push_back(std::move(op));
    if (!hwnd_ || scheduled_) return;
    scheduled_ = true;
    PostMessageW(hwnd_, kDrainMsg, 0, 0);
  }

  // Runs `fn` on the loop thread and returns its value; nullopt when the loop does not run or
  // does not answer within a few seconds.
  template <class T>
  std::optional<T> Call(std::function<T(Win32Facility&)> fn) {
    if (GetCurrentThreadId() == loopThread_) return fn(*this);
    {
      std::lock_guard lock(mu_);
      if (!hwnd_ || ended_) return std::nullopt;
    }
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    Post([done, fn = std::move(fn)](Win32Facility& f) { done->set_value(fn(f)); });
    done.reset();  // a dropped op breaks the promise instead of leaving the wait to time out
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    try {
      return result.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

  ItemId Add(ItemId parent, std::string_view title, std::string_view tooltip, bool checkbox,
             bool checked) {
    std::lock_guard lock(mu_);
    ItemId id = ++next_;
    if (parent != 0) {
      auto p = items_.find(parent);
      if (p == items_.end()) return id;  // the parent is gone: an item nobody sees
      p->second.children.push_back(id);
    } else {
      top_.push_back(id);
    }
    Item& it = items_[id];
    it.parent = parent;
    it.title = title;
    it.tooltip = tooltip;
    it.checkbox = checkbox;
    it.checked = checked;
    it.clicks = std::make_shared<ClickSource>();
    if (quit_) it.clicks->Close();
    return id;
  }

  template <class F>
  void On(ItemId id, F f) {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (it != items_.end() && !it->second.separator) f(it->second);
  }

  // Under mu_: drops the item and its descendants, collecting their click sources.
  void Erase(ItemId id, std::vector<std::shared_ptr<ClickSource>>& closed) {
    auto it = items_.find(id);
    if (it == items_.end()) return;
    for (ItemId child : it->second.children) Erase(child, closed);
    if (it->second.clicks) closed.push_back(it->second.clicks);
    items_.erase(id);
  }

  // Loop thread from here on.

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* f = reinterpret_cast<Win32Facility*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (f) return f->Handle(hwnd, msg, wp, lp);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  LRESULT Handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kDrainMsg) {
      Drain();
      return 0;
    }
    if (msg == kCallbackMsg) {
      // Version 4: the event in the low word of lp, the anchor point in wp.
      if (LOWORD(lp) == WM_CONTEXTMENU) ShowMenu(GET_X_LPARAM(wp), GET_Y_LPARAM(wp));
      return 0;
    }
    if (msg == WM_COMMAND && HIWORD(wp) == 0) {
      Clicked(LOWORD(wp));
      return 0;
    }
    if (msg == WM_TIMER && wp == kRetryTimer) {
      AddIcon();
      return 0;
    }
    if (msg == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
      // A new shell knows nothing of our icon; its DPI may have changed too. The icon is deleted
      // first in case this shell still had it: adding an icon it has fails.
      NOTIFYICONDATAW nid = Data(0);
      Shell_NotifyIconW(NIM_DELETE, &nid);
      added_ = false;
      ReloadIcon();
      AddIcon();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  HWND MakeWindow() {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    static std::once_flag registered;
    std::call_once(registered, [inst] {
      WNDCLASSEXW wc = {};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = &WndProc;
      wc.hInstance = inst;
      wc.lpszClassName = kWindowClass;
      RegisterClassExW(&wc);
    });
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    HWND hwnd = CreateWindowExW(0, kWindowClass, L"Norvessa", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, inst, this);
    if (hwnd) loopThread_ = GetCurrentThreadId();
    return hwnd;
  }

  void Drain() {
    std::deque<Op> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(q_);
      scheduled_ = false;
    }
    for (auto& op : batch) {
      op(*this);
      if (ended_) return;  // the rest were asked after Quit
    }
  }

  void ReloadIcon() {
    HICON next = LoadProgramIcon(GetSystemMetrics(SM_CXSMICON));
    if (!next) return;
    if (icon_) DestroyIcon(icon_);
    icon_ = next;
  }

  NOTIFYICONDATAW Data(UINT flags) {
    NOTIFYICONDATAW nid = {};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    nid.uFlags = flags;
    nid.uCallbackMessage = kCallbackMsg;
    nid.hIcon = icon_;
    std::lock_guard lock(mu_);
    CopyField(nid.szTip, tooltip_);
    return nid;
  }

  // Adds the icon; while the shell refuses (no taskbar yet), a timer tries again.
  void AddIcon() {
    if (added_) return;
    UINT flags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (icon_ ? NIF_ICON : 0);
    NOTIFYICONDATAW nid = Data(flags);
    if (Shell_NotifyIconW(NIM_ADD, &nid)) {
      nid.uVersion = NOTIFYICON_VERSION_4;
      Shell_NotifyIconW(NIM_SETVERSION, &nid);
      added_ = true;
      KillTimer(hwnd_, kRetryTimer);
    } else {
      SetTimer(hwnd_, kRetryTimer, kRetryMs, nullptr);
    }
  }

  void Modify(UINT flags) {
    if (!added_) return;  // AddIcon sends everything once it succeeds
    if (!icon_) flags &= ~NIF_ICON;
    NOTIFYICONDATAW nid = Data(flags);
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  Result<> ShowInfo(const std::string& title, const std::string& body) {
    if (!added_) return Fail("tray: the tray icon is not shown");
    NOTIFYICONDATAW nid = Data(NIF_INFO);
    CopyField(nid.szInfoTitle, title);
    CopyField(nid.szInfo, body);
    nid.dwInfoFlags = NIIF_NONE;
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) return Fail("tray: the shell refused the balloon");
    return {};
  }

  // A fresh popup menu from the model; menu ids are positions in cmds_, valid until the next
  // build.
  HMENU BuildMenu() {
    cmds_.clear();
    std::lock_guard lock(mu_);
    return BuildLevel(top_);
  }

  HMENU BuildLevel(const std::vector<ItemId>& ids) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return nullptr;
    for (ItemId id : ids) {
      const Item& it = items_.at(id);
      if (it.hidden) continue;
      if (it.separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      std::wstring text = MenuText(it.title);
      UINT state = it.enabled ? MF_ENABLED : MF_GRAYED;
      if (!it.children.empty()) {
        HMENU sub = BuildLevel(it.children);
        AppendMenuW(menu, MF_POPUP | MF_STRING | state, reinterpret_cast<UINT_PTR>(sub),
                    text.c_str());
        continue;
      }
      cmds_.push_back(id);
      UINT cmd = static_cast<UINT>(cmds_.size());  // 0 means "nothing chosen"
      if (it.checkbox) state |= it.checked ? MF_CHECKED : MF_UNCHECKED;
      AppendMenuW(menu, MF_STRING | state, cmd, text.c_str());
    }
    return menu;
  }

  void ShowMenu(int x, int y) {
    HMENU menu = BuildMenu();
    if (!menu) return;
    // Without the foreground the menu would not close when the user clicks elsewhere; the
    // WM_NULL after it lets the next right click open it again at once.
    SetForegroundWindow(hwnd_);
    UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, x, y, hwnd_, nullptr);
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  void Clicked(UINT cmd) {
    if (cmd == 0 || cmd > cmds_.size()) return;
    ItemId id = cmds_[cmd - 1];
    std::shared_ptr<ClickSource> src;
    {
      std::lock_guard lock(mu_);
      auto it = items_.find(id);
      if (it == items_.end()) return;  // removed while the menu was open
      src = it->second.clicks;
    }
    // A check item's mark follows the tray's own flag, never the click by itself.
    if (src) src->Offer();
  }

  void TearDown() {
    KillTimer(hwnd_, kRetryTimer);
    if (added_) {
      NOTIFYICONDATAW nid = Data(0);
      Shell_NotifyIconW(NIM_DELETE, &nid);
      added_ = false;
    }
    HWND hwnd;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      q_.clear();
      hwnd = hwnd_;
      hwnd_ = nullptr;
    }
    DestroyWindow(hwnd);  // WM_DESTROY ends the loop
  }

  std::mutex mu_;  // guards everything from here to the loop thread's own fields
  std::condition_variable cv_;
  bool quit_ = false;
  bool ended_ = false;  // the window is gone; nothing more is queued
  HWND hwnd_ = nullptr;
  std::deque<Op> q_;
  bool scheduled_ = false;
  ItemId next_ = 0;
  std::map<ItemId, Item> items_;
  std::vector<ItemId> top_;
  std::string tooltip_;

  // The loop thread's own.
  std::atomic<DWORD> loopThread_{0};
  UINT taskbarCreated_ = 0;
  bool added_ = false;
  HICON icon_ = nullptr;
  std::vector<ItemId> cmds_;
};

}  // namespace

std::shared_ptr<WindowsFacility> NewWindowsFacility() { return std::make_shared<Win32Facility>(); }

std::shared_ptr<Facility> NewPlatformFacility() { return NewWindowsFacility(); }

Result<> ShowBalloon(std::string_view title, std::string_view body) {
  std::shared_ptr<Win32Facility> f;
  {
    std::lock_guard lock(g_carrierMu);
    f = g_carrier.lock();
  }
  if (!f) return Fail("tray: no tray icon runs");
  return f->Balloon(title, body);
}

HICON LoadProgramIcon(int size) {
  // An icon file: a 6-byte header, then 16-byte entries (width and height as one byte each, 0
  // meaning 256; the image's length and offset at bytes 8 and 12), then the images.
  const unsigned char* file = kProgramIconFile;
  const size_t len = kProgramIconFileSize;
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(file[at] | file[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (len < 6 || u16(0) != 0 || u16(2) != 1) return nullptr;
  size_t count = u16(4);
  if (len < 6 + 16 * count) return nullptr;
  // The smallest image at least as large as asked for, else the largest.
  int best = -1, bestWidth = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t e = 6 + 16 * i;
    int width = file[e] == 0 ? 256 : file[e];
    uint32_t bytes = u32(e + 8), offset = u32(e + 12);
    if (offset > len || bytes > len - offset || bytes == 0) continue;
    bool better = best < 0 || (width >= size && (bestWidth < size || width < bestWidth)) ||
                  (bestWidth < size && width > bestWidth);
    if (better) {
      best = static_cast<int>(i);
      bestWidth = width;
    }
  }
  if (best < 0) return nullptr;
  size_t e = 6 + 16 * static_cast<size_t>(best);
  return CreateIconFromResourceEx(const_cast<PBYTE>(file + u32(e + 12)), u32(e + 8), TRUE,
                                  0x00030000, size, size, LR_DEFAULTCOLOR);
}

std::string_view IconName() { return "norvessa"; }

// Windows programs carry their icon as a resource and in the tray module's own bytes; there is
// no icon theme folder.
std::string IconThemeDir() { return ""; }
std::string IconFile(int) { return ""; }

}  // namespace norvessa::tray
