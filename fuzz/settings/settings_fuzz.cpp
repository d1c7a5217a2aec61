// The bytes of settings.json, read through the store's own Load from a configuration folder of
// the fuzzer's own. Whatever the file holds, Load gives settings, and what it gives writes out
// and reads back as the same settings.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "settings/settings.h"

namespace {

std::string g_file;

void RemoveFolder() {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(g_file).parent_path().parent_path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/norvessa-fuzz-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) std::abort();
  setenv("XDG_CONFIG_HOME", dir, 1);
  auto folder = norvessa::settings::AppFolder();
  if (!folder) std::abort();
  g_file = *folder + "/settings.json";
  std::atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvessa;
  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  settings::ResetCacheForTest();
  settings::Settings s = settings::Load();
  if (s.Theme.empty()) __builtin_trap();  // an empty theme always reads as the default
  settings::Settings back{.AutoLaunch = !s.AutoLaunch, .Theme = "", .MinimizeToTrayOnClose = false};
  if (!json::Unmarshal(json::MarshalIndent(s), back) || !(back == s)) __builtin_trap();
  return 0;
}
