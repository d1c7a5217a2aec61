#include "tunneld/dns.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace norvessa::tunneld {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

ino_t Inode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

class DnsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nv-dns-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    conf_ = dir_ / "resolv.conf";
  }
  void TearDown() override { fs::remove_all(dir_); }
  Dns Make() { return Dns(DnsOptions{"file", conf_.string(), "", "nvtest0", "", state()}); }
  std::string state() const { return (dir_ / "state").string(); }
  fs::path dir_, conf_;
};

const std::string kOriginal = "nameserver 198.18.0.1\nsearch isp.test\n";

TEST_F(DnsFile, PlainFileRewrittenInPlaceAndRestoredAfterACrash) {
  std::ofstream(conf_) << kOriginal;
  const ino_t inode = Inode(conf_);
  {
    Dns d = Make();
    ASSERT_TRUE(d.Apply({"10.64.0.1", "fd00::1"}, {"vpn.test"}));
    std::string t = Read(conf_);
    EXPECT_NE(t.find("nameserver 10.64.0.1\nnameserver fd00::1\nsearch vpn.test\n"),
              std::string::npos)
        << t;
    EXPECT_EQ(Inode(conf_), inode);  // in place: a bind mount of the file still sees it
    EXPECT_EQ(Read(d.BackupPath()), kOriginal);
    // A second connect replaces the servers and keeps the first backup.
    ASSERT_TRUE(d.Apply({"10.64.0.9"}, {}));
    EXPECT_NE(Read(conf_).find("nameserver 10.64.0.9\n"), std::string::npos);
    EXPECT_EQ(Read(conf_).find("10.64.0.1"), std::string::npos);
    EXPECT_EQ(Read(d.BackupPath()), kOriginal);
  }
  // The service died with the tunnel's DNS in place: the next start finds and restores it.
  Dns next = Make();
  EXPECT_TRUE(next.BackupPresent());
  ASSERT_TRUE(next.Restore());
  EXPECT_EQ(Read(conf_), kOriginal);
  EXPECT_EQ(Inode(conf_), inode);
  EXPECT_FALSE(next.BackupPresent());
  EXPECT_TRUE(next.Restore());  // nothing to do
  EXPECT_EQ(Read(conf_), kOriginal);
}

TEST_F(DnsFile, SymlinkIsReplacedAndPutBack) {
  const fs::path target = dir_ / "stub-resolv.conf";
  std::ofstream(target) << kOriginal;
  fs::create_symlink(target, conf_);
  Dns d = Make();
  ASSERT_TRUE(d.Apply({"10.64.0.1"}, {}));
  EXPECT_FALSE(fs::is_symlink(conf_));
  EXPECT_NE(Read(conf_).find("nameserver 10.64.0.1"), std::string::npos);
  EXPECT_EQ(Read(target), kOriginal);  // the other program's file is untouched
  ASSERT_TRUE(d.Restore());
  ASSERT_TRUE(fs::is_symlink(conf_));
  EXPECT_EQ(fs::read_symlink(conf_), target);
  EXPECT_FALSE(d.BackupPresent());
}

