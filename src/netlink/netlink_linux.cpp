// rtnetlink requests over libmnl: one request at a time, each acknowledged before the next.
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "netlink/netlink.h"

namespace norvessa::netlink {

namespace {

// Any family other than 4 maps to AF_INET6.
int Af(int family) { return family == 4 ? AF_INET : AF_INET6; }

// Wrapping errno as SystemError is what gives callers the kernel's errno as the error's payload.
Error NlError(const char* what, int err) { return Error::Wrap(what, SystemError(err)); }

}  // namespace

// One socket with one buffer: Begin writes each request at the start of buf and Run reads every
// answer into the same bytes, so a request must be sent before the next Begin, and receiving
// overwrites the request already sent.
struct Socket::Impl {
  mnl_socket* nl = nullptr;
  unsigned portid = 0;
  unsigned seq = 0;
  std::vector<char> buf = std::vector<char>(MNL_SOCKET_BUFFER_SIZE * 4);

  nlmsghdr* Begin(uint16_t type, uint16_t flags) {
    nlmsghdr* h = mnl_nlmsg_put_header(buf.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    // Each request gets the next sequence number, starting at 1; Run accepts only answers carrying
    // it.
    h->nlmsg_seq = ++seq;
    return h;
  }

  // Sends the message and runs `each` over every answer until the ack or the dump's end.
  // Returns the kernel's errno (0 on success).
  int Run(nlmsghdr* h, std::function<void(const nlmsghdr*)> each = {}) {
    if (mnl_socket_sendto(nl, h, h->nlmsg_len) < 0) return errno;
    // mnl_cb_run checks every answer against this sequence number and the bound port id.
    const unsigned want = h->nlmsg_seq;
    struct Ctx {
      std::function<void(const nlmsghdr*)>* each;
    } ctx{&each};
    // A capture-less lambda converts to the plain function pointer libmnl takes; the std::function
    // is reached through the data pointer instead.
    auto cb = [](const nlmsghdr* m, void* data) -> int {
      auto* c = static_cast<Ctx*>(data);
      if (*c->each) (*c->each)(m);
      return MNL_CB_OK;
    };
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
      if (n < 0) return errno;
      int r = mnl_cb_run(buf.data(), size_t(n), want, portid, cb, &ctx);
      // An error ack from the kernel makes mnl_cb_run fail with the kernel's error in errno, which
      // becomes Run's result.
      if (r == MNL_CB_ERROR) return errno;
      // STOP comes with a success ack or a dump's NLMSG_DONE; any other result means more
      // datagrams follow, so the loop reads again.
      if (r == MNL_CB_STOP) return 0;
    }
  }
};

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// nl is null only when bind failed, where Open has already closed it.
Socket::~Socket() {
  if (impl_ && impl_->nl) mnl_socket_close(impl_->nl);
}

Result<std::unique_ptr<Socket>> Socket::Open() {
  auto impl = std::make_unique<Impl>();
  impl->nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!impl->nl) return Fail(NlError("netlink: open", errno));
  if (mnl_socket_bind(impl->nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    int err = errno;
    mnl_socket_close(impl->nl);
    impl->nl = nullptr;
    return Fail(NlError("netlink: bind", err));
  }
  // The kernel chose the port id at bind; Run needs it to match answers.
  impl->portid = mnl_socket_get_portid(impl->nl);
  return std::unique_ptr<Socket>(new Socket(std::move(impl)));
}

Result<> Socket::SetLink(int ifindex, int mtu, bool up) {
  nlmsghdr* h = impl_->Begin(RTM_NEWLINK, 0);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  // ifi_change limits the change to IFF_UP, so the link's other flags stay as they are; an mtu of
  // 0 or less leaves the MTU unchanged.
  ifi->ifi_change = IFF_UP;
  ifi->ifi_flags = up ? IFF_UP : 0;
  if (mtu > 0) mnl_attr_put_u32(h, IFLA_MTU, uint32_t(mtu));
  if (int e = impl_->Run(h)) return Fail(NlError("netlink: set link", e));
  return {};
}

Result<> Socket::AddAddress(int ifindex, const netaddr::Prefix& p) {
  // With NLM_F_REPLACE, adding an address the link already has succeeds instead of failing with
  // EEXIST.
  nlmsghdr* h = impl_->Begin(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifaddrmsg)));
  ifa->ifa_family = uint8_t(Af(p.addr.family));
  ifa->ifa_prefixlen = uint8_t(p.bits);
  ifa->ifa_index = uint32_t(ifindex);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  // A point-to-point tunnel has no neighbours to collide with; skip the DAD delay.
  if (p.addr.family == 6) ifa->ifa_flags = IFA_F_NODAD;
  // Local and peer address are the same; size() gives 4 or 16 bytes by family.
  mnl_attr_put(h, IFA_LOCAL, p.addr.size(), p.addr.bytes.data());
  mnl_attr_put(h, IFA_ADDRESS, p.addr.size(), p.addr.bytes.data());
  if (int e = impl_->Run(h)) return Fail(NlError("netlink: add address", e));
  return {};
}

