// The tray on Linux: a StatusNotifierItem published by libayatana-appindicator3, whose menu is a
// GtkMenu exported over dbusmenu. GTK belongs to the main thread, where the window shell runs the
// default main loop; every operation here is queued and carried out there, in order. Nothing
// touches GTK before that loop runs (g_idle_add only queues, unlike g_main_context_invoke, which
// would run on the caller's thread while no loop owns the context).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/thread.h"
#include "tray/tray.h"

namespace norvessa::tray {
namespace {

constexpr char kIconName[] = "norvessa";

// Operations waiting for the main loop. One idle source drains the whole queue, so the order in
// which operations were made is the order in which GTK sees them.
class MainQueue {
 public:
  static MainQueue& Get() {
    static auto* q = new MainQueue;  // never destroyed: an idle source may still point at it
    return *q;
  }
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(fn));
    if (scheduled_) return;
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::Drain, this, nullptr);
  }

 private:
  static gboolean Drain(gpointer data) {
    auto* self = static_cast<MainQueue*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mu_);
      batch.swap(self->q_);
      self->scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }
  std::mutex mu_;
  std::deque<std::function<void()>> q_;
  bool scheduled_ = false;
};

// Main-thread state of one item.
struct Widget {
  GtkWidget* w = nullptr;
  GtkWidget* submenu = nullptr;
  gulong handler = 0;
  bool checkbox = false;
  bool checked = false;  // the state last asked for; a click never changes it by itself
  std::shared_ptr<ClickSource> clicks;
};

