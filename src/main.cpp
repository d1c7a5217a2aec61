// The program entry: builds the application while the window starts, starts the tray and the
// three background tasks, runs the window shell on the main thread until the application ends,
// and fits the shutdown sequence around it. The process always ends with status 0; a shell that
// cannot run leaves one error record.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/buildinfo.h"
#include "core/log.h"
#include "core/thread.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "tray/tray.h"

namespace {

// "--dev-bridge=HOST:PORT": development builds also serve the page over loopback HTTP. A release
// build ignores the argument like any other it does not know.
std::optional<std::string> DevBridgeArg(const std::vector<std::string>& args) {
  if constexpr (norvessa::buildinfo::kDevBuild) {
    constexpr std::string_view kFlag = "--dev-bridge=";
    for (const auto& a : args) {
      if (a.starts_with(kFlag)) return a.substr(kFlag.size());
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (norvessa::shell::ActivateRunningInstance()) return 0;
  using namespace norvessa;
  // Built on a thread of its own while GTK and the web engine start: restoring the stored
  // session reads the keychain over D-Bus, and the window needs none of the application until
  // its page calls in.
  auto building = std::async(std::launch::async, app::NewApp);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool silent = app::containsArg(args, "--silent");

  shell::Options options;
  options.start_hidden = silent;
  options.dev_bridge = DevBridgeArg(args);
  // Mapped already painted in the page's own background, so no other colour flashes first.
  options.background = shell::ThemeBackground(settings::Load().Theme);
  options.icon_name = std::string(tray::IconName());
  options.icon_theme_dir = tray::IconThemeDir();
  // The sizes window managers and task switchers draw a window's icon at.
  for (int size : {16, 24, 32, 48, 64, 128}) {
    if (auto file = tray::IconFile(size); !file.empty()) options.icon_files.push_back(file);
  }

  std::shared_ptr<app::App> application;
  std::optional<app::BackgroundTask> prefs, rebuilder, status;
  auto bind = [&] {
    application = building.get();
    // The tray runs its own loop until it is stopped; its GTK work waits for the shell's loop.
    StartDetached([hooks = app::TrayHooks(application)]() mutable { tray::Run(std::move(hooks)); });
    app::App& a = *application;
    prefs.emplace([&a](const app::StopSignal& s) { app::runPrefsPoller(a, s); });
    rebuilder.emplace([&a](const app::StopSignal& s) { app::runCountryRebuilder(a, s); });
    status.emplace([&a](const app::StopSignal& s) { app::runStatusPoller(a, s); });
    shell::Bindings bindings;
    application->BindTo(bindings);
    return bindings;
  };

  auto run = shell::Run(
      options, bind,
      // Runs once bind has returned (the shell starts it after), so the application is there.
      [&application](std::shared_ptr<shell::Runtime> rt) {
        auto a = application;
        a->startup(std::move(rt));
      },
      [&] {
        // Every stop signal is raised before any latch is awaited; the tunnel is left as it is,
        // and nothing brings it back once the program is on its way out.
        if (application) application->EndReconnecting();
        for (auto* task : {&status, &prefs, &rebuilder})
          if (*task) (*task)->RaiseStop();
        for (auto* task : {&status, &prefs, &rebuilder})
          if (*task) (*task)->Wait();
        tray::Stop();
      });
  if (!run) log::Error("shell.Run", {{"err", run.error().message()}});

  // Bound calls, tray listeners and hooks may still run on their own threads; static
  // destructors must not pull their objects away, so the process ends here without them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
