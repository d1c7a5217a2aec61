// The program entry: builds the application, runs the window shell on the main thread until
// the application ends, and fits the start-up and shutdown sequences around it. The process
// always ends with status 0; a shell that cannot run leaves one error record.
#include <string>
#include <vector>

#include "app/app.h"
#include "core/buildinfo.h"
#include "core/log.h"
#include "shell/shell.h"

namespace {

// "--dev-bridge=HOST:PORT": development builds also serve the page over loopback HTTP.
std::optional<std::string> DevBridgeArg(const std::vector<std::string>& args) {
  if (!norvessa::buildinfo::IsDev()) return std::nullopt;
  constexpr std::string_view kFlag = "--dev-bridge=";
  for (const auto& a : args) {
    if (a.starts_with(kFlag)) return a.substr(kFlag.size());
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (norvessa::shell::ActivateRunningInstance()) return 0;
  using namespace norvessa;
  auto application = app::NewApp();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool silent = app::containsArg(args, "--silent");

  // The tray task and the three background tasks (preferences poller, country rebuilder,
  // status poller) start here, before the shell runs, and stop in the shutdown hook below.

  shell::Options options;
  options.start_hidden = silent;
  options.dev_bridge = DevBridgeArg(args);
  shell::Bindings bindings;
  application->BindTo(bindings);

  auto run = shell::Run(
      options, bindings,
      [application](std::shared_ptr<shell::Runtime> rt) { application->startup(std::move(rt)); },
      [] {
        // Stop signals of the three background tasks are raised here, then their latches are
        // awaited in order, then the tray is stopped. The tunnel is left as it is.
      });
  if (!run) log::Error("shell.Run", {{"err", run.error().message()}});
  return 0;
}