// The backup made ahead of a connect's Apply (Prepare) is that Apply's own: the Apply puts the
// tunnel's file in place, a connect that fails before its Apply leaves the original and no
// backup, and a file another program wrote in between is what comes back afterwards.
TEST_F(DnsFile, ABackupMadeAheadServesTheApplyThatFollows) {
  const fs::path stub = dir_ / "stub-resolv.conf";
  const std::string kNewer = "nameserver 198.18.0.9\n";
  struct Case {
    const char* name;
    bool link;                      // the resolver file is a link to `stub`
    std::function<void()> between;  // after Prepare, before Apply
    bool apply;
    std::string restored;  // the resolver file's text once the tunnel is gone
  };
  const Case cases[] = {
      {"then applied", false, [] {}, true, kOriginal},
      {"a link, then applied", true, [] {}, true, kOriginal},
      {"then the connect failed", false, [] {}, false, kOriginal},
      {"a link, then the connect failed", true, [] {}, false, kOriginal},
      {"rewritten in between", false, [&] { std::ofstream(conf_) << kNewer; }, true, kNewer},
      {"made a file in between", true,
       [&] {
         fs::remove(conf_);
         std::ofstream(conf_) << kNewer;
       },
       true, kNewer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(conf_);
    fs::remove_all(state());
    std::ofstream(stub) << kOriginal;
    if (c.link)
      fs::create_symlink(stub, conf_);
    else
      std::ofstream(conf_) << kOriginal;
    const bool link_before = fs::is_symlink(conf_);
    Dns d = Make();
    ASSERT_TRUE(d.Prepare({"10.64.0.1"}, {}));
    EXPECT_TRUE(d.BackupPresent());
    EXPECT_EQ(Read(conf_), kOriginal);  // nothing the system reads has changed yet
    c.between();
    const bool link_between = fs::is_symlink(conf_);
    if (c.apply) {
      ASSERT_TRUE(d.Apply({"10.64.0.1"}, {}));
      EXPECT_NE(Read(conf_).find("nameserver 10.64.0.1"), std::string::npos);
    }
    ASSERT_TRUE(d.Restore());
    EXPECT_EQ(Read(conf_), c.restored);
    EXPECT_EQ(fs::is_symlink(conf_), c.apply ? link_between : link_before);
    EXPECT_EQ(Read(stub), kOriginal);
    EXPECT_FALSE(d.BackupPresent());
  }
  // Refused servers make no backup.
  Dns d = Make();
  EXPECT_FALSE(d.Prepare({"10.64.0.1\nnameserver 203.0.113.7"}, {}));
  EXPECT_FALSE(d.BackupPresent());
}

TEST_F(DnsFile, NoServersOrNoBackendChangesNothing) {
  std::ofstream(conf_) << kOriginal;
  Dns d = Make();
  ASSERT_TRUE(d.Apply({}, {"vpn.test"}));
  Dns none(DnsOptions{"none", conf_.string(), "", "nvtest0", "", state()});
  ASSERT_TRUE(none.Apply({"10.64.0.1"}, {}));
  EXPECT_EQ(Read(conf_), kOriginal);
  EXPECT_FALSE(d.BackupPresent());
}

// Another program took the resolver file over while the tunnel was up: its version stands,
// the restore succeeds (so it cannot hold anything else up) and the stale backup goes.
TEST_F(DnsFile, AFileThatIsNoLongerOursIsLeftAlone) {
  const fs::path other = dir_ / "other-resolv.conf";
  const std::string kTheirs = "nameserver 127.0.0.53\n";
  struct Case {
    const char* name;
    bool original_is_link;
    std::function<void()> take_over;
  };
  const Case cases[] = {
      {"made a symlink", false,
       [&] {
         fs::remove(conf_);
         fs::create_symlink(other, conf_);
       }},
      {"rewritten", false, [&] { std::ofstream(conf_) << kTheirs; }},
      {"replaced by rename", true,
       [&] {
         std::ofstream(dir_ / "new") << kTheirs;
         fs::rename(dir_ / "new", conf_);
       }},
      {"removed", false, [&] { fs::remove(conf_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(conf_);
    fs::remove_all(state());
    std::ofstream(other) << kTheirs;
    if (c.original_is_link) {
      std::ofstream(dir_ / "stub") << kOriginal;
      fs::create_symlink(dir_ / "stub", conf_);
    } else {
      std::ofstream(conf_) << kOriginal;
    }
    Dns d = Make();
    ASSERT_TRUE(d.Apply({"10.64.0.1"}, {}));
    ASSERT_TRUE(d.BackupPresent());
    c.take_over();
    const bool was_link = fs::is_symlink(conf_);
    const std::string theirs = fs::exists(conf_) ? Read(conf_) : "";
    auto r = d.Restore();
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(fs::is_symlink(conf_), was_link);
    EXPECT_EQ(fs::exists(conf_) ? Read(conf_) : "", theirs);
    EXPECT_FALSE(d.BackupPresent());
    // The next tunnel backs up the file as it is now, and puts that back.
    if (fs::exists(conf_)) {
      ASSERT_TRUE(d.Apply({"10.64.0.1"}, {}));
      ASSERT_TRUE(d.Restore());
      EXPECT_EQ(fs::is_symlink(conf_), was_link);
      EXPECT_EQ(Read(conf_), theirs);
    }
  }
}

// Addresses go into the file as the address, never as the text that came in: a NUL or a line
// break cannot smuggle anything past the check, and a refused entry changes nothing.
TEST_F(DnsFile, ServersAreWrittenInCanonicalFormOrRefused) {
  std::ofstream(conf_) << kOriginal;
  Dns d = Make();
  ASSERT_TRUE(d.Apply({"FD00:0:0::0001", "::FFFF:198.18.0.1", "10.64.0.1"}, {"vpn.test"}));
  EXPECT_NE(Read(conf_).find("\nnameserver fd00::1\nnameserver ::ffff:198.18.0.1\n"
                             "nameserver 10.64.0.1\nsearch vpn.test\n"),
            std::string::npos)
      << Read(conf_);
  ASSERT_TRUE(d.Restore());
  struct Bad {
    std::vector<std::string> servers, domains;
  };
  const Bad bad[] = {
      {{std::string("10.64.0.1") + '\0' + "nameserver 198.51.100.7"}, {}},
      {{"10.64.0.1\nnameserver 198.51.100.7"}, {}},
      {{"10.64.0.1 "}, {}},
      {{"10.64.0.1"}, {"vpn.test\nnameserver 198.51.100.7"}},
      {{"10.64.0.1"}, {std::string("vpn.test") + '\0' + "x"}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.servers[0] + (b.domains.empty() ? "" : " / " + b.domains[0]));
    auto r = d.Apply(b.servers, b.domains);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find('\0'), std::string::npos);
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos);
    EXPECT_EQ(Read(conf_), kOriginal);
    EXPECT_FALSE(d.BackupPresent());
  }
}

// Runs fn on a thread in a network and mount namespace of its own, with `file` bound over
// `path` as `ip netns exec` binds a namespace's resolver file: the same /etc, another
// resolver file. Both namespaces go away with the thread. Empty, or why it could not.
std::string InAnotherNamespace(const fs::path& file, const fs::path& path,
                               const std::function<void()>& fn) {
  std::string err;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      err = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0 ||
        ::mount(file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      err = std::string("mount: ") + std::strerror(errno);
      return;
    }
    fn();
  });
  t.join();
  return err;
}

