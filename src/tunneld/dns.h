// Internal to tunneld: the tunnel's DNS servers for as long as it is up, and the system's own
// back afterwards. Backends, the first that applies under "auto": resolvconf (when its binary
// is there), else the resolver file rewritten. A plain file is copied to a backup beside it
// (written whole, then renamed into place) and rewritten in place, which also works where it
// is bind-mounted (network namespaces, containers); a symlink is hard-linked to the backup and
// a file renamed over it. Restoring writes the backup's text back in place (or renames the
// link back); a backup found at start (the service crashed) is restored then.
// systemd-resolved is not driven yet: where it manages the file, the rewrite replaces its
// symlink for the tunnel's life and puts it back after.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace norvessa::tunneld {

struct DnsOptions {
  std::string backend = "auto";  // "auto", "resolvconf", "file" or "none"
  std::string resolv_conf = "/etc/resolv.conf";
  std::string resolvconf = "/sbin/resolvconf";
  std::string iface;  // the record's name under resolvconf
};

class Dns {
 public:
  explicit Dns(DnsOptions o) : o_(std::move(o)) {}
  // Servers are IP literals, domains search domains (both as the configuration parser let
  // them through). Applying again replaces the tunnel's servers and keeps the first backup.
  Result<> Apply(const std::vector<std::string>& servers, const std::vector<std::string>& domains);
  // Puts the system's own DNS back; success when nothing was changed.
  Result<> Restore();
  // Whether a backup of an earlier run is waiting to be restored.
  bool BackupPresent() const;
  std::string BackupPath() const { return o_.resolv_conf + ".norvessa-saved"; }
  // The backend `auto` settles on here.
  std::string Backend() const;

 private:
  DnsOptions o_;
};

}  // namespace norvessa::tunneld
