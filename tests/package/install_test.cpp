// The Debian packages as a person installs them, each test in a throwaway root of its own
// (root.h) inside the test world of real tunnels (world.h): apt-get installs both packages, their
// dependencies resolved against the machine's (never fetched); the maintainer scripts that
// debhelper made run as on a machine with systemd, against a systemctl that starts the service as
// its unit's ExecStart says (systemctl.sh, since no systemd runs here). The installed program,
// started as a member of the group, connects through its tray for real; apt-get purge then
// leaves no file behind. The upgrade test installs the same packages under a lower version first.
//
// The packages come from tools/package.sh (./dev package, and --lower for the upgrade test), in
// NORVESSA_PACKAGES or else the source's build-package/. Needs root and what the netns tests
// need; skips with one line elsewhere, fails when skipped under CI.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>
#include <thread>

#include "root.h"
#include "svcclient/svcclient.h"
#include "world.h"

namespace norvessa::package_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netns::Child;
using netns::World;
using Clock = std::chrono::steady_clock;

const std::string kSource = NORVESSA_SOURCE_DIR;
const std::string kBinary = NORVESSA_BINARY_DIR;
constexpr const char* kUnit = "norvessa-tunneld.service";
constexpr const char* kUser = "nvtester";
constexpr int kAccountPort = 8443;
constexpr int kBridgePort = 47123;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string Read(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The two binary packages of one build and their Debian version.
struct PackageSet {
  std::string version;
  std::vector<std::string> debs;
};

std::string PackagesDir() {
  const char* dir = std::getenv("NORVESSA_PACKAGES");
  return dir && *dir ? dir : kSource + "/build-package";
}

std::optional<PackageSet> FindPackages(const std::string& dir) {
  PackageSet set;
  std::error_code ec;
  for (const char* name : {"norvessa_", "norvessa-tunneld_"}) {
    std::string found;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string f = e.path().filename();
      if (f.starts_with(name) && f.ends_with(".deb")) found = e.path();
    }
    if (found.empty()) return std::nullopt;
    set.debs.push_back(found);
  }
  std::string v;
  if (netns::Run({"dpkg-deb", "-f", set.debs[0], "Version"}, &v) != 0) return std::nullopt;
  set.version = Lines(v).at(0);
  return set;
}

// The program's version in a release build, as the Debian version was derived from it:
// "0.1.0~alpha+git<time>.<hash>" is "0.1.0-alpha-<hash>".
std::string ReleaseVersion(const std::string& debian) {
  std::string base = debian.substr(0, debian.find("+git"));
  std::replace(base.begin(), base.end(), '~', '-');
  return base + "-" + debian.substr(debian.rfind('.') + 1);
}

#define NV_REQUIRE_PACKAGES(dir, out)                                                             \
  do {                                                                                            \
    auto nv_found = FindPackages(dir);                                                            \
    if (!nv_found) {                                                                              \
      std::string nv_why = "no packages in " + std::string(dir) + " (./dev package builds them)"; \
      if (std::getenv("CI")) FAIL() << nv_why;                                                    \
      GTEST_SKIP() << "package tests skipped: " << nv_why;                                        \
    }                                                                                             \
    out = *nv_found;                                                                              \
  } while (0)

