// File: autostart/autostart.h
//
// Starting the program, hidden in the tray, when the user logs on. On Linux this is the XDG
// autostart entry $XDG_CONFIG_HOME/autostart/norvessa.desktop (or ~/.config/autostart/)
// whose Exec line runs the current executable with "--silent"; on Windows it is the value
// "Norvessa" under the current user's Run key, the quoted program path and " --silent" (errors
// "autostart: open run key: %w", "autostart: write run value: %w", "autostart: delete run
// value: %w"). The entry is the only state: nothing is cached, and the path inside an existing entry is not compared.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace norvessa::autostart {

// Writes the entry for the running executable, replacing any earlier one.
// Errors: "autostart: locate executable: %w", "autostart: write entry: %w".
Result<> Enable();

// Removes the entry; a missing entry is success. Error: "autostart: delete entry: %w".
Result<> Disable();

// True when the entry is a regular file holding a desktop entry with an Exec key that is not
// hidden.
bool IsEnabled();

// Replaces the lookup of the running executable's full path (normally /proc/self/exe), for
// tests; an empty function restores the real lookup. Not thread-safe.
using ExecutableLocator = std::function<Result<std::string>()>;
void SetExecutableLocatorForTest(ExecutableLocator locate);

}  // namespace norvessa::autostart
