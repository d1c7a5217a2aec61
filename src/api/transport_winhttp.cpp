// The HTTP transport under api::Client on Windows: WinHTTP with one session whose connections
// the system pools, redirects followed here under the client's own rules (FollowRedirect, as on
// Linux), HTTP/2 where the system offers it, no proxy, and cancellation through the Context:
// the blocking calls run on a thread of their own, and the caller returns as soon as the
// context is done; the calls left behind end by their own time limits.
// windows.h first.
// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "api/transport.h"
#include "core/encoding.h"
#include "core/thread.h"
#include "core/win32.h"

namespace norvessa::api {
namespace {

#ifndef WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL
constexpr DWORD WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL = 133;
constexpr DWORD WINHTTP_PROTOCOL_FLAG_HTTP2 = 0x1;
#endif

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct ParsedURL {
  std::string scheme;
  std::string host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};

std::optional<ParsedURL> ParseURL(const std::string& url) {
  std::wstring w = win32::Wide(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = DWORD(-1);
  uc.dwHostNameLength = DWORD(-1);
  uc.dwUrlPathLength = DWORD(-1);
  uc.dwExtraInfoLength = DWORD(-1);
  if (!::WinHttpCrackUrl(w.c_str(), DWORD(w.size()), 0, &uc)) return std::nullopt;
  if (uc.dwHostNameLength == 0) return std::nullopt;
  ParsedURL p;
  p.scheme = Lower(win32::Utf8(std::wstring_view(uc.lpszScheme, uc.dwSchemeLength)));
  p.host = Lower(win32::Utf8(std::wstring_view(uc.lpszHostName, uc.dwHostNameLength)));
  p.port = uc.nPort;
  p.path.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
  p.path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (p.path.empty()) p.path = L"/";
  return p;
}

Origin OriginOf(const ParsedURL& u) { return Origin{u.scheme, u.host, int(u.port)}; }

// Resolves a Location value against the URL it came from.
std::string ResolveLocation(const ParsedURL& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  std::string origin = base.scheme + "://" + base.host + ":" + std::to_string(base.port);
  if (location.starts_with("//")) return base.scheme + ":" + location;
  if (location.starts_with("/")) return origin + location;
  std::string path = win32::Utf8(base.path);
  path = path.substr(0, path.find('?'));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};

// WinHTTP's own codes have no text in the system's message table; these read like the
// libcurl transport's texts, so callers and logs see the same shapes on both platforms.
Error TransportError(DWORD code, const ParsedURL& url) {
  std::string where = url.host + " port " + std::to_string(url.port);
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return Error::Wrap("request timed out", errors::IOTimeout());
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return Error::WithPayload("failed to connect to " + where, win32::WinError{code});
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Error::WithPayload("could not resolve host: " + url.host, win32::WinError{code});
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:  // Wine passes the socket's own code through
      return Error::WithPayload("connection to " + where + " closed or reset",
                                win32::WinError{code});
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return Error::WithPayload("invalid or empty reply from " + where, win32::WinError{code});
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return Error::WithPayload(
          "TLS connection to " + where + " failed (error " + std::to_string(code) + ")",
          win32::WinError{code});
    default:
      return Error::WithPayload("winhttp error " + std::to_string(code) + " with " + where,
                                win32::WinError{code});
  }
}

// One hop's blocking WinHTTP calls and their outcome, shared by the caller and the thread
// that makes the calls; whichever lets go last frees it.
struct Exchange {
  std::wstring method, host, path, headers;
  INTERNET_PORT port = 0;
  bool secure = false;
  std::string body;
  bool has_body = false;
  int timeout_ms = 0;
  HINTERNET session = nullptr;

  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL ok = FALSE;
  DWORD failure = 0;
  DWORD status = 0;
  std::string location;
  std::string answer;
  bool too_large = false;

  std::mutex mu;
  bool finished = false;       // guarded by mu
  std::shared_ptr<void> kept;  // guarded by mu: the session, once given up

  ~Exchange() {
    encoding::Wipe(headers.data(), headers.size() * sizeof(wchar_t));
    encoding::Wipe(body);
    encoding::Wipe(answer);
    if (done != nullptr) ::CloseHandle(done);
  }