class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_NETNS();
    NV_REQUIRE_PACKAGES(PackagesDir(), release_);
    // The world first: the root's fatal-signal clean-up hands on to the world's.
    world_.emplace();
    ASSERT_TRUE(world_->ok()) << world_->error();
    root_.emplace();
    ASSERT_TRUE(root_->ok()) << root_->error();
    Root& r = *root_;
    // The test's own programs (the tray host, the tray's probe, the sign-in) run inside from the
    // build tree.
    ASSERT_TRUE(r.ShowHostFolder(kBinary)) << r.error();
    // As on a machine that runs systemd: the snippets then start, restart and stop the service.
    fs::create_directories(r.at("/run/systemd/system"));
    fs::copy_file(kSource + "/tests/package/systemctl.sh", r.at("/usr/local/sbin/systemctl"),
                  fs::copy_options::overwrite_existing);
    ::chmod(r.at("/usr/local/sbin/systemctl").c_str(), 0755);
    std::string found;
    ASSERT_EQ(r.Run({"sh", "-c", "command -v systemctl"}, &found), 0);
    ASSERT_EQ(found, "/usr/local/sbin/systemctl\n");
    // A container's policy that no service may start (this machine may be one) is not a
    // machine's: removed from the root (the machine's own file stays).
    std::error_code ec;
    fs::remove(r.at("/usr/sbin/policy-rc.d"), ec);
    // Rebuilding the manual pages' index after each installation takes longer than the rest of
    // it, and nothing here reads the index.
    fs::remove(r.at("/var/lib/man-db/auto-update"), ec);
    ASSERT_EQ(r.Run({"useradd", "--create-home", "--shell", "/bin/sh", kUser}), 0);
    // The installed service's captive-portal check names the vendor's web host, which it looks
    // up when a tunnel comes up: in the root that name is an address of the test world, so the
    // lookup asks no name server.
    std::ofstream(r.at("/etc/hosts"), std::ios::app) << World::kInternet << " norvessa.net\n";
    mark_ = ReadMark();
  }

  void TearDown() override {
    if (root_) root_->Cleanup();
  }

  World& w() { return *world_; }
  Root& r() { return *root_; }

  // The machine's own src_valid_mark, which nothing here may change.
  static std::string ReadMark() { return Read("/proc/sys/net/ipv4/conf/all/src_valid_mark"); }

  // Installs (or upgrades to) a set with apt-get, in the client namespace, so that the service
  // that the scripts start and the setting they apply are the test world's. apt resolves the
  // packages' dependencies as on any machine; a test contacts no archive, so each of them must be
  // on this machine already (./dev deps installs them): a plan that would fetch one fails here,
  // naming it.
  void Install(const PackageSet& set) {
    fs::create_directories(r().at("/tmp/pkgs"));
    std::vector<std::string> paths;
    for (const auto& deb : set.debs) {
      const std::string inside = "/tmp/pkgs/" + fs::path(deb).filename().string();
      fs::copy_file(deb, r().at(inside), fs::copy_options::overwrite_existing);
      paths.push_back(inside);
    }
    std::string plan = Apt({"install", "--simulate"}, paths, w().client_ns());
    std::vector<std::string> fetch;
    for (const auto& line : Lines(plan)) {
      if (!line.starts_with("Inst ")) continue;
      std::string name = line.substr(5, line.find(' ', 5) - 5);
      if (name != "norvessa" && name != "norvessa-tunneld") fetch.push_back(name);
    }
    ASSERT_TRUE(fetch.empty()) << "apt would fetch these from the archive (./dev deps installs "
                                  "them; tools/debian-packages.txt lists them):\n"
                               << plan;
    Apt({"install"}, paths, w().client_ns());
  }

  std::string Apt(std::vector<std::string> args, const std::vector<std::string>& more,
                  const std::string& ns) {
    // apt gives the maintainer scripts a PATH of its own, without the folder of the stand-in.
    std::vector<std::string> argv = {"apt-get",
                                     "-y",
                                     "-q",
                                     "-o",
                                     "Dpkg::Use-Pty=0",
                                     "-o",
                                     "DPkg::Path=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), more.begin(), more.end());
    std::string out;
    Root::Options o;
    o.ns = ns;
    o.env = {{"DEBIAN_FRONTEND", "noninteractive"}};
    int status = r().Run(argv, o, &out);
    EXPECT_EQ(status, 0) << out;
    apt_log_ += out;
    return out;
  }

  std::string Calls() { return Read(r().at("/run/test-systemd/calls")); }
  pid_t ServicePid() {
    std::string p = Read(r().at(std::string("/run/test-systemd/") + kUnit + ".pid"));
    return p.empty() ? 0 : pid_t(std::stoi(p));
  }
  std::string ServiceLog() {
    return Read(r().at(std::string("/run/test-systemd/") + kUnit + ".log"));
  }
  static bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  // The service answers on the packaged socket.
  bool ServiceAnswers() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
    return bool(svcclient::Client(r().at("/run/norvessa/tunnel.sock")).IsServiceReachable(ctx));
  }

  PackageSet release_;
  std::optional<World> world_;
  std::optional<Root> root_;
  std::string mark_;
  std::string apt_log_;
};