// Two services in two network namespaces rewrite what each sees as the same resolver file;
// each one's backup is its own, so neither restores the other's file.
TEST_F(DnsFile, BackupsOfDifferentNetworkNamespacesStayApart) {
  if (::geteuid() != 0) {
    if (std::getenv("CI")) FAIL() << "a network namespace needs root";
    GTEST_SKIP() << "skipped: a network namespace needs root";
  }
  const std::string kOther = "nameserver 198.18.5.1\n";
  const fs::path other = dir_ / "other-resolv.conf";
  std::ofstream(conf_) << kOriginal;
  std::ofstream(other) << kOther;
  Dns here = Make();
  ASSERT_TRUE(here.Apply({"10.64.0.1"}, {}));
  std::string there_backup;
  std::string err = InAnotherNamespace(other, conf_, [&] {
    EXPECT_EQ(Read(conf_), kOther);
    Dns there = Make();
    there_backup = there.BackupPath();
    ASSERT_TRUE(there.Apply({"10.64.0.2"}, {}));
    // That service dies; its next start puts its own namespace's file back.
    Dns again = Make();
    ASSERT_TRUE(again.Restore());
    EXPECT_EQ(Read(conf_), kOther);
  });
  ASSERT_EQ(err, "");
  EXPECT_NE(there_backup, here.BackupPath());
  EXPECT_EQ(there_backup.rfind(state() + "/", 0), 0u) << there_backup;
  EXPECT_NE(Read(conf_).find("nameserver 10.64.0.1\n"), std::string::npos);
  Dns again = Make();
  ASSERT_TRUE(again.Restore());
  EXPECT_EQ(Read(conf_), kOriginal);
  EXPECT_EQ(Read(other), kOther);
  EXPECT_FALSE(fs::exists(conf_.string() + ".norvessa-saved"));  // nothing beside the file
}

}  // namespace
}  // namespace norvessa::tunneld