namespace {

void PutRoute(nlmsghdr* h, const Route& r) {
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rt->rtm_family = uint8_t(Af(r.family));
  rt->rtm_dst_len = uint8_t(r.dst.bits);
  // The header's table field is 8 bits, so tables of 256 and up go as RT_TABLE_UNSPEC there and
  // RTA_TABLE always carries the full number: table 51820 sends 0 in the header and 51820 in the
  // attribute.
  rt->rtm_table = r.table < 256 ? uint8_t(r.table) : uint8_t(RT_TABLE_UNSPEC);
  rt->rtm_protocol = RTPROT_BOOT;
  rt->rtm_scope = r.unreachable ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt->rtm_type = r.unreachable ? RTN_UNREACHABLE : RTN_UNICAST;
  mnl_attr_put_u32(h, RTA_TABLE, r.table);
  // A /0 destination sends no RTA_DST; dst_len 0 alone covers every address.
  if (r.dst.bits > 0) mnl_attr_put(h, RTA_DST, r.dst.addr.size(), r.dst.addr.bytes.data());
  if (r.ifindex > 0) mnl_attr_put_u32(h, RTA_OIF, uint32_t(r.ifindex));
}

void PutRule(nlmsghdr* h, const Rule& r) {
  auto* fr = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
  fr->family = uint8_t(Af(r.family));
  fr->action = FR_ACT_TO_TBL;
  fr->table = r.table < 256 ? uint8_t(r.table) : uint8_t(RT_TABLE_UNSPEC);
  if (r.invert) fr->flags |= FIB_RULE_INVERT;
  mnl_attr_put_u32(h, FRA_PRIORITY, r.priority);
  mnl_attr_put_u32(h, FRA_TABLE, r.table);
  if (r.fwmark != 0) {
    mnl_attr_put_u32(h, FRA_FWMARK, r.fwmark);
    // The all-ones mask makes the rule match only that exact mark.
    mnl_attr_put_u32(h, FRA_FWMASK, 0xffffffff);
  }
  // With 0, a result from this rule's table whose prefix is /0 is set aside and the lookup goes on
  // to the next rule.
  if (r.suppress_prefixlength >= 0)
    mnl_attr_put_u32(h, FRA_SUPPRESS_PREFIXLEN, uint32_t(r.suppress_prefixlength));
}

}  // namespace

Result<> Socket::AddRoute(const Route& r) {
  // Never NLM_F_REPLACE: a route that is there already belongs to someone else.
  nlmsghdr* h = impl_->Begin(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  PutRoute(h, r);
  if (int e = impl_->Run(h)) return Fail(NlError("netlink: add route", e));
  return {};
}

Result<> Socket::AddRule(const Rule& r) {
  // Exclusive create: an identical rule already present fails the call with EEXIST.
  nlmsghdr* h = impl_->Begin(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
  PutRule(h, r);
  if (int e = impl_->Run(h)) return Fail(NlError("netlink: add rule", e));
  return {};
}

Result<> Socket::DeleteRules(int family, uint32_t priority) {
  // The request names only family and priority, so each round deletes one matching rule until the
  // kernel answers ENOENT: three rules take three deletions and a fourth round that ends in
  // success, none take a single round. After 64 deletions the call gives up with an error.
  for (int i = 0; i < 64; ++i) {
    nlmsghdr* h = impl_->Begin(RTM_DELRULE, 0);
    auto* fr = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
    fr->family = uint8_t(Af(family));
    mnl_attr_put_u32(h, FRA_PRIORITY, priority);
    int e = impl_->Run(h);
    if (e == ENOENT) return {};
    if (e) return Fail(NlError("netlink: delete rule", e));
  }
  return Fail("netlink: delete rule: rules keep coming back");
}

namespace {

struct AttrTable {
  // Indexed by attribute type; types of 64 or above are dropped, and a repeated type keeps its
  // last occurrence.
  const nlattr* tb[64] = {};
};

int CollectAttr(const nlattr* attr, void* data) {
  auto* t = static_cast<AttrTable*>(data);
  int type = mnl_attr_get_type(attr);
  if (type >= 0 && type < 64) t->tb[type] = attr;
  return MNL_CB_OK;
}

// A missing or shorter-than-4-byte attribute reads as 0, so an absent RTA_OIF gives ifindex 0 and
// an absent FRA_FWMARK no mark.
uint32_t U32(const nlattr* a) {
  return a && mnl_attr_get_payload_len(a) >= 4 ? mnl_attr_get_u32(a) : 0;
}

}  // namespace

Result<std::vector<Route>> Socket::ListRoutes(int family, uint32_t table) {
  nlmsghdr* h = impl_->Begin(RTM_GETROUTE, NLM_F_DUMP);
  // A dump ends with NLMSG_DONE, which already stops Run, so no ack is asked for.
  h->nlmsg_flags &= ~NLM_F_ACK;
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  // The kernel filters by family; the table is compared per answer below.
  rt->rtm_family = uint8_t(Af(family));
  std::vector<Route> out;
  int e = impl_->Run(h, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    AttrTable t;
    mnl_attr_parse(m, sizeof(rtmsg), CollectAttr, &t);
    // RTA_TABLE holds the full 32-bit table; the 8-bit header field is used only when the
    // attribute is absent.
    uint32_t tab = t.tb[RTA_TABLE] ? U32(t.tb[RTA_TABLE]) : r->rtm_table;
    if (tab != table) return;
    Route x;
    x.family = family;
    x.table = tab;
    x.dst.addr.family = family;
    x.dst.bits = r->rtm_dst_len;
    x.unreachable = r->rtm_type == RTN_UNREACHABLE;
    if (const nlattr* d = t.tb[RTA_DST]) {
      size_t n = std::min<size_t>(mnl_attr_get_payload_len(d), 16);
      std::memcpy(x.dst.addr.bytes.data(), mnl_attr_get_payload(d), n);
    }
    x.ifindex = int(U32(t.tb[RTA_OIF]));
    out.push_back(x);
  });
  if (e) return Fail(NlError("netlink: list routes", e));
  return out;
}

Result<> Socket::FlushTable(int family, uint32_t table) {
  // Routes are listed first and then deleted one by one with requests rebuilt by PutRoute; the
  // first unexpected error stops the loop and leaves the routes already deleted gone.
  auto routes = ListRoutes(family, table);
  if (!routes) return Fail(routes.error());
  for (const Route& r : *routes) {
    nlmsghdr* h = impl_->Begin(RTM_DELROUTE, 0);
    PutRoute(h, r);
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_get_payload(h));
    rt->rtm_scope = RT_SCOPE_NOWHERE;  // match whatever scope the route has
    int e = impl_->Run(h);
    // ESRCH or ENOENT means the route went away between listing and deleting, which counts as
    // done.
    if (e && e != ESRCH && e != ENOENT) return Fail(NlError("netlink: delete route", e));
  }
  return {};
}

