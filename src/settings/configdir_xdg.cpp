/*
 * Picks the configuration folder from the environment: a non-empty $XDG_CONFIG_HOME as it is, else
 * $HOME plus "/.config"; empty values count as unset.
 */
#include <cstdlib>

#include "settings/settings.h"

namespace norvessa::settings {

Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config";
  return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace norvessa::settings
