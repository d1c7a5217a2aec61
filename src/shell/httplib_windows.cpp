/*
 * Implements a small HTTP/1.1 server over Winsock. Bind opens a listening socket, and
 * listen_after_bind polls it and hands each accepted connection to the task queue. Serve then
 * reads one request, routes it, writes one response and closes the connection. ReadHead, ParseHead
 * and ParseQuery parse requests; Head builds the status line and headers, and provider output goes
 * out as chunks. stop() sets stopping_, waits for the accept loop to leave and then closes the
 * listener, so binding must come before listen_after_bind.
 */
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string_view>

namespace httplib {

namespace {

// A request's line and headers; more is refused.
constexpr size_t kMaxHead = 16 << 10;
// A client that sends or takes nothing for this long loses its connection, so none holds a task
// for ever.
constexpr DWORD kIdleMs = 10000;
// This is the longest single wait in the accept loop, and so about the longest time stop() waits
// for the loop to notice.
constexpr auto kAcceptPoll = std::chrono::milliseconds(50);

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding, with '+' as a blank as forms send it; a broken escape stays as written.
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Example: "a%20b+c" gives "a b c"; "%zz", and a '%' too near the end, are copied unchanged.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out += char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Example: "a=1&&b" gives a → "1" and b → ""; empty parts between '&' are skipped, and repeated
// keys all stay in the multimap.
void ParseQuery(std::string_view q, std::multimap<std::string, std::string>& out) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    if (!part.empty())
      out.emplace(Decode(part.substr(0, eq)),
                  eq == std::string_view::npos ? "" : Decode(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
}

bool SendAll(socket_t sock, std::string_view data) {
  while (!data.empty()) {
    // Each call sends at most 1 MiB so the length fits send's int; any error or closed peer stops
    // the whole write.
    int n = ::send(sock, data.data(), int(std::min<size_t>(data.size(), 1 << 20)), 0);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      // Codes not listed get a generic phrase; the status number itself is still sent.
      return status < 400 ? "OK" : "Error";
  }
}

// Reads up to the end of the head ("\r\n\r\n") into `buf`, which may then hold the start of the
// body too; false on a closed, idle or oversized connection.
bool ReadHead(socket_t sock, std::string& buf, size_t& head_end) {
  char chunk[4096];
  for (;;) {
    auto pos = buf.find("\r\n\r\n");
    if (pos != std::string::npos) {
      head_end = pos + 4;
      return true;
    }
    // The size is checked before each read, so the head may pass kMaxHead by up to one 4096-byte
    // chunk before it is refused.
    if (buf.size() > kMaxHead) return false;
    int n = ::recv(sock, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
  }
}

bool ParseHead(std::string_view head, Request& req) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  // The request line needs two spaces: in "GET / HTTP/1.1" sp1 is 3 and sp2 is 5, so the target is
  // "/". The text after sp2 is not checked.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!target.starts_with('/')) return false;
  auto q = target.find('?');
  // Only the path is percent-decoded here; the query goes to ParseQuery.
  req.path = Decode(target.substr(0, q));
  if (q != std::string_view::npos) ParseQuery(target.substr(q + 1), req.params);
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    // An empty line ends the headers, and a header line without a colon rejects the whole request.
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    // Names are lower-cased here, and get_header_value relies on that.
    req.headers.emplace(Lower(Trim(h.substr(0, colon))), std::string(Trim(h.substr(colon + 1))));
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 2);
  }
  return true;
}

std::string Head(const Response& res, bool chunked) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  if (chunked)
    out += "Transfer-Encoding: chunked\r\n";
  else
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  // Every response closes its connection: one request per connection.
  out += "Connection: close\r\n\r\n";
  return out;
}

// The default queue runs each connection inside the accept loop, so one slow client holds up the
// next accept until its idle timeout.
class Inline final : public TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

std::string Request::get_header_value(const std::string& name) const {
  // An absent header and an empty one both give an empty string.
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

std::string Request::get_param_value(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

void Response::set_header(const std::string& name, const std::string& value) {
  // A line break in a value would start a header of its own.
  if (name.find_first_of("\r\n:") != std::string::npos) return;
  if (value.find_first_of("\r\n") != std::string::npos) return;
  headers.emplace_back(name, value);
}

void Response::set_content(const std::string& content, const char* content_type) {
  body = content;
  // Replaces the body but adds one more Content-Type header on each call.
  set_header("Content-Type", content_type);
}

void Response::set_chunked_content_provider(const std::string& content_type, ContentProvider p,
                                            ContentProviderResourceReleaser r) {
  set_header("Content-Type", content_type);
  provider = std::move(p);
  releaser = std::move(r);
}

Server::Server() = default;

Server::~Server() { stop(); }

void Server::Get(const std::string& pattern, Handler h) {
  // Routes are tried in the order they were added, and the pattern must match the whole path.
  routes_.push_back(Route{"GET", std::regex(pattern), std::move(h)});
}

void Server::Post(const std::string& pattern, Handler h) {
  routes_.push_back(Route{"POST", std::regex(pattern), std::move(h)});
}

int Server::Bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST takes numeric addresses only, so a name such as localhost fails here; port 0
  // lets the system choose a port.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return -1;
  }
  socket_t sock = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (sock == INVALID_SOCKET) {
    freeaddrinfo(found);
    return -1;
  }
  if (socket_options_) socket_options_(sock);
  if (::bind(sock, found->ai_addr, int(found->ai_addrlen)) != 0 || ::listen(sock, 5) != 0) {
    int err = WSAGetLastError();
    ::closesocket(sock);
    freeaddrinfo(found);
    WSASetLastError(err);  // for the caller, which reports why
    return -1;
  }
  freeaddrinfo(found);
  sockaddr_storage bound{};
  int len = sizeof bound;
  // The bound port is read back, so with port 0 the caller learns which port was chosen.
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    ::closesocket(sock);
    return -1;
  }
  listener_.store(sock);
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

