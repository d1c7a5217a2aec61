// The HTTP transport under api::Client on Windows: WinHTTP with one session whose connections
// the system pools, redirects followed here (so Authorization can follow to subdomains, as on
// Linux), HTTP/2 where the system offers it, no proxy, and cancellation through the Context:
// a wait on the context's event closes the request handle, which ends a blocked call at once.
#include <windows.h>

#include <winhttp.h>

#include <atomic>
#include <optional>

#include "api/transport.h"
#include "core/encoding.h"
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

bool IsRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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

Error TransportError(DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT) return Error::Wrap("request timed out", errors::IOTimeout());
  return win32::SystemError(code);
}

// Closes the request handle once `ctx` is done, from the system's wait thread. The blocked
// WinHTTP call then fails with ERROR_WINHTTP_OPERATION_CANCELLED.
class Canceller {
 public:
  Canceller(const Context& ctx, HINTERNET request, std::atomic<bool>& fired)
      : request_(request), fired_(fired) {
    ::RegisterWaitForSingleObject(&wait_, static_cast<HANDLE>(ctx.Event()), &Canceller::Fire, this,
                                  INFINITE, WT_EXECUTEONLYONCE);
  }
  ~Canceller() {
    if (wait_ != nullptr) ::UnregisterWaitEx(wait_, INVALID_HANDLE_VALUE);  // waits for Fire
  }

 private:
  static void CALLBACK Fire(void* self, BOOLEAN) {
    auto* c = static_cast<Canceller*>(self);
    c->fired_ = true;
    ::WinHttpCloseHandle(c->request_);
  }
  HINTERNET request_;
  HANDLE wait_ = nullptr;
  std::atomic<bool>& fired_;  // set when the handle was closed here
};

}  // namespace

bool SameHostOrSubdomain(std::string_view host, std::string_view initial_host) {
  std::string h = Lower(host), i = Lower(initial_host);
  if (h == i) return true;
  return h.size() > i.size() && h.ends_with(i) && h[h.size() - i.size() - 1] == '.';
}

TransportAnswer::~TransportAnswer() { encoding::Wipe(body); }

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
    DWORD decompress = 0x3;  // WINHTTP_DECOMPRESSION_FLAG_ALL
    ::WinHttpSetOption(s->session, 118 /* WINHTTP_OPTION_DECOMPRESSION */, &decompress,
                       sizeof decompress);
    DWORD no_redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(s->session, WINHTTP_OPTION_REDIRECT_POLICY, &no_redirects,
                       sizeof no_redirects);
    DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(s->session, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);
  }
  std::lock_guard lock(mu_);
  s->generation = generation_;
  return s;
}

void Client::Transport::give(std::unique_ptr<Slot> slot) {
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
  if (!initial) return Fail(Error("parse \"" + req.url + "\": invalid URL"));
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

  std::string method = req.method;
  const std::string* body = req.body;
  std::string url = req.url;
  bool send_auth = true;
  TransportAnswer answer;
  for (int redirects = 0;; ++redirects) {
    if (auto e = ctx.Err()) return Fail(*e);
    if (rctx.Err()) return Fail(Error::Wrap("request timed out", errors::IOTimeout()));
    auto hop = ParseURL(url);
    if (!hop || (hop->scheme != "http" && hop->scheme != "https"))
      return Fail(Error("unsupported URL \"" + url + "\""));
    Handle conn;
    conn.h = ::WinHttpConnect(slot->session, win32::Wide(hop->host).c_str(), hop->port, 0);
    if (conn.h == nullptr) return Fail(win32::LastError());
    HINTERNET request = ::WinHttpOpenRequest(
        conn.h, win32::Wide(method).c_str(), hop->path.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, hop->scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
    if (request == nullptr) return Fail(win32::LastError());
    // Per-operation limits as long as what is left of the whole-request limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *rctx.Deadline() - std::chrono::steady_clock::now())
                    .count();
    int ms = int(std::max<long long>(1, left));
    ::WinHttpSetTimeouts(request, ms, ms, ms, ms);

    std::wstring headers;
    if (!req.user_agent.empty()) headers += L"User-Agent: " + win32::Wide(req.user_agent) + L"\r\n";
    if (body != nullptr) headers += L"Content-Type: application/json\r\n";
    if (send_auth && !req.authorization.empty())
      headers += L"Authorization: " + win32::Wide(req.authorization) + L"\r\n";

    std::atomic<bool> closed{false};
    std::optional<Canceller> canceller;
    canceller.emplace(rctx, request, closed);
    DWORD failure = 0;
    BOOL ok = ::WinHttpSendRequest(
        request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
        DWORD(headers.size()), body != nullptr ? const_cast<char*>(body->data()) : nullptr,
        body != nullptr ? DWORD(body->size()) : 0, body != nullptr ? DWORD(body->size()) : 0, 0);
    encoding::Wipe(headers.data(), headers.size() * sizeof(wchar_t));
    if (ok) ok = ::WinHttpReceiveResponse(request, nullptr);
    DWORD status = 0;
    std::string location;
    if (ok) {
      DWORD size = sizeof status;
      ok = ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                 WINHTTP_NO_HEADER_INDEX);
    }
    if (ok && IsRedirect(status)) {
      DWORD size = 0;
      ::WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                            &size, WINHTTP_NO_HEADER_INDEX);
      if (size > 0) {
        std::wstring loc(size / sizeof(wchar_t) + 1, L'\0');
        if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                                  loc.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
          loc.resize(size / sizeof(wchar_t));
          location = win32::Utf8(loc);
        }
      }
    }
    encoding::Wipe(answer.body);
    answer.body.clear();
    answer.body_too_large = false;
    if (ok && !(IsRedirect(status) && !location.empty())) {
      for (;;) {
        char buf[16384];
        DWORD got = 0;
        if (!::WinHttpReadData(request, buf, sizeof buf, &got)) {
          ok = FALSE;
          break;
        }
        if (got == 0) break;
        if (answer.body.size() + got > kMaxBodyBytes) {
          answer.body_too_large = true;
          break;
        }
        answer.body.append(buf, got);
      }
    }
    if (!ok) failure = ::GetLastError();
    canceller.reset();  // no callback runs after this
    // Once the canceller has closed the request it must not be closed again.
    if (!closed) ::WinHttpCloseHandle(request);
    if (!ok || answer.body_too_large) {
      if (auto e = ctx.Err()) return Fail(*e);
      if (rctx.Err() || failure == ERROR_WINHTTP_OPERATION_CANCELLED)
        return Fail(Error::Wrap("request timed out", errors::IOTimeout()));
    }
    if (!ok) return Fail(TransportError(failure));
    if (!IsRedirect(status) || location.empty()) {
      answer.status = long(status);
      return answer;
    }
    if (redirects + 1 > kMaxRedirects) return Fail(Error("stopped after 10 redirects"));
    std::string next_url = ResolveLocation(*hop, location);
    auto next = ParseURL(next_url);
    if (!next || (next->scheme != "http" && next->scheme != "https"))
      return Fail(Error("unsupported redirect to \"" + location + "\""));
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      body = nullptr;
    }
    url = next_url;
    send_auth = SameHostOrSubdomain(next->host, initial->host);
  }
}

}  // namespace norvessa::api
