// A small program around the shell with a few bindings, for the tests that drive a real window
// and the dev bridge. Prints "startup", "shutdown" and whatever the page reports, one per line.
// "--single" makes it one instance per session bus, as the program is; "--emit-on-show=EVENT"
// makes the "show" binding raise EVENT right after asking for the window.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "shell/shell.h"

namespace {

using namespace norvessa;

struct DemoRecord {
  std::string Name;
  int64_t Count = 0;
  std::optional<std::vector<std::string>> Tags;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("name", &DemoRecord::Name),
                      json::F("count", &DemoRecord::Count, json::kOmitEmpty),
                      json::F("tags", &DemoRecord::Tags)};
  }
};

const auto kStart = std::chrono::steady_clock::now();
std::mutex out_mu;
std::mutex rt_mu;
std::shared_ptr<shell::Runtime> runtime;
std::string emit_on_show;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::shared_ptr<shell::Runtime> Rt() {
  std::lock_guard lock(rt_mu);
  return runtime;
}

template <class F>
bool WithRuntime(F f) {
  auto rt = Rt();
  if (rt) f(*rt);
  return rt != nullptr;
}

shell::Bindings DemoBindings() {
  shell::Bindings b;
  b.Bind("echo", [](std::string s) { return s; });
  b.Bind("add", [](int64_t a, int64_t c) { return a + c; });
  b.Bind("record", [](DemoRecord r) {
    r.Count += 1;
    return r;
  });
  b.Bind("nothing", [] {});
  b.Bind("report", [](const std::string& text) { Say("report " + text); });
  b.Bind("painted", [] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - kStart);
    Say("painted " + std::to_string(ms.count()));
  });
  b.Bind("emit", [](std::string event) {
    return WithRuntime([&](shell::Runtime& rt) { rt.Emit(event); });
  });
  b.Bind("show", [] {
    return WithRuntime([](shell::Runtime& rt) {
      rt.ShowWindow();
      if (!emit_on_show.empty()) rt.Emit(emit_on_show);
    });
  });
  // Answers after `ms` milliseconds, like a call waiting on the network.
  b.Bind("slow", [](int64_t ms, int64_t n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return n;
  });
  // Never answers, like a call stuck on a service that does not reply.
  b.Bind("hang", [] {
    Say("hanging");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  b.Bind("quit", [] { return WithRuntime([](shell::Runtime& rt) { rt.Quit(); }); });
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  shell::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--single") {
      if (shell::ActivateRunningInstance()) return 0;
    } else if (arg.starts_with("--emit-on-show=")) {
      emit_on_show = arg.substr(15);
    } else if (arg.starts_with("--icon-file=")) {
      options.icon_name = "norvessa";
      options.icon_files.push_back(arg.substr(12));
    } else if (arg == "--silent") {
      options.start_hidden = true;
    } else if (arg.starts_with("--dev-bridge=")) {
      options.dev_bridge = arg.substr(13);
    } else if (arg.starts_with("--script=")) {
      std::ifstream in(arg.substr(9));
      std::stringstream text;
      text << in.rdbuf();
      options.extra_scripts.push_back(text.str());
    }
  }
  shell::Bindings bindings = DemoBindings();
  auto r = shell::Run(
      options, bindings,
      [](std::shared_ptr<shell::Runtime> rt) {
        {
          std::lock_guard lock(rt_mu);
          runtime = std::move(rt);
        }
        Say("startup");
      },
      [] {
        auto rt = Rt();
        Say(std::string("shutdown") + (rt && rt->context().Done() ? " canceled" : ""));
      });
  if (!r) {
    std::fprintf(stderr, "shell demo: %s\n", r.error().message().c_str());
    return 1;
  }
  // As the program does: calls still running are not waited for.
  std::fflush(stdout);
  std::_Exit(0);
}