Result<std::vector<Rule>> Socket::ListRules(int family) {
  nlmsghdr* h = impl_->Begin(RTM_GETRULE, NLM_F_DUMP);
  h->nlmsg_flags &= ~NLM_F_ACK;
  auto* fr = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
  fr->family = uint8_t(Af(family));
  std::vector<Rule> out;
  int e = impl_->Run(h, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWRULE) return;
    auto* f = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(m));
    AttrTable t;
    mnl_attr_parse(m, sizeof(fib_rule_hdr), CollectAttr, &t);
    Rule r;
    r.family = family;
    r.priority = U32(t.tb[FRA_PRIORITY]);
    r.table = t.tb[FRA_TABLE] ? U32(t.tb[FRA_TABLE]) : f->table;
    r.fwmark = U32(t.tb[FRA_FWMARK]);
    r.invert = f->flags & FIB_RULE_INVERT;
    if (t.tb[FRA_SUPPRESS_PREFIXLEN]) {
      // The attribute's 32 bits are read as signed, so 0xffffffff comes back as -1, the field's
      // "not set".
      int32_t v = int32_t(U32(t.tb[FRA_SUPPRESS_PREFIXLEN]));
      r.suppress_prefixlength = v;
    }
    out.push_back(r);
  });
  if (e) return Fail(NlError("netlink: list rules", e));
  return out;
}

Result<> Socket::DeleteLink(const std::string& name) {
  // IFNAMSIZ counts the terminating NUL, so names may be up to IFNAMSIZ - 1 characters; an empty
  // name is refused before any request.
  if (name.empty() || name.size() >= IFNAMSIZ) return Fail("netlink: bad link name");
  nlmsghdr* h = impl_->Begin(RTM_DELLINK, 0);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  // The link is picked by name, as the index in the header is left 0.
  mnl_attr_put_strz(h, IFLA_IFNAME, name.c_str());
  int e = impl_->Run(h);
  // ENODEV means no such link, which the call treats as success.
  if (e && e != ENODEV) return Fail(NlError("netlink: delete link", e));
  return {};
}

// if_nametoindex gives 0 when no interface has that name.
int LinkIndex(const std::string& name) { return int(if_nametoindex(name.c_str())); }

Result<> SetSysctl(const std::string& path, const std::string& value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Wrap("sysctl " + path, SystemError(errno)));
  // One write call must take the whole value; a short write counts as failure.
  bool ok = ::write(fd, value.data(), value.size()) == ssize_t(value.size());
  // errno is read before close, which could overwrite it.
  int err = errno;
  ::close(fd);
  if (!ok) return Fail(Error::Wrap("sysctl " + path, SystemError(err)));
  return {};
}

}  // namespace norvessa::netlink
