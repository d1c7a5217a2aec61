// A tray host's view of a StatusNotifierItem, for tests: finds the item through the watcher on
// the session bus, reads its menu over dbusmenu and clicks its items, as a desktop's tray would.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace norvessa::sni {

struct MenuItem {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string toggleType;  // "checkmark" for a checkbox, else empty
  int toggleState = -1;    // 1 checked, 0 unchecked, -1 none
  std::string type;        // "separator" or empty
  std::vector<MenuItem> children;
};

struct Item {
  std::string service, path;  // the item's bus name and object path
  std::string menu;           // the object path of its dbusmenu
  std::string title, iconName, iconThemePath;
};

// The first item registered with the watcher, with its properties; nullopt if none.
std::optional<Item> FindItem(std::string* error = nullptr);

// The whole menu (the root's children), read with GetLayout(0, -1, ...).
std::optional<MenuItem> ReadMenu(const Item& item, std::string* error = nullptr);

// The first item, depth first, with this label; nullptr when none.
const MenuItem* FindLabel(const MenuItem& root, const std::string& label);

// AboutToShow(0) then Event(id, "clicked", <int32 0>, 0).
bool Click(const Item& item, int id, std::string* error = nullptr);

nlohmann::json ToJson(const MenuItem& m);

}  // namespace norvessa::sni
