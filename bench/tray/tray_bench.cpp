// The real tray (AppIndicator over a GtkMenu, exported on a private bus to a watcher, under
// Xvfb): the time of one rebuild of a full country submenu, and the resident memory the tray
// adds once built and after thousands of rebuilds (which must not grow it).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <fstream>

#include "../../tests/tray/desktop.h"
#include "tray/tray.h"

namespace {

using namespace norvessa;

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string key;
  long value = 0;
  while (f >> key) {
    if (key == "VmRSS:") return f >> value, value;
    f.ignore(1 << 12, '\n');
  }
  return 0;
}

// Waits until the GTK loop has carried out everything queued before this call.
void Drain() {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  struct Box {
    std::mutex* mu;
    std::condition_variable* cv;
    bool* done;
  } box{&mu, &cv, &done};
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer p) -> gboolean {
        auto* b = static_cast<Box*>(p);
        std::lock_guard lock(*b->mu);
        *b->done = true;
        b->cv->notify_all();
        return G_SOURCE_REMOVE;
      },
      &box, nullptr);
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

std::vector<tray::CountryEntry> FullList() {
  std::vector<tray::CountryEntry> out;
  const char* sections[] = {"favorites", "recent", "all"};
  const int counts[] = {10, 5, 8};
  for (int s = 0; s < 3; ++s)
    for (int i = 0; i < counts[s]; ++i)
      out.push_back({"srv-" + std::to_string(s * 100 + i),
                     "\U0001F1E9\U0001F1EA DE · City " + std::to_string(i), sections[s]});
  return out;
}

void BM_TrayRebuild(benchmark::State& state) {
  tray::testing::Desktop desktop;
  std::string why;
  if (!desktop.Start(NORVESSA_BINARY_DIR "/tests/tray/sni_watcher", &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  Drain();
  long before = RssKiB();
  std::atomic<bool> built{false};
  tray::Hooks hooks;
  hooks.CountryList = [&] {
    built = true;
    return FullList();
  };
  tray::Tray t(tray::NewPlatformFacility());
  std::thread loop([&] { t.Run(hooks); });
  while (!built) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool registered = desktop.Registered(std::chrono::seconds(10));
  Drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the menu's D-Bus export
  Drain();
  long builtRss = RssKiB();

  auto list = FullList();
  for (auto _ : state) {
    t.RebuildCountryList(list);
    Drain();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Drain();
  state.counters["registered"] = registered;
  state.counters["tray_rss_added_kib"] = double(builtRss - before);
  state.counters["rss_growth_over_rebuilds_kib"] = double(RssKiB() - builtRss);
  t.Stop();
  loop.join();
}
// One registration only: GTK is initialised once per process, on the desktop's loop thread.
BENCHMARK(BM_TrayRebuild)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
