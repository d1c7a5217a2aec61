#include "tunneld/dns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/log.h"
#include "killswitch/killswitch.h"
#include "netaddr/netaddr.h"
#include "tunneld/resolved.h"

namespace norvessa::tunneld {

namespace {

// The first line of every resolver file written here: how a later Restore knows the file is
// still ours to replace.
constexpr std::string_view kMark = "# Written by norvessa-tunneld for ";

std::string Content(const std::string& iface, const std::vector<std::string>& servers,
                    const std::vector<std::string>& domains) {
  std::string t =
      std::string(kMark) + iface + "; the previous file comes back when the tunnel ends.\n";
  for (const auto& s : servers) t += "nameserver " + s + "\n";
  if (!domains.empty()) {
    t += "search";
    for (const auto& d : domains) t += " " + d;
    t += "\n";
  }
  return t;
}

// Whether a write must reach the disk before the next step: the original's backup, and the
// original when it is put back, must (each is the only copy of it for a moment); the tunnel's
// own text need not, since the next start puts the original back over it after a crash.
enum class Sync { kDurable, kNone };

// Truncates and writes the file itself (following no link), then syncs it when `sync` says. A
// file made new for the purpose (`fresh`) gets the mode resolvers expect whatever the umask,
// and is removed again when it could not be written whole.
Result<> WriteFile(const std::string& path, const std::string& text, bool fresh, Sync sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(Error::Wrap("open " + path, SystemError(errno)));
  auto failed = [&](const char* what) {
    int e = errno;
    ::close(fd);
    if (fresh) ::unlink(path.c_str());
    return Fail(Error::Wrap(what + (" " + path), SystemError(e)));
  };
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("write");
    off += size_t(n);
  }
  if (fresh) ::fchmod(fd, 0644);
  if (sync == Sync::kDurable && ::fsync(fd) != 0) return failed("sync");
  if (::close(fd) != 0 && errno != EINTR) {
    int e = errno;
    if (fresh) ::unlink(path.c_str());
    return Fail(Error::Wrap("close " + path, SystemError(e)));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::Wrap("read " + path, SystemError(errno)));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (out.size() > (1 << 20)) break;  // a resolver file is a few lines
  }
  ::close(fd);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A text of the resolver file's grammar: no blank or control byte can end a line or a word.
bool IsWord(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
}

// A received text as it may be shown in an error: control bytes (a NUL among them) as '?'.
std::string Shown(const std::string& s) {
  std::string out = s.substr(0, 64);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// The servers in canonical form and the domains checked, or the first that is neither.
Result<std::vector<std::string>> Canonical(const std::vector<std::string>& servers,
                                           const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const auto& s : servers) {
    auto a = netaddr::ParseAddr(s);
    if (!a) return Fail(Error("DNS server \"" + Shown(s) + "\" is not an IP address"));
    out.push_back(netaddr::ToString(*a));
  }
  for (const auto& d : domains)
    if (!IsWord(d)) return Fail(Error("search domain \"" + Shown(d) + "\" is not a domain"));
  return out;
}

// A symlink at `path` to `target`, made beside it and renamed into place.
Result<> PlaceLink(const std::string& target, const std::string& path) {
  const std::string tmp = path + ".norvessa-new";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0)
    return Fail(Error::Wrap("link " + path, SystemError(errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap("replace " + path, SystemError(e)));
  }
  return {};
}

Result<std::string> LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(Error::Wrap("read link " + path, SystemError(errno)));
  if (size_t(n) >= sizeof buf) return Fail(Error("read link " + path + ": target too long"));
  return std::string(buf, size_t(n));
}

}  // namespace

std::string Dns::BackupPath() const {
  // The namespace's inode names it for as long as it lives; the initial namespace's comes out
  // the same from boot to boot, so a backup left by a crash before a reboot is still found.
  // /proc/thread-self, not self: a thread may sit in a namespace of its own.
  struct stat st {};
  const unsigned long long ns =
      ::stat("/proc/thread-self/ns/net", &st) == 0 ? (unsigned long long)st.st_ino : 0;
  return o_.state_dir + "/resolv.conf.netns-" + std::to_string(ns);
}

