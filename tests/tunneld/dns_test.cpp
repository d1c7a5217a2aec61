#include "tunneld/dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  Dns Make() { return Dns(DnsOptions{"file", conf_.string(), "", "nvtest0", ""}); }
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

TEST_F(DnsFile, NoServersOrNoBackendChangesNothing) {
  std::ofstream(conf_) << kOriginal;
  Dns d = Make();
  ASSERT_TRUE(d.Apply({}, {"vpn.test"}));
  Dns none(DnsOptions{"none", conf_.string(), "", "nvtest0", ""});
  ASSERT_TRUE(none.Apply({"10.64.0.1"}, {}));
  EXPECT_EQ(Read(conf_), kOriginal);
  EXPECT_FALSE(d.BackupPresent());
}

}  // namespace
}  // namespace norvessa::tunneld
