// The bytes of places.json, read through the store's own Load from a configuration folder of
// the fuzzer's own, then changed the way the page changes it: a recent added and a favorite
// toggled, with an identifier taken from what was read. The lists are kept as read (no limit
// applied on reading), a new recent goes first, and the file written reads back as the lists.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "places/places.h"
#include "settings/settings.h"

namespace {

std::string g_root;
std::string g_file;

void RemoveFolder() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A memory-backed folder where there is one: every change writes the file.
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/norvessa-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_root = tmpl;
  setenv("XDG_CONFIG_HOME", g_root.c_str(), 1);
  auto folder = norvessa::settings::AppFolder();
  if (!folder) std::abort();
  g_file = *folder + "/places.json";
  std::atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvessa;
  {
    std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  places::ResetCacheForTest();
  places::Places read = places::Load();
  std::string id = !read.Favorites.empty() ? read.Favorites.back()
                   : !read.Recents.empty() ? read.Recents.back()
                                           : std::string();
  if (id.empty()) id = "de-fra-1";  // an empty identifier changes nothing
  auto added = places::AddRecent(id);
  if (added.places.Recents.empty() || added.places.Recents.front() != id) __builtin_trap();
  if (added.places.Recents.size() > places::kMaxRecents) __builtin_trap();
  auto toggled = places::ToggleFavorite(id);
  places::ResetCacheForTest();
  if (toggled.result && !(places::Load() == toggled.places)) __builtin_trap();
  return 0;
}