// Where the packages put what: each of these is in `dpkg -L` and in the root.
const char* const kInstalled[] = {
    "/usr/bin/norvessa",
    "/usr/lib/" NORVESSA_MULTIARCH "/norvessa/norvessa-webview.so",
    "/usr/share/applications/norvessa.desktop",
    "/usr/share/metainfo/org.norvessa.Norvessa.metainfo.xml",
    "/usr/share/icons/hicolor/16x16/apps/norvessa.png",
    "/usr/share/icons/hicolor/48x48/apps/norvessa.png",
    "/usr/share/icons/hicolor/256x256/apps/norvessa.png",
    "/usr/share/icons/hicolor/scalable/apps/norvessa.svg",
    "/usr/share/man/man1/norvessa.1.gz",
    "/usr/share/doc/norvessa/copyright",
    "/usr/sbin/norvessa-tunneld",
    "/lib/systemd/system/norvessa-tunneld.service",
    "/usr/lib/sysusers.d/norvessa-tunneld.conf",
    "/usr/lib/tmpfiles.d/norvessa-tunneld.conf",
    "/usr/lib/sysctl.d/norvessa-tunneld.conf",
    "/usr/share/man/man8/norvessa-tunneld.8.gz",
    "/usr/share/doc/norvessa-tunneld/README.Debian",
};

// What apt and dpkg keep about packages, and the users' own files: purge leaves these alone.
bool Bookkeeping(const std::string& p) {
  for (const char* prefix : {"/var/lib/dpkg/", "/var/lib/apt/", "/var/cache/", "/var/log/",
                             "/home/", "/root/", "/tmp/", "/run/test-systemd/"}) {
    if (p.starts_with(prefix) || p + "/" == prefix) return true;
  }
  return false;
}

// A TLS certificate for the account stand-in, from a CA of the test's own that the root trusts.
struct Certificates {
  std::string dir, ca, cert, key;
};

bool MakeCertificates(const std::string& dir, Certificates* c) {
  c->dir = dir;
  c->ca = dir + "/ca.crt";
  c->cert = dir + "/account.crt";
  c->key = dir + "/account.key";
  const std::string cakey = dir + "/ca.key", csr = dir + "/account.csr", ext = dir + "/ext";
  std::ofstream(ext) << "subjectAltName=IP:" << World::kInternet << ",IP:127.0.0.1\n"
                     << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                     << "extendedKeyUsage=serverAuth\n";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", cakey, "-out", c->ca, "-days", "2", "-subj", "/CN=Norvessa package test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", c->key, "-out", csr, "-subj", "/CN=account stand-in"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", c->ca, "-CAkey", cakey, "-CAcreateserial",
       "-out", c->cert, "-days", "2", "-extfile", ext},
  };
  for (const auto& s : steps)
    if (netns::Run(s) != 0) return false;
  return true;
}