int Server::bind_to_any_port(const std::string& host, int) { return Bind(host, 0); }

bool Server::bind_to_port(const std::string& host, int port, int) { return Bind(host, port) >= 0; }

bool Server::listen_after_bind() {
  socket_t listener = listener_.load();
  if (listener == INVALID_SOCKET) return false;
  // The queue is made at listen time; without new_task_queue, connections run inline.
  tasks_.reset(new_task_queue ? new_task_queue() : new Inline);
  running_.store(true);
  while (!stopping_.load()) {
    // Waits a little at a time so that stop() is seen without closing a socket under accept.
    WSAPOLLFD pfd{listener, POLLRDNORM, 0};
    int ready = WSAPoll(&pfd, 1, int(kAcceptPoll.count()));
    if (ready <= 0) continue;
    socket_t conn = ::accept(listener, nullptr, nullptr);
    if (conn == INVALID_SOCKET) continue;
    // Receive and send timeouts make a silent client's recv or send fail after kIdleMs.
    DWORD idle = kIdleMs;
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&idle), sizeof idle);
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&idle), sizeof idle);
    // From here on Serve owns conn and closes it.
    tasks_->enqueue([this, conn] { Serve(conn); });
  }
  running_.store(false);
  tasks_->shutdown();
  return true;
}

void Server::stop() {
  stopping_.store(true);
  // The accept loop looks at the flag between waits; the listener is closed once it has left.
  while (running_.load()) Sleep(5);
  socket_t listener = listener_.exchange(INVALID_SOCKET);
  if (listener != INVALID_SOCKET) ::closesocket(listener);
}

void Server::Serve(socket_t sock) {
  Request req;
  Response res;
  std::string buf;
  size_t head_end = 0;
  auto finish = [&] {
    ::shutdown(sock, SD_SEND);
    ::closesocket(sock);
  };
  if (!ReadHead(sock, buf, head_end)) {
    // Only an oversized head gets a 431 reply; a closed or idle connection is just closed.
    if (buf.size() > kMaxHead) {
      res.status = 431;
      SendAll(sock, Head(res, false));
    }
    return finish();
  }
  if (!ParseHead(std::string_view(buf).substr(0, head_end), req)) {
    res.status = 400;
    SendAll(sock, Head(res, false));
    return finish();
  }
  // Bodies come with a length; a chunked upload is not something the bridge's clients send.
  std::string length = req.get_header_value("Content-Length");
  if (!req.get_header_value("Transfer-Encoding").empty()) {
    res.status = 400;
    SendAll(sock, Head(res, false));
    return finish();
  }
  size_t want = 0;
  if (!length.empty()) {
    // At most 12 digits, so stoull cannot overflow; a sign, a blank or any other character is
    // refused.
    if (length.size() > 12 || !std::all_of(length.begin(), length.end(), ::isdigit)) {
      res.status = 400;
      SendAll(sock, Head(res, false));
      return finish();
    }
    want = size_t(std::stoull(length));
  }
  // The limit is checked before the body is read, so an oversized upload is refused unread; the
  // default limit is 8 MiB.
  if (want > max_body_) {
    res.status = 413;
    SendAll(sock, Head(res, false));
    return finish();
  }
  // Bytes read past the head already belong to the body.
  req.body = buf.substr(head_end);
  char chunk[8192];
  while (req.body.size() < want) {
    int n = ::recv(sock, chunk, sizeof chunk, 0);
    if (n <= 0) return finish();
    req.body.append(chunk, size_t(n));
  }
  // Anything a client sent beyond Content-Length is dropped.
  req.body.resize(std::min(req.body.size(), want));

  // A pre-routing handler that reports Handled skips the routes.
  bool handled = pre_routing_ && pre_routing_(req, res) == HandlerResponse::Handled;
  if (!handled) {
    bool path_known = false;
    for (const auto& route : routes_) {
      if (!std::regex_match(req.path, route.pattern)) continue;
      path_known = true;
      if (route.method != req.method) continue;
      route.handler(req, res);
      handled = true;
      break;
    }
    // A path matched by some route, but not for this method, gets 405; any other path gets 404.
    if (!handled) res.status = path_known ? 405 : 404;
  }

  if (!res.provider) {
    SendAll(sock, Head(res, false) + res.body);
    return finish();
  }
  bool ok = SendAll(sock, Head(res, true));
  bool ended = false;
  DataSink sink;
  sink.write = [&](const char* data, size_t size) {
    if (!ok || size == 0) return ok;
    char size_line[32];
    // Each chunk is its size in hex, e.g. "12c" for 300 bytes, then the data and CRLF; a zero-size
    // write is skipped because a zero chunk would end the stream.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
    ok = SendAll(sock, size_line) && SendAll(sock, std::string_view(data, size)) &&
         SendAll(sock, "\r\n");
    return ok;
  };
  sink.done = [&] { ended = true; };
  size_t offset = 0;
  // Calls the provider until it signals done, it fails, a write fails, or stop() is called.
  while (ok && !ended && !stopping_.load()) {
    if (!res.provider(offset, sink)) ok = false;
  }
  // The zero-size chunk ends the stream and is sent only if nothing failed.
  if (ok) ok = SendAll(sock, "0\r\n\r\n");
  // The releaser learns whether the whole response went out.
  if (res.releaser) res.releaser(ok);
  finish();
}

}  // namespace httplib