  // Hands `slot` over when the calls are still running; false if they just finished, in which
  // case the outcome is there to read and the slot stays with the caller.
  template <class S>
  bool GiveUp(std::unique_ptr<S>& slot) {
    std::lock_guard lock(mu);
    if (finished) return false;
    kept = std::shared_ptr<S>(std::move(slot));
    return true;
  }

  void Run() {
    HINTERNET conn = ::WinHttpConnect(session, host.c_str(), port, 0);
    HINTERNET request = nullptr;
    if (conn != nullptr) {
      request =
          ::WinHttpOpenRequest(conn, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                               WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    }
    ok = request != nullptr;
    if (ok) Calls(request);
    if (!ok) failure = ::GetLastError();
    encoding::Wipe(headers.data(), headers.size() * sizeof(wchar_t));
    if (request != nullptr) ::WinHttpCloseHandle(request);
    if (conn != nullptr) ::WinHttpCloseHandle(conn);
    std::shared_ptr<void> drop;  // closes a session given up on, outside the lock
    std::lock_guard lock(mu);
    finished = true;
    drop = std::move(kept);
    ::SetEvent(done);
  }

 private:
  void Calls(HINTERNET r) {
    ::WinHttpSetTimeouts(r, timeout_ms, timeout_ms, timeout_ms, timeout_ms);
    // The wait for the answer's headers has a limit of its own (90 s by default, none in Wine).
    DWORD wait_ms = DWORD(timeout_ms);
    ::WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait_ms, sizeof wait_ms);
    // Cookies are a per-request feature: set on the session, the option is refused.
    DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);
    DWORD n = has_body ? DWORD(body.size()) : 0;
    ok = ::WinHttpSendRequest(r, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              DWORD(headers.size()), has_body ? body.data() : nullptr, n, n, 0);
    if (ok) ok = ::WinHttpReceiveResponse(r, nullptr);
    if (ok) {
      DWORD size = sizeof status;
      ok = ::WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                 WINHTTP_NO_HEADER_INDEX);
    }
    if (ok && IsRedirect(status)) {
      DWORD size = 0;
      ::WinHttpQueryHeaders(r, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                            WINHTTP_NO_HEADER_INDEX);
      if (size > 0) {
        std::wstring loc(size / sizeof(wchar_t) + 1, L'\0');
        if (::WinHttpQueryHeaders(r, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                                  loc.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
          loc.resize(size / sizeof(wchar_t));
          location = win32::Utf8(loc);
        }
      }
      if (!location.empty()) return;  // the redirect's body is not wanted
    }
    char buf[16384];
    while (ok) {
      DWORD got = 0;
      if (!::WinHttpReadData(r, buf, sizeof buf, &got)) {
        ok = FALSE;
        break;
      }
      if (got == 0) break;
      if (answer.size() + got > kMaxBodyBytes) {
        too_large = true;
        break;
      }
      answer.append(buf, got);
    }
    encoding::Wipe(buf, sizeof buf);
  }
};

}  // namespace

// The WinHTTP session: it keeps its own pool of connections. CloseIdle replaces it, so later
// requests open new connections; a request still running keeps the old one until it ends.
struct Client::Transport::Slot {
  HINTERNET session = nullptr;
  uint64_t generation = 0;
  ~Slot() {
    if (session != nullptr) ::WinHttpCloseHandle(session);
  }
};

Client::Transport::Transport(Options opts) : opts_(std::move(opts)) {}
Client::Transport::~Transport() = default;

std::unique_ptr<Client::Transport::Slot> Client::Transport::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<Slot>();
  s->session = ::WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
  if (s->session != nullptr) {
    DWORD h2 = WINHTTP_PROTOCOL_FLAG_HTTP2;  // refused where the system has no HTTP/2
    ::WinHttpSetOption(s->session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &h2, sizeof h2);
    // Where the system cannot decode answers (older Windows, Wine), nothing compressed is
    // asked for.
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    ::WinHttpSetOption(s->session, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
    DWORD no_redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(s->session, WINHTTP_OPTION_REDIRECT_POLICY, &no_redirects,
                       sizeof no_redirects);
  }
  std::lock_guard lock(mu_);
  s->generation = generation_;
  return s;
}

