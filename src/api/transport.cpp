#include "api/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "api/curl_lazy.h"
#include "core/encoding.h"

namespace norvessa::api {
namespace {

constexpr size_t kMaxIdleSlots = 8;

// Idle connections stay until CloseIdle or the end of the process; the server may still
// close them, which curl notices before reuse.
constexpr long kMaxConnAgeSeconds = 24L * 3600;

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<Origin> ParseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = Origin{Lower(scheme), Lower(host), std::atoi(port)};
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

struct HopAnswer {
  long status = 0;
  long http_version = 0;
  std::string redirect_url;
};

struct Headers {
  curl_slist* list = nullptr;
  void Add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
  ~Headers() {
    // One of them holds the bearer token.
    for (curl_slist* p = list; p != nullptr; p = p->next) encoding::Wipe(p->data, strlen(p->data));
    curl_slist_free_all(list);
  }
};

}  // namespace

// One multi handle with one easy handle. A slot is used by one request at a time, so curl's
// handles are never shared between threads; its connection cache (in the multi handle) is what
// makes a later request on the same slot reuse the connection.
struct Client::Transport::Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  uint64_t generation = 0;

  // Per-transfer state the callbacks write to.
  std::string* sink = nullptr;
  bool too_large = false;
  int sends = 0;  // times the request was about to go out on a connection
  bool resend_refused = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  static size_t Write(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    size_t len = size * n;
    if (s->sink == nullptr) return len;  // a redirect's body is dropped
    if (s->sink->size() + len > kMaxBodyBytes) {
      s->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    s->sink->append(data, len);
    return len;
  }

  // Called each time the request is about to go out on a connection. libcurl sends a request
  // again on a fresh connection by itself when a kept one closes without an answer; the server
  // may well have read and acted on it, and whether a request is sent again is the client's
  // own rule, so the transfer ends there as the empty reply it met.
  static int BeforeSend(void* user, char*, char*, int, int) {
    auto* s = static_cast<Slot*>(user);
    if (++s->sends == 1) return CURL_PREREQFUNC_OK;
    s->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }

  void Configure(const Options& opts, const TransportRequest& req, const Hop& hop,
                 std::chrono::milliseconds budget, curl_slist* headers, std::string* out) {
    curl_easy_reset(easy);
    sink = out;
    too_large = false;
    sends = 0;
    resend_refused = false;
    errbuf[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, opts.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, budget.count())));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kMaxConnAgeSeconds);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Slot::Write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Slot::BeforeSend);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    if (!req.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, req.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (hop.body != nullptr) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.body->size()));
      if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
  }

  // Runs the configured transfer until it ends or the context is done.
  Result<HopAnswer> Run(const Context& ctx) {
    if (auto err = ctx.Err()) return Fail(*err);
    curl_multi_add_handle(multi, easy);
    std::optional<Error> canceled;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi, easy);
        return Fail(Error(LowerFirst(curl_multi_strerror(mc))));
      }
      if (running == 0) break;
      curl_waitfd extra{ctx.fd(), CURL_WAIT_POLLIN, 0};
      curl_multi_poll(multi, &extra, 1, 1000, nullptr);
      if (auto err = ctx.Err()) {
        canceled = *err;
        break;
      }
    }
    CURLcode rc = CURLE_OK;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) rc = m->data.result;
    }
    HopAnswer ans;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &ans.status);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &ans.http_version);
    char* loc = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc != nullptr)
      ans.redirect_url = loc;
    // Removing an unfinished transfer closes its connection rather than pooling it.
    curl_multi_remove_handle(multi, easy);
    if (canceled) return Fail(*canceled);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && too_large && ans.status != 0)) return ans;
    if (resend_refused) return Fail(Error("empty reply from server"));
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    text = LowerFirst(text);
    if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(Error::Wrap(text, errors::IOTimeout()));
    return Fail(Error(text));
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
  std::lock_guard lock(mu_);
  s->generation = generation_;
  return s;
}

void Client::Transport::give(std::unique_ptr<Slot> slot) {
  std::unique_ptr<Slot> drop;
  std::lock_guard lock(mu_);
  if (slot->generation != generation_ || idle_.size() >= kMaxIdleSlots) {
    drop = std::move(slot);  // closed once the lock is released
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
  // libcurl is opened here, by the first request, not with the program. Nothing was sent
  // when it cannot be, and trying again would not help.
  if (auto r = internal::OpenCurl(); !r)
    return Fail(Error::WithPayload(r.error().message(), RequestNotBuilt{}));
  auto initial = ParseURL(req.url);
  if (!initial) {
    return Fail(Error::WithPayload("parse \"" + req.url + "\": invalid URL", RequestNotBuilt{}));
  }
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  Hop hop{req.method, req.url, *initial, req.body, true};
  auto slot = take();
  struct Giver {
    Transport* t;
    std::unique_ptr<Slot>& s;
    ~Giver() { t->give(std::move(s)); }
  } giver{this, slot};

  TransportAnswer answer;
  for (int redirects = 0;; ++redirects) {
    Headers headers;
    headers.Add("Expect:");  // no 100-continue round trip for larger bodies
    if (hop.body != nullptr) headers.Add("Content-Type: application/json");
    if (hop.send_auth && !req.authorization.empty())
      headers.Add("Authorization: " + req.authorization);
    auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (budget.count() <= 0) return Fail(Error::Wrap("request timed out", errors::IOTimeout()));
    encoding::Wipe(answer.body);
    answer.body.clear();
    slot->Configure(opts_, req, hop, budget, headers.list, &answer.body);
    Headers pin;  // only a hop to the pinned host and port meets it
    if (!req.pin.empty()) {
      pin.Add(req.pin);
      curl_easy_setopt(slot->easy, CURLOPT_RESOLVE, pin.list);
    }
    auto hop_answer = slot->Run(ctx);
    if (!hop_answer) return Fail(hop_answer.error());
    if (opts_.on_answer) opts_.on_answer(hop_answer->http_version);
    if (!IsRedirect(hop_answer->status) || hop_answer->redirect_url.empty()) {
      answer.status = hop_answer->status;
      answer.body_too_large = slot->too_large;
      return answer;
    }
    if (auto r = FollowRedirect(hop, hop_answer->status, redirects + 1, hop_answer->redirect_url,
                                ParseURL(hop_answer->redirect_url), *initial, req.secret_body,
                                hop_answer->redirect_url);
        !r)
      return Fail(r.error());
  }
}

}  // namespace norvessa::api