// A TCP listener in the exit namespace where the latency probe knocks (port 443 of the exit's
// endpoint address), so that Quick Connect finds the exit reachable.
class ProbeTarget {
 public:
  explicit ProbeTarget(World& w) {
    w.In(w.exit_ns(), [&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(443);
      ::inet_pton(AF_INET, World::kExitUnderlay, &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
  }
  ~ProbeTarget() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Whether anything accepts TCP connections on 127.0.0.1:port in the client namespace.
bool Listening(World& w, int port) {
  bool accepted = false;
  w.In(w.client_ns(), [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
  });
  return accepted;
}

TEST_F(Packages, InstallConnectAndPurge) {
  // The stand-in's certificate is trusted by the root like any CA an administrator adds.
  Certificates certs;
  ASSERT_TRUE(MakeCertificates(w().dir(), &certs));
  fs::copy_file(certs.ca, r().at("/usr/local/share/ca-certificates/norvessa-package-test.crt"));
  ASSERT_EQ(r().Run({"update-ca-certificates"}), 0);
  const auto before = r().Written();

  Install(release_);
  if (HasFailure()) return;

  // The group, the socket folder and the files, where the packages say.
  auto group = r().FindGroup("norvessa");
  ASSERT_TRUE(group) << "no group norvessa\n" << apt_log_;
  std::string listed;
  ASSERT_EQ(r().Run({"dpkg", "-L", "norvessa", "norvessa-tunneld"}, &listed), 0);
  const auto files = Lines(listed);
  for (const char* p : kInstalled) {
    EXPECT_NE(std::find(files.begin(), files.end(), p), files.end()) << p << " is not packaged";
    EXPECT_TRUE(Exists(r().at(p))) << p;
  }
  for (const auto& p : files) EXPECT_TRUE(Exists(r().at(p))) << p << " is listed but missing";
  EXPECT_NE(Read(r().at("/usr/share/doc/norvessa-tunneld/README.Debian"))
                .find("Members of the group \"norvessa\" control this machine's DNS, routes and "
                      "firewall"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(r().at("/run/norvessa").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, *group);
  EXPECT_TRUE(Exists(r().at(std::string("/etc/systemd/system/multi-user.target.wants/") + kUnit)));

  // The scripts started the service as its unit says, in the client namespace, and applied its
  // setting there (and only there).
  EXPECT_NE(Calls().find(std::string("start ") + kUnit), std::string::npos) << Calls() << apt_log_;
  const pid_t service = ServicePid();
  ASSERT_TRUE(Alive(service)) << ServiceLog();
  std::string cmdline = Read("/proc/" + std::to_string(service) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  const std::string unit = Read(r().at(std::string("/lib/systemd/system/") + kUnit));
  const std::string exec = Lines(unit.substr(unit.find("\nExecStart=") + 11)).at(0);
  EXPECT_EQ(cmdline, exec + " ");
  // With the capabilities that the unit leaves it (CAP_NET_ADMIN and CAP_CHOWN), and no others.
  const std::string caps = Read("/proc/" + std::to_string(service) + "/status");
  char want[32];
  std::snprintf(want, sizeof want, "%016llx\n", (1ull << CAP_NET_ADMIN) | (1ull << CAP_CHOWN));
  for (const char* set : {"CapEff:\t", "CapBnd:\t"})
    EXPECT_NE(caps.find(std::string(set) + want), std::string::npos) << caps;
  ASSERT_TRUE(WaitFor([&] { return ServiceAnswers(); }, 10s)) << ServiceLog();
  ASSERT_EQ(::stat(r().at("/run/norvessa/tunnel.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, *group);
  std::string mark;
  w().In(w().client_ns(), [&] { mark = Read("/proc/sys/net/ipv4/conf/all/src_valid_mark"); });
  EXPECT_EQ(mark, "1\n");
  EXPECT_EQ(ReadMark(), mark_) << "the machine's own setting changed";

  // A user who joined the group, with a desktop session of their own in the client namespace.
  ASSERT_EQ(r().Run({"usermod", "--append", "--groups", "norvessa", kUser}), 0);
  auto user = r().FindUser(kUser);
  ASSERT_TRUE(user);
  const std::string run = "/tmp/" + std::string(kUser) + "-run", bus = run + "/bus";
  fs::create_directories(r().at(run));
  ::chown(r().at(run).c_str(), user->uid, user->gid);
  ::chmod(r().at(run).c_str(), 0700);
  std::ofstream(r().at(run + "/password")) << "keyring-password";
  const std::string origin =
      "https://" + std::string(World::kInternet) + ":" + std::to_string(kAccountPort);
  Root::Options as_user;
  as_user.ns = w().client_ns();
  as_user.user = *user;
  as_user.env = {{"XDG_RUNTIME_DIR", run}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus},
                 {"DISPLAY", ":5"},        {"NO_AT_BRIDGE", "1"},
                 {"GDK_BACKEND", "x11"},   {"NORVESSA_API", origin}};
  auto log_as = [&](const std::string& name) {
    Root::Options o = as_user;
    o.log = run + "/" + name + ".log";
    return o;
  };
  auto user_log = [&](const std::string& name) { return Read(r().at(run + "/" + name + ".log")); };
  Root::Options display;
  display.ns = w().client_ns();
  display.log = "/tmp/xvfb.log";
  Child xvfb = r().Spawn({"Xvfb", ":5", "-screen", "0", "640x480x24", "-nolisten", "tcp"}, display);
  Child session = r().Spawn(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus},
      log_as("bus"));
  ASSERT_TRUE(
      WaitFor([&] { return Exists(r().at(bus)) && Exists(r().at("/tmp/.X11-unix/X5")); }, 10s));
  Child keyring = r().Spawn(
      {"sh", "-c", "exec gnome-keyring-daemon --foreground --login < " + run + "/password"},
      log_as("keyring"));
  ASSERT_TRUE(WaitFor([&] { return Exists(r().at(run + "/keyring/control")); }, 10s))
      << user_log("keyring");
  ASSERT_EQ(r().Run({"gnome-keyring-daemon", "--start", "--components=secrets"}, as_user), 0);
  Child watcher = r().Spawn({kBinary + "/tests/tray/sni_watcher"}, log_as("watcher"));
  ASSERT_TRUE(WaitFor([&] { return user_log("watcher").find("ready") != std::string::npos; }, 10s));

  // The account stand-in over HTTPS, the latency probe's target, and a session signed in.
  Child account =
      w().Spawn(w().exit_ns(),
                {kBinary + "/bin/norvessa-devstack", "account", "--listen",
                 "0.0.0.0:" + std::to_string(kAccountPort), "--seed",
                 kSource + "/tools/devstack/seed.json", "--cert", certs.cert, "--key", certs.key,
                 "--real-exit", w().exit_link(), "--real-exit-endpoint",
                 std::string(World::kExitUnderlay) + ":" + std::to_string(World::kExitPort)},
                w().dir() + "/account.log");
  ASSERT_TRUE(WaitFor(
      [&] { return Read(w().dir() + "/account.log").find("listening") != std::string::npos; },
      10s));
  ProbeTarget probe(w());
  ASSERT_TRUE(probe.ok());
  std::string signin;
  ASSERT_EQ(
      r().Run({kBinary + "/tests/package/package_signin", "demo@norvessa.test", "norvessa-demo"},
              as_user, &signin),
      0)
      << signin << Read(w().dir() + "/account.log");

  // The installed program, with everything a development build would take from its
  // environment: a release build has none of it, so it reaches the packaged socket and opens
  // no dev bridge.
  Root::Options program = log_as("program");
  program.env.insert({{"NORVESSA_DEV", "1"},
                      {"NORVESSA_DEV_TUNNEL_SOCKET", run + "/nothing.sock"},
                      {"NORVESSA_BRIDGE_TOKEN", "token"}});
  Child app = r().Spawn(
      {"/usr/bin/norvessa", "--silent", "--dev-bridge=127.0.0.1:" + std::to_string(kBridgePort)},
      program);
  ASSERT_TRUE(
      WaitFor([&] { return user_log("watcher").find("registered") != std::string::npos; }, 30s))
      << user_log("program");
  EXPECT_FALSE(Listening(w(), kBridgePort)) << "the release program serves a dev bridge";

  // Quick Connect from the tray, as a person would, and the tunnel is real.
  auto menu = [&] {
    std::string out;
    r().Run({kBinary + "/tests/tray/tray_probe", "menu"}, as_user, &out);
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return menu().find("Quick Connect") != std::string::npos; }, 10s));
  std::string click;
  ASSERT_EQ(
      r().Run({kBinary + "/tests/tray/tray_probe", "click", "Quick Connect"}, as_user, &click), 0)
      << click;
  ASSERT_TRUE(
      WaitFor([&] { return menu().find("Norvessa — connected") != std::string::npos; }, 60s))
      << menu() << user_log("program") << ServiceLog();
  EXPECT_TRUE(w().EchoRetry().starts_with("10.64.")) << "the echo did not see the tunnel";
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
    auto s = svcclient::Client(r().at("/run/norvessa/tunnel.sock")).Status(ctx);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->Connected);
  }
  // The program's release version, as the account service saw it.
  std::string requests;
  w().In(w().exit_ns(), [&] {
    httplib::SSLClient admin("127.0.0.1", kAccountPort);
    admin.set_ca_cert_path(certs.ca);
    if (auto res = admin.Get("/__admin/requests")) requests = res->body;
  });
  EXPECT_NE(requests.find("Norvessa/" + ReleaseVersion(release_.version) + " (windows)"),
            std::string::npos)
      << requests.substr(0, 2000);

  ASSERT_EQ(r().Run({kBinary + "/tests/tray/tray_probe", "click", "Disconnect"}, as_user), 0);
  ASSERT_TRUE(WaitFor([&] { return menu().find("Quick Connect") != std::string::npos; }, 20s));
  EXPECT_EQ(w().EchoRetry(), World::kClientUnderlay);
  // Shown from the tray, the installed program finds its window's module in the package's
  // private library folder: the web view starts its engine's processes.
  ASSERT_EQ(r().Run({kBinary + "/tests/tray/tray_probe", "click", "Show window"}, as_user), 0);
  EXPECT_TRUE(WaitFor([&] { return netns::ChildNamed(app.pid(), "WebKitWebProces") != 0; }, 30s))
      << user_log("program");
  for (Child* c : {&app, &watcher, &keyring, &session, &xvfb}) c->Kill(SIGTERM);

  // Purge stops the service, and nothing of the packages stays behind.
  Apt({"purge"}, {"norvessa", "norvessa-tunneld"}, w().client_ns());
  EXPECT_NE(Calls().find(std::string("stop ") + kUnit), std::string::npos) << Calls();
  EXPECT_FALSE(Alive(service));
  std::vector<std::string> left;
  for (const auto& p : r().Written())
    if (!before.count(p) && !r().InLower(p) && !Bookkeeping(p)) left.push_back(p);
  EXPECT_TRUE(left.empty()) << "left behind after purge:\n"
                            << std::accumulate(left.begin(), left.end(), std::string(),
                                               [](std::string a, const std::string& b) {
                                                 return a + "  " + b + "\n";
                                               });
  EXPECT_TRUE(r().FindGroup("norvessa")) << "the group stays, as system groups do";
  EXPECT_EQ(ReadMark(), mark_);
}

TEST_F(Packages, UpgradeKeepsTheUsersFilesAndRestartsTheService) {
  PackageSet lower;
  NV_REQUIRE_PACKAGES(PackagesDir() + "/lower", lower);
  ASSERT_EQ(netns::Run({"dpkg", "--compare-versions", lower.version, "lt", release_.version}), 0)
      << lower.version << " is not lower than " << release_.version;
  Install(lower);
  if (HasFailure()) return;
  const pid_t old_service = ServicePid();
  ASSERT_TRUE(Alive(old_service)) << ServiceLog();
  ASSERT_TRUE(WaitFor([&] { return ServiceAnswers(); }, 10s)) << ServiceLog();

  // The user's settings and places, as the program writes them.
  auto user = r().FindUser(kUser);
  ASSERT_TRUE(user);
  const std::string config = r().at(user->home + "/.config/Norvessa");
  fs::create_directories(config);
  const std::string settings = "{\n  \"auto_launch\": true,\n  \"theme\": \"light\"\n}";
  const std::string places =
      "{\n  \"recents\": [\n    \"se-sto-1\"\n  ],\n  \"favorites\": [\n    \"de-fra-1\"\n  ]\n}";
  std::ofstream(config + "/settings.json") << settings;
  std::ofstream(config + "/places.json") << places;
  const size_t calls_before = Calls().size();

  Install(release_);
  if (HasFailure()) return;

  std::string versions;
  ASSERT_EQ(r().Run({"dpkg-query", "-W", "-f", "${Version}\\n", "norvessa", "norvessa-tunneld"},
                    &versions),
            0);
  EXPECT_EQ(Lines(versions), (std::vector<std::string>{release_.version, release_.version}));
  // debhelper's snippets restart the service after the upgrade (no stop before it).
  const std::string upgrade_calls = Calls().substr(calls_before);
  EXPECT_NE(upgrade_calls.find(std::string("restart ") + kUnit), std::string::npos)
      << upgrade_calls;
  EXPECT_EQ(upgrade_calls.find(std::string("stop ") + kUnit), std::string::npos) << upgrade_calls;
  EXPECT_FALSE(Alive(old_service));
  const pid_t service = ServicePid();
  ASSERT_TRUE(Alive(service)) << ServiceLog();
  // The running service is the new program file.
  struct stat running {
  }, installed{};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(service) + "/exe").c_str(), &running), 0);
  ASSERT_EQ(::stat(r().at("/usr/sbin/norvessa-tunneld").c_str(), &installed), 0);
  EXPECT_EQ(running.st_ino, installed.st_ino);
  EXPECT_TRUE(WaitFor([&] { return ServiceAnswers(); }, 10s)) << ServiceLog();

  EXPECT_EQ(Read(config + "/settings.json"), settings);
  EXPECT_EQ(Read(config + "/places.json"), places);
  EXPECT_EQ(ReadMark(), mark_);
}

}  // namespace
}  // namespace norvessa::package_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread: every mount of the tests is then in this program's namespace alone.
  if (::geteuid() == 0 && !norvessa::package_test::EnterPrivateMounts()) {
    std::fprintf(stderr, "package tests: cannot enter a mount namespace of their own\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