class AppIndicatorFacility final : public Facility,
                                   public std::enable_shared_from_this<AppIndicatorFacility> {
 public:
  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
    }
    Post([onReady = std::move(onReady)](AppIndicatorFacility& f) {
      f.Build();
      StartDetached(onReady);
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_; });
    lock.unlock();
    if (onExit) onExit();
  }

  void Quit() override {
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      quit_ = true;
    }
    cv_.notify_all();
    std::lock_guard lock(mu_);
    for (auto& [id, src] : sources_) src->Close();
    // The icon leaves the tray if the loop still runs; otherwise it goes with the process.
    Post([](AppIndicatorFacility& f) { f.TearDown(); });
  }

  void SetIcon() override {
    Post([](AppIndicatorFacility& f) {
      if (f.indicator_) app_indicator_set_icon_full(f.indicator_, kIconName, "Norvessa");
    });
  }
  void SetTooltip(std::string_view text) override {
    Post([t = std::string(text)](AppIndicatorFacility& f) {
      if (f.indicator_) app_indicator_set_title(f.indicator_, t.c_str());
    });
  }

  ItemId AddItem(std::string_view title, std::string_view tooltip) override {
    return Add(0, title, tooltip, false, false);
  }
  ItemId AddCheckbox(std::string_view title, std::string_view tooltip, bool checked) override {
    return Add(0, title, tooltip, true, checked);
  }
  void AddSeparator() override {
    Post([](AppIndicatorFacility& f) {
      if (!f.menu_) return;
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(f.menu_), sep);
      gtk_widget_show(sep);
    });
  }
  ItemId AddSubItem(ItemId parent, std::string_view title, std::string_view tooltip) override {
    return Add(parent, title, tooltip, false, false);
  }

  void SetTitle(ItemId id, std::string_view title) override {
    OnItem(id, [t = std::string(title)](Widget& w) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(w.w), t.c_str());
    });
  }
  void SetItemTooltip(ItemId id, std::string_view tooltip) override {
    OnItem(id, [t = std::string(tooltip)](Widget& w) {
      gtk_widget_set_tooltip_text(w.w, t.empty() ? nullptr : t.c_str());
    });
  }
  void Enable(ItemId id) override {
    OnItem(id, [](Widget& w) { gtk_widget_set_sensitive(w.w, TRUE); });
  }
  void Disable(ItemId id) override {
    OnItem(id, [](Widget& w) { gtk_widget_set_sensitive(w.w, FALSE); });
  }
  void Check(ItemId id) override {
    OnItem(id, [](Widget& w) { SetChecked(w, true); });
  }
  void Uncheck(ItemId id) override {
    OnItem(id, [](Widget& w) { SetChecked(w, false); });
  }
  void Hide(ItemId id) override {
    OnItem(id, [](Widget& w) { gtk_widget_hide(w.w); });
  }
  void Remove(ItemId id) override {
    std::shared_ptr<ClickSource> src;
    {
      std::lock_guard lock(mu_);
      auto it = sources_.find(id);
      if (it == sources_.end()) return;
      src = it->second;
      sources_.erase(it);
    }
    src->Close();
    Post([id](AppIndicatorFacility& f) {
      auto it = f.widgets_.find(id);
      if (it == f.widgets_.end()) return;
      gtk_widget_hide(it->second.w);
      gtk_widget_destroy(it->second.w);  // leaves its menu and is freed
      f.widgets_.erase(it);
    });
  }
  std::shared_ptr<ClickSource> Clicks(ItemId id) override {
    std::lock_guard lock(mu_);
    auto it = sources_.find(id);
    if (it != sources_.end()) return it->second;
    auto closed = std::make_shared<ClickSource>();
    closed->Close();
    return closed;
  }

 private:
  void Post(std::function<void(AppIndicatorFacility&)> fn) {
    MainQueue::Get().Post([self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }
  void OnItem(ItemId id, std::function<void(Widget&)> fn) {
    Post([id, fn = std::move(fn)](AppIndicatorFacility& f) {
      auto it = f.widgets_.find(id);
      if (it != f.widgets_.end()) fn(it->second);
    });
  }

  ItemId Add(ItemId parent, std::string_view title, std::string_view tooltip, bool checkbox,
             bool checked) {
    auto src = std::make_shared<ClickSource>();
    ItemId id;
    {
      std::lock_guard lock(mu_);
      id = ++next_;
      sources_[id] = src;
    }
    Post([=, t = std::string(title), tip = std::string(tooltip)](AppIndicatorFacility& f) {
      f.Create(id, parent, t, tip, checkbox, checked, src);
    });
    return id;
  }

  // Main thread from here on.
  void Build() {
    if (indicator_) return;
    std::string themeDir = IconThemeDir();
    indicator_ = app_indicator_new_with_path("norvessa", kIconName,
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             themeDir.empty() ? nullptr : themeDir.c_str());
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  void TearDown() {
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    if (menu_) {
      gtk_widget_destroy(menu_);  // and every item in it, before their records go
      g_object_unref(menu_);
      menu_ = nullptr;
    }
    widgets_.clear();
  }

  void Create(ItemId id, ItemId parent, const std::string& title, const std::string& tip,
              bool checkbox, bool checked, std::shared_ptr<ClickSource> src) {
    if (!menu_) return;
    GtkWidget* shell = menu_;
    if (parent != 0) {
      auto p = widgets_.find(parent);
      if (p == widgets_.end()) return;
      if (!p->second.submenu) {
        p->second.submenu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(p->second.w), p->second.submenu);
      }
      shell = p->second.submenu;
    }
    Widget& w = widgets_[id];
    w.checkbox = checkbox;
    w.checked = checked;
    w.clicks = std::move(src);
    if (checkbox) {
      w.w = gtk_check_menu_item_new_with_label(title.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w.w), checked);
    } else {
      w.w = gtk_menu_item_new_with_label(title.c_str());
    }
    if (!tip.empty()) gtk_widget_set_tooltip_text(w.w, tip.c_str());
    w.handler = g_signal_connect(w.w, "activate", G_CALLBACK(&OnActivate), &w);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), w.w);
    gtk_widget_show(w.w);
  }

  static void SetChecked(Widget& w, bool on) {
    w.checked = on;
    if (!w.checkbox) return;
    // Setting the state activates the item; that is not a click.
    g_signal_handler_block(w.w, w.handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w.w), on);
    g_signal_handler_unblock(w.w, w.handler);
  }

  // `data` is the item's Widget, stable in the std::map until the widget is destroyed.
  static void OnActivate(GtkMenuItem*, gpointer data) {
    auto* w = static_cast<Widget*>(data);
    // GTK has already toggled a check item; the menu follows the tray's own flag instead.
    if (w->checkbox) SetChecked(*w, w->checked);
    w->clicks->Offer();
  }

  std::mutex mu_;  // guards quit_, next_ and sources_
  std::condition_variable cv_;
  bool quit_ = false;
  ItemId next_ = 0;
  std::map<ItemId, std::shared_ptr<ClickSource>> sources_;

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<ItemId, Widget> widgets_;
};

}  // namespace

std::shared_ptr<Facility> NewPlatformFacility() { return std::make_shared<AppIndicatorFacility>(); }

std::string_view IconName() { return kIconName; }

std::string IconThemeDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto dir = exe.parent_path().parent_path() / "share" / "icons";
  if (!std::filesystem::exists(dir / "hicolor" / "48x48" / "apps" / "norvessa.png", ec)) return "";
  return dir.string();
}

std::string IconFile(int size) {
  std::string dir = IconThemeDir();
  if (dir.empty()) return "";
  std::string s = std::to_string(size);
  auto file = std::filesystem::path(dir) / "hicolor" / (s + "x" + s) / "apps" / "norvessa.png";
  std::error_code ec;
  return std::filesystem::exists(file, ec) ? file.string() : "";
}

}  // namespace norvessa::tray