bool Dns::FileIsOurs() const {
  struct stat st;
  if (::lstat(o_.resolv_conf.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = ReadFile(o_.resolv_conf);
  return text && text->starts_with(kMark);
}

// Every nameserver of the file (followed through links) is resolved's stub listener, so the
// programs that read it ask resolved.
bool Dns::ResolvConfIsStub() const {
  std::ifstream f(o_.resolv_conf);
  std::string line;
  bool stub = false;
  for (int n = 0; n < 1000 && std::getline(f, line); ++n) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    if (value != "127.0.0.53" && value != "127.0.0.54") return false;
    stub = true;
  }
  return stub;
}

std::string Dns::Backend() const {
  if (o_.backend != "auto") return o_.backend;
  if (ResolvConfIsStub() && resolved::Running(o_.resolved_bus)) return "resolved";
  if (!o_.resolvconf.empty() && ::access(o_.resolvconf.c_str(), X_OK) == 0) return "resolvconf";
  return "file";
}

bool Dns::BackupPresent() const { return Exists(BackupPath()); }

Result<> Dns::Apply(const std::vector<std::string>& servers_in,
                    const std::vector<std::string>& domains) {
  const std::string backend = Backend();
  if (backend == "none" || servers_in.empty()) return {};
  auto servers = Canonical(servers_in, domains);
  if (!servers) return Fail(servers.error());
  if (backend == "resolved") {
    const int ifindex = int(::if_nametoindex(o_.iface.c_str()));
    if (ifindex == 0)
      return Fail(Error("systemd-resolved: the link " + o_.iface + " is not there"));
    if (auto r = resolved::SetLink(o_.resolved_bus, ifindex, *servers, domains); !r) return r;
    Record(backend, *servers, domains);
    return {};
  }
  if (backend == "resolvconf") {
    const std::string text = Content(o_.iface, *servers, domains);
    std::string out;
    auto rc = killswitch::RunProgram({o_.resolvconf, "-a", o_.iface, "-m", "0", "-x"}, text, &out);
    if (!rc) return Fail(rc.error());
    if (*rc != 0) return Fail("resolvconf exited with status " + std::to_string(*rc) + ": " + out);
    Record(backend, *servers, domains);
    return {};
  }
  if (auto r = ApplyFile(*servers, domains); !r) return r;
  Record("file", *servers, domains);
  return {};
}

Result<> Dns::Prepare(const std::vector<std::string>& servers_in,
                      const std::vector<std::string>& domains) {
  if (servers_in.empty() || Backend() != "file") return {};
  if (auto servers = Canonical(servers_in, domains); !servers) return Fail(servers.error());
  const std::string backup = BackupPath();
  // As ApplyFile decides: a backup already there while the file is ours is kept.
  if (Exists(backup) && FileIsOurs()) return {};
  if (auto r = BackUp(backup); !r) return r;
  prepared_ = true;
  return {};
}

bool Dns::BackupIsCurrent(const std::string& backup) const {
  struct stat file, kept;
  const bool present = ::lstat(o_.resolv_conf.c_str(), &file) == 0;
  if (::lstat(backup.c_str(), &kept) != 0) return false;
  if (present && S_ISLNK(file.st_mode)) {
    if (!S_ISLNK(kept.st_mode)) return false;
    auto a = LinkTarget(o_.resolv_conf), b = LinkTarget(backup);
    return a && b && *a == *b;
  }
  if (S_ISLNK(kept.st_mode)) return false;
  auto b = ReadFile(backup);
  if (!b) return false;
  if (!present) return b->empty();
  auto a = ReadFile(o_.resolv_conf);
  return a && *a == *b;
}

void Dns::Record(const std::string& backend, const std::vector<std::string>& servers,
                 const std::vector<std::string>& domains) {
  applied_ = backend;
  servers_ = servers;
  domains_ = domains;
}

bool Dns::Holds() const { return applied_ != "file" || FileIsOurs(); }

Result<> Dns::Reapply() {
  if (applied_ == "resolved") {
    const int ifindex = int(::if_nametoindex(o_.iface.c_str()));
    if (ifindex == 0)
      return Fail(Error("systemd-resolved: the link " + o_.iface + " is not there"));
    return resolved::SetLink(o_.resolved_bus, ifindex, servers_, domains_);
  }
  if (applied_ == "file") return ApplyFile(servers_, domains_);
  return {};
}

Result<> Dns::ApplyFile(const std::vector<std::string>& servers,
                        const std::vector<std::string>& domains) {
  const std::string text = Content(o_.iface, servers, domains);
  // The original is kept under the backup's name before anything replaces it. A backup that
  // is already there is the original of an earlier connect or run, and stays while the file
  // is still ours; once another program has replaced the file, the file is the original.
  const std::string backup = BackupPath();
  // A backup Prepare made is this Apply's own; it is made again when the file changed since.
  const bool prepared = std::exchange(prepared_, false);
  const bool fresh = prepared || !(Exists(backup) && FileIsOurs());
  if (fresh && !(prepared && BackupIsCurrent(backup))) {
    if (auto r = BackUp(backup); !r) {
      if (prepared) ::unlink(backup.c_str());
      return r;
    }
  }
  auto replaced = [&]() -> Result<> {
    struct stat st;
    if (::lstat(o_.resolv_conf.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // A link to a file another program manages: the link itself is kept and put back.
      const std::string tmp = o_.resolv_conf + ".norvessa-new";
      if (auto r = WriteFile(tmp, text, true, Sync::kNone); !r) return r;
      if (::rename(tmp.c_str(), o_.resolv_conf.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return Fail(Error::Wrap("replace " + o_.resolv_conf, SystemError(e)));
      }
      return {};
    }
    // A plain file is rewritten in place, which also works where it is a bind mount (network
    // namespaces, containers) and a rename over it would fail or go unseen.
    return WriteFile(o_.resolv_conf, text, false, Sync::kNone);
  }();
  if (!replaced) {
    if (fresh) ::unlink(backup.c_str());  // the file is still the original
    return replaced;
  }
  return {};
}

// The resolver file as it is now, under `backup`: a link as a link to the same target, a file
// (or none) as its text. Made whole beside the backup, then renamed over it.
Result<> Dns::BackUp(const std::string& backup) {
  std::error_code ec;
  std::filesystem::create_directories(o_.state_dir, ec);
  if (ec)
    return Fail(
        Error("back up " + o_.resolv_conf + ": make " + o_.state_dir + ": " + ec.message()));
  struct stat st;
  const bool present = ::lstat(o_.resolv_conf.c_str(), &st) == 0;
  if (present && S_ISLNK(st.st_mode)) {
    auto target = LinkTarget(o_.resolv_conf);
    if (!target) return Fail(target.error());
    return PlaceLink(*target, backup);
  }
  std::string original;
  if (present) {
    auto r = ReadFile(o_.resolv_conf);
    if (!r) return Fail(r.error());
    original = std::move(*r);
  }
  const std::string tmp = backup + ".new";
  if (auto r = WriteFile(tmp, original, true, Sync::kDurable); !r) return r;
  if (::rename(tmp.c_str(), backup.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap("back up " + o_.resolv_conf, SystemError(e)));
  }
  return {};
}

Result<> Dns::Restore() {
  // A backup made ahead for an Apply that never came: the file is still the original.
  if (std::exchange(prepared_, false)) ::unlink(BackupPath().c_str());
  const std::string backend = applied_.empty() ? Backend() : applied_;
  if (backend == "none") return {};
  if (backend == "resolvconf") {
    // Always asked: after a crash the record of an earlier run may still be there.
    std::string out;
    auto rc = killswitch::RunProgram({o_.resolvconf, "-d", o_.iface, "-f"}, "", &out);
    if (!rc) return Fail(rc.error());
    if (*rc != 0) return Fail("resolvconf exited with status " + std::to_string(*rc) + ": " + out);
  }
  if (backend == "resolved") {
    // A link that is gone took its settings in resolved with it.
    if (const int ifindex = int(::if_nametoindex(o_.iface.c_str())); ifindex != 0) {
      if (auto r = resolved::RevertLink(o_.resolved_bus, ifindex); !r) return r;
    }
  }
  // Whatever the backend, a backup left by a rewrite of an earlier run that crashed goes back.
  if (auto r = RestoreFile(); !r) return r;
  Record("", {}, {});
  return {};
}

Result<> Dns::RestoreFile() {
  const std::string backup = BackupPath();
  struct stat st;
  if (::lstat(backup.c_str(), &st) != 0) return {};
  if (!FileIsOurs()) {
    // Another program (systemd-resolved, NetworkManager, an administrator) has taken the file
    // over since: its version stands, and the original it replaced is no longer wanted.
    log::Warn("the resolver file was replaced while the tunnel was up; left as it is",
              {{"file", o_.resolv_conf}});
    ::unlink(backup.c_str());
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    auto target = LinkTarget(backup);
    if (!target) return Fail(target.error());
    if (auto r = PlaceLink(*target, o_.resolv_conf); !r) return r;
    ::unlink(backup.c_str());
    return {};
  }
  auto original = ReadFile(backup);
  if (!original) return Fail(original.error());
  if (auto r = WriteFile(o_.resolv_conf, *original, false, Sync::kDurable); !r) return r;
  ::unlink(backup.c_str());
  return {};
}

}  // namespace norvessa::tunneld
