/*
 * Registers the program to start at logon by writing a desktop entry into the autostart folder
 * under the user's configuration folder. Enable finds the executable through /proc/self/exe or a
 * test override, escapes its path into the Exec line and writes the entry with atomicfile. Disable
 * unlinks the entry. IsEnabled reads it back and parses its groups and keys.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "autostart/autostart.h"
#include "settings/settings.h"

namespace norvessa::autostart {
namespace {

ExecutableLocator& locatorOverride() {
  static ExecutableLocator fn;
  return fn;
}

Result<std::string> selfExecutable() {
  std::vector<char> buf(4096);
  for (;;) {
    // readlink neither null-terminates nor reports truncation, so a result that fills the buffer
    // may be cut short and is read again into a buffer twice the size.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(Error::Wrap("readlink /proc/self/exe", SystemError(errno)));
    if (size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> locateExecutable() {
  if (locatorOverride()) return locatorOverride()();
  return selfExecutable();
}

Result<std::string> autostartDir() {
  auto dir = settings::UserConfigDir();
  if (!dir) return Fail(dir.error());
  return *dir + "/autostart";
}

// One argument of an Exec line: double-quoted with ", `, $ and \ backslash-escaped and % doubled
// (field codes), then escaped again as a string value, whose rules double every backslash and
// spell out control characters so a strange path can never start a new line.
std::string execArgument(std::string_view arg) {
  // "/opt/a b/x$" is first quoted as "/opt/a b/x\$", then its backslash is doubled to give "/opt/a
  // b/x\\$"; "50%" becomes "50%%".
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string entryText(std::string_view exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Norvessa\n"
         "Icon=norvessa\n"
         "Exec=" +
         execArgument(exe) +
         " --silent\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Trailing '\r' is cut as well, so entries with CRLF line ends parse the same.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// True when the text has a [Desktop Entry] group with an Exec key and without Hidden=true.
bool isActiveEntry(const std::string& text) {
  std::istringstream in(text);
  std::string raw;
  bool in_group = false, has_group = false, has_exec = false, hidden = false;
  while (std::getline(in, raw)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // Keys count only inside a [Desktop Entry] group; any other group header ends it until the
    // next [Desktop Entry].
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      has_group = has_group || in_group;
      continue;
    }
    auto eq = line.find('=');
    if (!in_group || eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "Exec") has_exec = true;
    // The last Hidden line wins, and any value other than "true" leaves the entry visible.
    if (key == "Hidden") hidden = value == "true";
  }
  return has_group && has_exec && !hidden;
}

Result<> writeEntry(const std::string& exe) {
  auto dir = autostartDir();
  if (!dir) return Fail(dir.error());
  if (auto res = atomicfile::MkdirAll(*dir, 0755); !res) return res;
  const std::string entry = *dir + "/norvessa.desktop";
  struct stat st {};
  // An empty folder in the way is nobody's data; a full one makes the rename fail below.
  if (::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::rmdir(entry.c_str());
  return atomicfile::WriteFile(entry, entryText(exe), 0644);
}

}  // namespace

void SetExecutableLocatorForTest(ExecutableLocator locate) {
  locatorOverride() = std::move(locate);
}

Result<> Enable() {
  auto exe = locateExecutable();
  if (!exe) return Fail(Error::Wrap("autostart: locate executable", exe.error()));
  if (auto res = writeEntry(*exe); !res) {
    return Fail(Error::Wrap("autostart: write entry", res.error()));
  }
  return {};
}

Result<> Disable() {
  auto dir = autostartDir();
  if (!dir) return {};  // with no configuration folder there can be no entry
  const std::string entry = *dir + "/norvessa.desktop";
  // ENOTDIR means some folder on the path is a file, so no entry can exist there.
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return Fail(
        Error::Wrap("autostart: delete entry", Error::Wrap("remove " + entry, SystemError(errno))));
  }
  return {};
}

bool IsEnabled() {
  auto dir = autostartDir();
  if (!dir) return false;
  const std::string entry = *dir + "/norvessa.desktop";
  struct stat st {};
  // stat follows symlinks, so a link to a regular file counts as an entry.
  if (::stat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(entry, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return isActiveEntry(text.str());
}

}  // namespace norvessa::autostart
