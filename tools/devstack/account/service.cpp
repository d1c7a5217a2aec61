// The request path shared by every endpoint: admin requests, fault injection, routing with
// bearer authentication, the request log for tests and one log line per request.
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "account.h"
#include "core/encoding.h"
#include "core/log.h"

namespace norvessa::devstack::account {
namespace {

// Caps on admin state: the newest 200 requests are kept, each recorded body is cut to 16 KiB, and
// at most 256 fault rules wait at once.
constexpr size_t kMaxRecorded = 200;
constexpr size_t kMaxRecordedBody = 16 * 1024;
constexpr size_t kMaxFaults = 256;

// Compared as text: IPv4 loopback, "::1" and IPv4 loopback mapped into IPv6 count as local, and
// every other form counts as remote.
bool IsLoopback(const std::string& addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

// Other families give -1, which matches no request port, so such sockets are passed over.
int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return -1;
}

// Ends the request's connection without an answer. httplib does not hand its socket to
// handlers, so the socket is found by its two ports; shutdown() rather than close() leaves the
// descriptor to httplib, which then fails its write and closes it.
void DropConnection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    // Names such as "." convert to 0 and are skipped along with the standard descriptors and the
    // directory's own.
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Descriptors that are not connected sockets fail one of these calls and are skipped.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // The first descriptor whose local and remote ports both match is shut down, and the scan then
    // stops.
    if (PortOf(local) == req.local_port && PortOf(peer) == req.remote_port) {
      shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(dir);
}

// Request bodies are kept for tests, but never a password or a token.
std::string RedactBody(const std::string& body) {
  auto v = json::Parse(body);
  // A body that is not a JSON object is kept as sent, cut to the limit.
  if (!v || !v->is_object()) return body.substr(0, kMaxRecordedBody);
  for (const char* key : {"password", "refresh_token", "access_token"}) {
    if (auto it = v->find(key); it != v->end() && it->is_string()) *it = "<redacted>";
  }
  // The object is serialized again, so key order and spacing can differ from what the client sent.
  return v->dump().substr(0, kMaxRecordedBody);
}

const char* ActionName(FaultAction a) {
  switch (a) {
    case FaultAction::kTruncate:
      return "truncate";
    case FaultAction::kMalformed:
      return "malformed";
    case FaultAction::kDrop:
      return "drop";
    case FaultAction::kNone:
      break;
  }
  return "answer";
}

void WriteReply(const Reply& r, httplib::Response& res) {
  res.status = r.status;
  // With a charset the HTTP library sends JSON uncompressed; its brotli at full quality costs
  // milliseconds per answer.
  std::string type = r.content_type == "application/json" ? "application/json; charset=utf-8"
                                                          : r.content_type;
  // An empty body with no content type sets no content at all.
  if (!r.body.empty() || !type.empty()) res.set_content(r.body, type.c_str());
}

// Announces the whole body in Content-Length, sends its first half and closes.
void WriteTruncated(const Reply& r, httplib::Response& res) {
  res.status = r.status;
  // Content-Length is the full body size but only half is written: a 6-byte body announces 6 and
  // sends 3. An empty body announces 64 spaces and, with half at 0, sends nothing.
  auto body = std::make_shared<std::string>(r.body.empty() ? std::string(64, ' ') : r.body);
  size_t half = r.body.size() / 2;
  res.set_content_provider(body->size(),
                           r.content_type.empty() ? "application/json" : r.content_type.c_str(),
                           [body, half](size_t offset, size_t, httplib::DataSink& sink) {
                             // Returning false ends the response short of the announced length.
                             if (offset == 0 && half > 0) return sink.write(body->data(), half);
                             return false;
                           });
}

}  // namespace

Reply ErrorReply(int status, std::string_view code, std::string_view message) {
  api::errorBody b{std::string(code), std::string(message)};
  return JsonReply(b, status);
}

Service::Service(std::string seed_path, Seed seed, Context stop)
    : seed_path_(std::move(seed_path)), stop_(std::move(stop)) {
  // Seeding takes mu_, the lock that Dispatch holds around every route handler.
  std::lock_guard lock(mu_);
  ResetLocked(std::move(seed));
}

bool Service::AddFault(Fault f) {
  std::lock_guard lock(admin_mu_);
  // Once kMaxFaults rules wait, new ones are refused and the list stays as it was.
  if (faults_.size() >= kMaxFaults) return false;
  faults_.push_back(std::move(f));
  return true;
}

std::optional<Fault> Service::TakeFault(const std::string& method, const std::string& path) {
  std::lock_guard lock(admin_mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // Rules are tried in the order they were added; the first whose method is "*" or equal and
    // whose pattern globs the path fires.
    if ((it->Method != "*" && it->Method != method) || !GlobMatch(it->Pattern, path)) continue;
    Fault f = *it;
    // The returned copy keeps the count from before the decrement. A rule with Remaining 2 fires
    // twice and is then erased; Remaining 0 or below never runs out.
    if (it->Remaining > 0 && --it->Remaining == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void Service::Record(const httplib::Request& req, int status) {
  RecordedRequest r;
  r.Method = req.method;
  r.Path = req.path;
  r.Target = req.target;
  r.RemoteAddr = req.remote_addr;
  r.Headers = json::Value::object();
  for (const auto& [name, value] : req.headers) {
    // Only the presence of Authorization is stored, never its value; the connection entries
    // httplib lists among the headers are left out.
    if (strcasecmp(name.c_str(), "Authorization") == 0) {
      r.HasAuthorization = true;
    } else if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
               name != "LOCAL_PORT") {
      r.Headers[name] = value;
    }
  }
  r.Body = RedactBody(req.body);
  r.Status = status;
  // The entry is built before locking, so admin_mu_ covers only the append and the trim.
  std::lock_guard lock(admin_mu_);
  requests_.push_back(std::move(r));
  while (requests_.size() > kMaxRecorded) requests_.pop_front();
}

void Service::Handle(const httplib::Request& req, httplib::Response& res) {
  auto start = std::chrono::steady_clock::now();
  std::string outcome;
  // Admin requests are never faulted or recorded.
  if (req.path.starts_with("/__admin/")) {
    Reply r = IsLoopback(req.remote_addr)
                  ? DispatchAdmin(req)
                  : ErrorReply(403, "forbidden", "admin endpoints answer loopback peers only");
    WriteReply(r, res);
  } else {
    std::optional<Fault> fault = TakeFault(req.method, req.path);
    // The delay runs before any other effect, so a delayed drop first waits and then drops.
    if (fault && fault->DelayMs > 0) stop_.Sleep(std::chrono::milliseconds(fault->DelayMs));
    if (fault) outcome = ActionName(fault->Action);
    if (fault && fault->Action == FaultAction::kDrop) {
      DropConnection(req);
      // Status 0 is what the log line and the request record show for a dropped connection.
      res.status = 0;
    } else {
      // A fault with a status or a body replaces the routed answer outright; a body with status 0
      // answers 200. Without either, Dispatch answers and the action below can still spoil that
      // answer.
      Reply r = (fault && (fault->Status != 0 || fault->Body))
                    ? Reply{fault->Status ? fault->Status : 200, fault->Body.value_or(""),
                            fault->ContentType}
                    : Dispatch(req);
      if (fault && fault->Action == FaultAction::kMalformed)
        r.body = r.body.empty() ? "{" : r.body.substr(0, r.body.size() / 2);
      if (fault && fault->Action == FaultAction::kTruncate) {
        WriteTruncated(r, res);
      } else {
        WriteReply(r, res);
      }
    }
    // Recorded after writing, so the record holds the status actually set.
    Record(req, res.status);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  std::string status = std::to_string(res.status), duration = std::to_string(ms);
  // The fault field appears only when a fault fired for this request.
  if (outcome.empty()) {
    log::Info("request", {{"method", req.method},
                          {"path", req.path},
                          {"status", status},
                          {"duration_ms", duration}});
  } else {
    log::Info("request", {{"method", req.method},
                          {"path", req.path},
                          {"status", status},
                          {"duration_ms", duration},
                          {"fault", outcome}});
  }
}

Reply Service::Dispatch(const httplib::Request& req) {
  bool path_known = false;
  // Routes are tried in order; a path that some route matches under another method gives 405
  // instead of 404.
  for (const Route& route : Routes()) {
    Call c{req, {}, nullptr, nullptr};
    if (!std::regex_match(req.path, c.m, route.re)) continue;
    path_known = true;
    if (route.method != req.method) continue;
    // mu_ is held across authentication and the handler, so route handlers run one at a time.
    std::lock_guard lock(mu_);
    if (route.auth) {
      if (auto denied = Authenticate(c)) return *denied;
    }
    return (this->*route.fn)(c);
  }
  if (path_known) return ErrorReply(405, "method_not_allowed", "method not allowed here");
  return ErrorReply(404, "not_found", "no such endpoint");
}

std::optional<Reply> Service::Authenticate(Call& c) {
  const std::string header = c.req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // Every failed check gets the same 401, so the reply never says which one failed.
  auto unauthorized = ErrorReply(401, "unauthorized", "missing or invalid bearer token");
  if (!header.starts_with(kBearer)) return unauthorized;
  auto it = access_.find(header.substr(kBearer.size()));
  if (it == access_.end()) return unauthorized;
  // at() throws if access_ names a session that sessions_ lacks.
  Session& s = sessions_.at(it->second);
  // A token is refused from its expiry instant on.
  if (std::chrono::system_clock::now() >= s.Expiry) return unauthorized;
  c.session = &s;
  c.user = FindUserByID(s.UserID);
  if (c.user == nullptr) return unauthorized;
  return std::nullopt;
}

Reply Service::DispatchAdmin(const httplib::Request& req) {
  // Admin endpoints match method and path exactly; the query string plays no part.
  const std::string key = req.method + " " + req.path;
  if (key == "GET /__admin/faults") {
    std::lock_guard lock(admin_mu_);
    json::Value list = json::Value::array();
    for (const Fault& f : faults_) list.push_back({{"spec", f.Spec}, {"remaining", f.Remaining}});
    return Reply{200, json::Value{{"faults", list}}.dump()};
  }
  if (key == "POST /__admin/faults") {
    auto body = ObjectBody(req);
    if (!body) return ErrorReply(400, "validation", body.error().message());
    auto spec = body->find("spec");
    if (spec == body->end() || !spec->is_string())
      return ErrorReply(400, "validation", "want {\"spec\": \"METHOD /path [options]\"}");
    // ParseFault reads the spec text, and its error message is passed back as is.
    auto f = ParseFault(spec->get<std::string>());
    if (!f) return ErrorReply(400, "validation", f.error().message());
    if (!AddFault(std::move(*f))) return ErrorReply(400, "validation", "too many faults");
    return NoContent();
  }
  if (key == "DELETE /__admin/faults") {
    std::lock_guard lock(admin_mu_);
    faults_.clear();
    return NoContent();
  }
  if (key == "GET /__admin/requests") return AdminRequests();
  if (key == "DELETE /__admin/requests") {
    std::lock_guard lock(admin_mu_);
    requests_.clear();
    return NoContent();
  }
  if (key == "GET /__admin/devices") return AdminDevices();
  if (key == "POST /__admin/reset") {
    // The file is read before mu_ is taken, so a bad seed leaves the current state untouched and
    // the read blocks no route handler.
    auto seed = LoadSeed(seed_path_);
    if (!seed) return ErrorReply(500, "seed", seed.error().message());
    std::lock_guard lock(mu_);
    ResetLocked(std::move(*seed));
    return NoContent();
  }
  return ErrorReply(404, "not_found", "no such admin endpoint");
}

Reply Service::AdminRequests() {
  std::lock_guard lock(admin_mu_);
  json::Value list = json::Value::array();
  for (const RecordedRequest& r : requests_) {
    list.push_back({{"method", r.Method},
                    {"path", r.Path},
                    {"target", r.Target},
                    {"remote_addr", r.RemoteAddr},
                    {"headers", r.Headers},
                    {"has_authorization", r.HasAuthorization},
                    {"body", r.Body},
                    {"status", r.Status}});
  }
  // Recorded headers and bodies come from clients, so invalid UTF-8 is replaced rather than making
  // dump throw.
  return Reply{200, json::Value{{"requests", list}}.dump(-1, ' ', false,
                                                         json::Value::error_handler_t::replace)};
}

Reply Service::AdminDevices() {
  std::lock_guard lock(mu_);
  json::Value list = json::Value::array();
  for (const auto& [id, d] : devices_) {
    // A device whose user is gone lists an empty email.
    const User* u = FindUserByID(d->UserID);
    list.push_back({{"device_id", d->ID},
                    {"email", u ? u->Seed.Email : ""},
                    {"server_id", d->ServerID},
                    {"public_key", d->PublicKey},
                    {"platform", d->Platform},
                    {"assigned_ip", d->AssignedIP},
                    {"pqc_pending", d->Pending != nullptr},
                    {"preshared_key_hex", encoding::HexEncode(d->PSK)}});
  }
  return Reply{200, json::Value{{"devices", list}}.dump()};
}

Result<json::Value> ObjectBody(const httplib::Request& req) {
  auto v = json::Parse(req.body);
  // A parse failure keeps its cause; valid JSON that is not an object, such as [] or 3, gets its
  // own message.
  if (!v) return Fail(Error::Wrap("malformed JSON body", v.error()));
  if (!v->is_object()) return Fail("the body must be a JSON object");
  return v;
}

}  // namespace norvessa::devstack::account
