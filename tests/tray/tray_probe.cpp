// The tray as a desktop's tray host sees it, for the whole-program tests:
//   tray_probe menu          prints {"title","icon_name","icon_theme_path","menu":{...}} as JSON
//   tray_probe click LABEL   clicks the first visible item with this label
// Exits 1 with a message on standard error when there is no item or no such label.
#include <cstdio>
#include <cstring>
#include <functional>

#include "sni_client.h"

using namespace norvessa;

int main(int argc, char** argv) {
  std::string error;
  auto item = sni::FindItem(&error);
  std::optional<sni::MenuItem> menu;
  if (item) menu = sni::ReadMenu(*item, &error);
  if (!menu) {
    std::fprintf(stderr, "tray_probe: %s\n", error.c_str());
    return 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "menu") == 0) {
    nlohmann::json out = {{"title", item->title},
                          {"icon_name", item->iconName},
                          {"icon_theme_path", item->iconThemePath},
                          {"menu", sni::ToJson(*menu)}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "click") == 0) {
    const sni::MenuItem* found = nullptr;
    std::function<void(const sni::MenuItem&)> walk = [&](const sni::MenuItem& m) {
      if (!found && m.visible && m.label == argv[2]) found = &m;
      for (const auto& c : m.children) walk(c);
    };
    walk(*menu);
    if (!found) {
      std::fprintf(stderr, "tray_probe: no item labelled \"%s\"\n", argv[2]);
      return 1;
    }
    if (!sni::Click(*item, found->id, &error)) {
      std::fprintf(stderr, "tray_probe: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: tray_probe menu | click LABEL\n");
  return 2;
}