void Client::Transport::give(std::unique_ptr<Slot> slot) {
  if (!slot) return;  // handed over to a request that was given up
  std::unique_ptr<Slot> drop;
  std::lock_guard lock(mu_);
  if (slot->generation != generation_ || idle_.size() >= 8) {
    drop = std::move(slot);
    return;
  }
  idle_.push_back(std::move(slot));
}

void Client::Transport::CloseIdle() {
  std::vector<std::unique_ptr<Slot>> drop;
  std::lock_guard lock(mu_);
  ++generation_;
  drop.swap(idle_);
}

Result<TransportAnswer> Client::Transport::RoundTrip(const Context& ctx,
                                                     const TransportRequest& req) {
  auto initial = ParseURL(req.url);
  if (!initial) {
    return Fail(Error::WithPayload("parse \"" + req.url + "\": invalid URL", RequestNotBuilt{}));
  }
  auto slot = take();
  struct Giver {
    Transport* t;
    std::unique_ptr<Slot>& s;
    ~Giver() { t->give(std::move(s)); }
  } giver{this, slot};
  if (slot->session == nullptr) return Fail(win32::LastError());

  // One context for the caller's cancellation and the whole-request limit.
  auto [rctx, release] = WithTimeout(ctx, kRequestTimeout);
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } release_guard{release};

  Hop chain{req.method, req.url, OriginOf(*initial), req.body, true};
  TransportAnswer answer;
  for (int redirects = 0;; ++redirects) {
    if (auto e = ctx.Err()) return Fail(*e);
    if (rctx.Err()) return Fail(Error::Wrap("request timed out", errors::IOTimeout()));
    auto hop = ParseURL(chain.url);
    if (!hop || (hop->scheme != "http" && hop->scheme != "https"))
      return Fail(Error("unsupported URL \"" + chain.url + "\""));
    auto x = std::make_shared<Exchange>();
    x->method = win32::Wide(chain.method);
    x->secure = hop->scheme == "https";
    x->host = win32::Wide(hop->host);
    x->port = hop->port;
    x->path = hop->path;
    if (!req.user_agent.empty())
      x->headers += L"User-Agent: " + win32::Wide(req.user_agent) + L"\r\n";
    if (chain.body != nullptr) {
      x->headers += L"Content-Type: application/json\r\n";
      x->body = *chain.body;
      x->has_body = true;
    }
    if (chain.send_auth && !req.authorization.empty())
      x->headers += L"Authorization: " + win32::Wide(req.authorization) + L"\r\n";
    // Per-operation limits as long as what is left of the whole-request limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *rctx.Deadline() - std::chrono::steady_clock::now())
                    .count();
    x->timeout_ms = int(std::max<long long>(1, left));
    x->session = slot->session;

    // The blocking calls run on a thread of their own, so that a done context returns here at
    // once: closing a request handle does not end a call blocked in it on every system (Wine
    // keeps waiting until the call's own time limit). An exchange given up finishes there by
    // that limit, with the session it uses handed over to it.
    try {
      StartDetached([x] { x->Run(); });
    } catch (const std::system_error& e) {
      return Fail(Error(std::string("start request thread: ") + e.what()));
    }
    HANDLE waits[2] = {x->done, static_cast<HANDLE>(rctx.Event())};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      if (x->GiveUp(slot)) {
        if (auto e = ctx.Err()) return Fail(*e);
        return Fail(Error::Wrap("request timed out", errors::IOTimeout()));
      }
    }
    if (!x->ok) {
      if (auto e = ctx.Err()) return Fail(*e);
      if (rctx.Err()) return Fail(Error::Wrap("request timed out", errors::IOTimeout()));
      return Fail(TransportError(x->failure, *hop));
    }
    DWORD status = x->status;
    std::string location = x->location;
    encoding::Wipe(answer.body);
    answer.body = std::move(x->answer);
    answer.body_too_large = x->too_large;
    if (!IsRedirect(status) || location.empty()) {
      answer.status = long(status);
      return answer;
    }
    std::string next_url = ResolveLocation(*hop, location);
    auto next = ParseURL(next_url);
    std::optional<Origin> target;
    if (next) target = OriginOf(*next);
    if (auto r = FollowRedirect(chain, long(status), redirects + 1, next_url, target,
                                OriginOf(*initial), req.secret_body, location);
        !r)
      return Fail(r.error());
  }
}

}  // namespace norvessa::api
