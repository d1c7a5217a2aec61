// Talking to nftables: through libnftables in this process by default, so that a connect pays
// for no child process; or through a named nft program, the script on its standard input, never
// on the command line, and no shell involved.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <malloc.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "killswitch/killswitch.h"

extern char** environ;

namespace norvessa::killswitch {

namespace {

// Letters, digits and a few marks: what may sit between quotes or bare in the ruleset.
bool SafeName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

// libnftables keeps process-wide state in places (its number library's allocators among them),
// so one call at a time; each call has a context of its own, and with it a cache read afresh.
std::mutex g_nft_mu;

struct CtxFree {
  void operator()(nft_ctx* c) const { ::nft_ctx_free(c); }
};

// Runs `text` (a script, or one command) in a fresh context; returns nftables' status and, in
// `output`, what it printed and its errors.
Result<int> RunInProcess(const std::string& text, bool check_only, std::string* output) {
  std::lock_guard lock(g_nft_mu);
  std::unique_ptr<nft_ctx, CtxFree> ctx(::nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return Fail("nftables: could not make a context");
  if (::nft_ctx_buffer_output(ctx.get()) != 0 || ::nft_ctx_buffer_error(ctx.get()) != 0)
    return Fail("nftables: could not buffer its output");
  ::nft_ctx_set_dry_run(ctx.get(), check_only);
  const int rc = ::nft_run_cmd_from_buffer(ctx.get(), text.c_str());
  if (output) {
    if (const char* o = ::nft_ctx_get_output_buffer(ctx.get())) output->append(o);
    if (const char* e = ::nft_ctx_get_error_buffer(ctx.get())) output->append(e);
  }
  return rc == 0 ? 0 : 1;
}

// Asks the kernel for `table`'s output chain in one netlink request: whether it hooks output
// with policy drop is whether the table guards. A listing through libnftables would cost a
// context and a cache of the whole table, on every connect and every status. nullopt when the
// kernel cannot be asked.
std::optional<bool> QueryChain(const std::string& table) {
  struct Closer {
    mnl_socket* nl;
    ~Closer() {
      if (nl) ::mnl_socket_close(nl);
    }
  } sock{::mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC)};
  if (!sock.nl || ::mnl_socket_bind(sock.nl, 0, MNL_SOCKET_AUTOPID) < 0) return std::nullopt;
  const unsigned portid = ::mnl_socket_get_portid(sock.nl);
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* h = ::mnl_nlmsg_put_header(buf.data());
  h->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETCHAIN;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  h->nlmsg_seq = 1;
  auto* g = static_cast<nfgenmsg*>(::mnl_nlmsg_put_extra_header(h, sizeof(nfgenmsg)));
  g->nfgen_family = NFPROTO_INET;
  g->version = NFNETLINK_V0;
  g->res_id = 0;
  ::mnl_attr_put_strz(h, NFTA_CHAIN_TABLE, table.c_str());
  ::mnl_attr_put_strz(h, NFTA_CHAIN_NAME, "output");
  if (::mnl_socket_sendto(sock.nl, h, h->nlmsg_len) < 0) return std::nullopt;

  struct Seen {
    bool chain = false, output = false, drop = false;
  } seen;
  auto on_chain = [](const nlmsghdr* m, void* data) -> int {
    auto* s = static_cast<Seen*>(data);
    s->chain = true;
    auto on_attr = [](const nlattr* a, void* data) -> int {
      auto* s = static_cast<Seen*>(data);
      if (::mnl_attr_get_type(a) == NFTA_CHAIN_POLICY &&
          ::mnl_attr_validate(a, MNL_TYPE_U32) == 0) {
        s->drop = ntohl(::mnl_attr_get_u32(a)) == NF_DROP;
      } else if (::mnl_attr_get_type(a) == NFTA_CHAIN_HOOK &&
                 ::mnl_attr_validate(a, MNL_TYPE_NESTED) == 0) {
        auto on_hook = [](const nlattr* a, void* data) -> int {
          if (::mnl_attr_get_type(a) == NFTA_HOOK_HOOKNUM &&
              ::mnl_attr_validate(a, MNL_TYPE_U32) == 0)
            static_cast<Seen*>(data)->output = ntohl(::mnl_attr_get_u32(a)) == NF_INET_LOCAL_OUT;
          return MNL_CB_OK;
        };
        ::mnl_attr_parse_nested(a, on_hook, data);
      }
      return MNL_CB_OK;
    };
    ::mnl_attr_parse(m, sizeof(nfgenmsg), on_attr, s);
    return MNL_CB_OK;
  };
  for (;;) {
    const ssize_t n = ::mnl_socket_recvfrom(sock.nl, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    const int r = ::mnl_cb_run(buf.data(), size_t(n), 1, portid, on_chain, &seen);
    if (r == MNL_CB_ERROR) {
      if (errno == ENOENT) return false;  // no such table, or no such chain in it
      return std::nullopt;
    }
    if (r == MNL_CB_STOP) return seen.chain && seen.output && seen.drop;
  }
}

std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

Result<int> RunProgram(std::vector<std::string> argv, const std::string& input,
                       std::string* output) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(SystemError(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Fail(SystemError(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Fail(Error::Wrap("run " + argv[0], SystemError(rc)));
  }
  // nft reads all its input before it answers, so writing first cannot deadlock on a ruleset
  // of this size; a broken pipe (nft gone) shows in its exit status.
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(in[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output && output->size() < 65536) output->append(buf, size_t(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result<> RunScript(const std::string& binary, const std::string& script, bool check_only) {
  std::string text;
  Result<int> rc = 0;
  if (binary.empty()) {
    rc = RunInProcess(script, check_only, &text);
  } else {
    std::vector<std::string> argv{binary};
    if (check_only) argv.push_back("-c");
    argv.push_back("-f");
    argv.push_back("-");
    rc = RunProgram(argv, script, &text);
  }
  if (!rc) return Fail(rc.error());
  if (*rc != 0) {
    if (binary.empty()) return Fail("nftables refused the ruleset: " + Trimmed(std::move(text)));
    return Fail("nft exited with status " + std::to_string(*rc) + ": " + Trimmed(std::move(text)));
  }
  return {};
}

Result<int> RunCommand(const std::string& binary, const std::vector<std::string>& args,
                       std::string* output) {
  if (binary.empty()) {
    std::string command;
    for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
    return RunInProcess(command, false, output);
  }
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(std::move(argv), "", output);
}

Result<> Install(const Nft& nft, const Plan& plan) {
  if (!SafeName(plan.table) || !SafeName(plan.iface) || plan.table != nft.table)
    return Fail("kill switch: bad table or interface name");
  if (plan.endpoint.family != 4 && plan.endpoint.family != 6)
    return Fail("kill switch: no numeric endpoint");
  return RunScript(nft.binary, Ruleset(plan));
}

Result<> Remove(const Nft& nft) {
  if (!SafeName(nft.table)) return Fail("kill switch: bad table name");
  auto r = RunScript(nft.binary, RemoveScript(nft.table));
  // The library's parser and cache leave their memory with the allocator: a service that goes
  // idle here gives it back to the system. (An install, on the connect's path, does not.)
  if (nft.binary.empty()) ::malloc_trim(0);
  return r;
}

std::optional<bool> Query(const Nft& nft) {
  if (!SafeName(nft.table)) return false;
  if (nft.binary.empty()) return QueryChain(nft.table);
  // Through the program, a listing. It can fail while another transaction commits (the dump
  // is interrupted); only nft's own "no such table" is an answer of absence.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string text;
    auto rc = RunCommand(nft.binary, {"list", "table", "inet", nft.table}, &text);
    if (!rc) return std::nullopt;  // nftables cannot be asked at all
    if (*rc == 0)
      return text.find("hook output") != std::string::npos &&
             text.find("policy drop") != std::string::npos;
    if (text.find("No such file or directory") != std::string::npos) return false;
  }
  return std::nullopt;
}

bool Installed(const Nft& nft) { return Query(nft).value_or(false); }

}  // namespace norvessa::killswitch
