// A throwaway root for installing the packages, as on a machine of their own without touching
// this one: an overlay whose lower layer is the machine's / and whose upper layer is a fresh
// folder, with /proc, /dev and a fresh /tmp, mounted in this test program's own mount namespace
// (main enters it first, so nothing is ever mounted in the machine's). Programs run chrooted in
// it, in a network namespace of the test world when one is named, as root or as a user of the
// root's own /etc/passwd. Everything it started is killed and its folders removed on every way
// out, a failed assertion or a fatal signal included.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "world.h"

namespace norvessa::package_test {

// Enters a mount namespace of the process's own, with nothing shared back; false when it cannot
// (not root). main calls it before any thread starts, so that every thread is in it.
bool EnterPrivateMounts();

// A user of the throwaway root: uid, primary gid and supplementary groups, from its own files.
struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
};

class Root {
 public:
  Root();
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A path inside the root, as the test sees it.
  std::string at(const std::string& path) const { return merged_ + path; }

  struct Options {
    std::string ns;            // network namespace of the test world; empty: the machine's
    std::optional<User> user;  // empty: root
    std::map<std::string, std::string> env;  // added to a small fixed environment
    std::string log;  // spawned programs: where their output goes (a path inside)
  };
  // Runs argv chrooted here to its end; the exit status (-1 when it could not run), its output.
  int Run(const std::vector<std::string>& argv, const Options& o, std::string* output = nullptr);
  int Run(const std::vector<std::string>& argv, std::string* output = nullptr) {
    return Run(argv, Options{}, output);
  }
  // Starts argv chrooted here in a process group of its own.
  netns::Child Spawn(const std::vector<std::string>& argv, const Options& o);

  // Makes the machine's folder `path` readable at the same place inside where the root's own
  // /tmp hides it (a checkout under /tmp): bound read-only, gone with the root. Elsewhere the
  // overlay already shows it and nothing is done.
  bool ShowHostFolder(const std::string& path);

  std::optional<User> FindUser(const std::string& name) const;
  std::optional<gid_t> FindGroup(const std::string& name) const;

  // Every path the upper layer holds (what the root's programs wrote), without the layer's
  // whiteouts of deleted files.
  std::set<std::string> Written() const;
  // Whether the lower layer (the machine's own root file system) has this path.
  bool InLower(const std::string& path) const;

  // Kills every process whose root is this one, unmounts and removes the folders; runs once.
  void Cleanup();

 private:
  std::string error_;
  std::string dir_, upper_, merged_, lower_;
  bool cleaned_ = false;
};

}  // namespace norvessa::package_test
