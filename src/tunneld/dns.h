// Internal to tunneld: the tunnel's DNS servers for as long as it is up, and the system's own
// back afterwards. Backends, the first that applies under "auto":
// - systemd-resolved over D-Bus, when it runs for this network namespace and the resolver file
//   sends lookups to its stub (127.0.0.53): the tunnel link gets the servers, "." as its
//   routing domain and the default route; reverting the link puts everything back, and a
//   crash needs nothing restored, since resolved drops a link's settings with the link.
//   Where resolved runs but the file bypasses its stub, setting the link would change nothing
//   that programs ask, so the next backend is used.
// - resolvconf, when its binary is there;
// - else the resolver file rewritten. The original is kept in the service's state folder under
//   a name of this network namespace's own: instances in other namespaces see the same /etc
//   (`ip netns exec` separates only the resolver file itself), so a backup beside the file would
//   be restored into the wrong namespace. A plain file is copied there (written whole, then
//   renamed into place) and rewritten in place, which also works where it is bind-mounted
//   (network namespaces, containers); a symlink is kept there as a symlink to the same target
//   and a file renamed over it. Restoring writes the backup's text back in place (or puts the
//   link back); a backup found at start (the service crashed) is restored then. A resolver file
//   that is no longer the one written here (another program replaced it, or made it a link) is
//   left alone, with a warning, and the backup dropped.
// Servers are written in their canonical form, never as received. A failed Apply leaves the
// system's DNS as it was.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace norvessa::tunneld {

struct DnsOptions {
  std::string backend = "auto";  // "auto", "resolved", "resolvconf", "file" or "none"
  std::string resolv_conf = "/etc/resolv.conf";
  std::string resolvconf = "/sbin/resolvconf";
  std::string iface;         // the tunnel link: resolved's link, resolvconf's record name
  std::string resolved_bus;  // D-Bus address where resolved is asked; empty: the system bus
  std::string state_dir = "/var/lib/norvessa";  // where the resolver file's backup is kept
};

class Dns {
 public:
  explicit Dns(DnsOptions o) : o_(std::move(o)) {}
  // Servers are IP literals, domains search domains; anything else is refused before anything
  // changes. Applying again replaces the tunnel's servers and keeps the first backup. Under
  // resolved the link must exist already.
  Result<> Apply(const std::vector<std::string>& servers, const std::vector<std::string>& domains);
  // What an Apply of the same servers will need that changes nothing the system uses, done
  // ahead (while a connect's other steps run): the resolver file's backup, made and synced to
  // disk. The Apply then only writes the tunnel's file, and backs the original up again if it
  // changed in between. A Restore before any Apply removes that backup again. A failure
  // changes nothing; the Apply meets it again.
  Result<> Prepare(const std::vector<std::string>& servers,
                   const std::vector<std::string>& domains);
  // Puts the system's own DNS back, through the backend the last Apply used; success when
  // nothing was changed, or when the resolver file is no longer the one written here. Under
  // resolved, call it while the link still exists.
  Result<> Restore();
  // Whether a backup of an earlier run is waiting to be restored.
  bool BackupPresent() const;
  // The backup of the calling thread's network namespace.
  std::string BackupPath() const;
  // The backend `auto` settles on here and now.
  std::string Backend() const;
  // The backend the last successful Apply used; empty when none is in force.
  const std::string& Applied() const { return applied_; }
  const DnsOptions& options() const { return o_; }

  // While the tunnel is up. Whether the tunnel's servers still hold: false only when the
  // resolver file of a rewrite is no longer the one written here.
  bool Holds() const;
  // Puts the tunnel's servers of the last Apply back through the backend in force: a resolver
  // file another program wrote becomes the backup (the system's newest own DNS, which comes
  // back after the tunnel) and the tunnel's file is written again; systemd-resolved gets the
  // link's settings again. Nothing when no Apply is in force.
  Result<> Reapply();

 private:
  bool ResolvConfIsStub() const;
  // Whether the resolver file is still the one a rewrite here wrote.
  bool FileIsOurs() const;
  Result<> BackUp(const std::string& backup);
  // Whether `backup` holds the resolver file as it is now (a link's target, a file's text).
  bool BackupIsCurrent(const std::string& backup) const;
  Result<> RestoreFile();

  void Record(const std::string& backend, const std::vector<std::string>& servers,
              const std::vector<std::string>& domains);
  Result<> ApplyFile(const std::vector<std::string>& servers,
                     const std::vector<std::string>& domains);

  DnsOptions o_;
  std::string applied_;
  bool prepared_ = false;  // a backup Prepare made, and no Apply or Restore since
  std::vector<std::string> servers_, domains_;  // of the last Apply, canonical
};

}  // namespace norvessa::tunneld
