// The Linux-side peers of the Windows client test, as a native program: the recording HTTP
// server and the misbehaving TCP listeners of server.h, plus an HTTPS server with a CA made
// here, all on 127.0.0.1. A Windows program under Wine reaches them over the machine's loopback.
//
//   norvessa-api-peer COMMAND...   starts the peers, runs COMMAND with NORVESSA_API_PEER set to
//                                  the control server's URL, stops everything and exits with
//                                  COMMAND's status.
//
// What the HTTP servers answer is chosen by the request path, /<tag>/<kind>/<args>/..., so a
// test puts it into the client's base URL; <tag> keeps one test's records apart from another's:
//   reply/<status>/<hex type>/<hex body>   that answer ("-": empty, no body), and a cookie
//   big/<status>                           a JSON body one array larger than the client reads
//   redirect/<status>/<hex location>       a redirect to that location
//   hop/<n>                                n redirects (302, absolute path) before {}
//   methods                                /v1/disconnect 307 and /v1/connect/finalize-pqc 303
//                                          to hop/0; {} otherwise
// The control server answers:
//   GET /info                     {"http":port,"http_other":port,"https":port,
//                                  "https_self_signed":port,"ca_pem":"..."} (https: a
//                                  certificate from the CA; http_other: a second http server)
//   GET /seen?prefix=/<tag>       the requests whose target starts with the prefix
//   POST /raw?mode=close|hold&after=N   a new RawServer: {"id":..,"port":..}
//   GET /raw?id=..                {"accepted":n,"times_ms":[...]} (since the first connection)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "server.h"

namespace norvessa::api::testing {
namespace {

constexpr size_t kMaxBodyBytes = 4 << 20;  // the client's limit (api.h)

std::string Unhex(const std::string& s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out += char(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

void Answer(const httplib::Request& req, httplib::Response& res) {
  auto seg = Segments(req.path);
  auto arg = [&](size_t i) { return i < seg.size() ? seg[i] : std::string(); };
  const std::string tag = "/" + arg(0);
  const std::string kind = arg(1);
  if (kind == "reply") {
    res.status = std::stoi(arg(2));
    res.set_header("Set-Cookie", "sid=1; Path=/");
    std::string body = Unhex(arg(4));
    if (!body.empty()) res.set_content(body, Unhex(arg(3)));
  } else if (kind == "big") {
    res.status = std::stoi(arg(2));
    res.set_content(R"({"servers":[)" + std::string(kMaxBodyBytes, ' ') + "]}", "application/json");
  } else if (kind == "redirect") {
    res.set_redirect(Unhex(arg(3)), std::stoi(arg(2)));
  } else if (kind == "hop") {
    int n = std::stoi(arg(2));
    if (n > 0) return res.set_redirect(tag + "/hop/" + std::to_string(n - 1), 302);
    res.set_content("{}", "application/json");
  } else if (kind == "methods") {
    std::string rest = req.path.substr(tag.size() + 8);
    if (rest == "/v1/disconnect") return res.set_redirect(tag + "/hop/0", 307);
    if (rest == "/v1/connect/finalize-pqc") return res.set_redirect(tag + "/hop/0", 303);
    res.set_content("{}", "application/json");
  } else {
    res.status = 404;
  }
}

// A CA and a certificate for localhost / 127.0.0.1 signed by it, and a self-signed one for
// localhost, made with the openssl tool.
bool MakePKI(const std::string& dir) {
  testutil::WriteFile(dir + "/ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  std::string cmd = "cd '" + dir +
                    "' && "
                    "openssl req -x509 -newkey rsa:2048 -nodes "
                    "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Norvessa Test CA' && "
                    "openssl req -newkey rsa:2048 -nodes "
                    "-keyout srv.key -out srv.csr -subj '/CN=localhost' && "
                    "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                    "-out srv.pem -days 2 -extfile ext.cnf && "
                    "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem "
                    "-days 2 -subj '/CN=localhost' -addext 'subjectAltName=DNS:localhost'";
  return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

nlohmann::json ToJSON(const Seen& s) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [k, v] : s.headers) headers[k] = v;
  return {{"method", s.method}, {"target", s.target},           {"host", s.host},
          {"body", s.body},     {"remote_port", s.remote_port}, {"headers", headers}};
}

int Run(char** command) {
  testutil::TempDir pki;
  bool tls = MakePKI(pki.path());
  RecordingServer http(Answer), http_other(Answer);
  std::unique_ptr<RecordingServer> https, untrusted;
  if (tls) {
    auto server = [&](const char* cert, const char* key) {
      return std::make_unique<RecordingServer>(
          std::make_unique<httplib::SSLServer>((pki.path() + cert).c_str(),
                                               (pki.path() + key).c_str()),
          Answer);
    };
    https = server("/srv.pem", "/srv.key");
    untrusted = server("/self.pem", "/self.key");
  }
  std::mutex mu;
  std::map<int, std::unique_ptr<RawServer>> raws;
  int next_raw = 0;

  httplib::Server control;
  control.Get("/info", [&](const httplib::Request&, httplib::Response& res) {
    nlohmann::json j = {{"http", http.port()},
                        {"http_other", http_other.port()},
                        {"https", https ? https->port() : 0},
                        {"https_self_signed", untrusted ? untrusted->port() : 0},
                        {"ca_pem", tls ? *testutil::ReadFile(pki.path() + "/ca.pem") : ""}};
    res.set_content(j.dump(), "application/json");
  });
  control.Get("/seen", [&](const httplib::Request& req, httplib::Response& res) {
    std::string prefix = req.get_param_value("prefix");
    nlohmann::json out = nlohmann::json::array();
    for (auto* srv : {&http, &http_other, https.get(), untrusted.get()}) {
      if (srv == nullptr) continue;
      for (const auto& s : srv->seen())
        if (s.target.starts_with(prefix)) out.push_back(ToJSON(s));
    }
    res.set_content(out.dump(), "application/json");
  });
  control.Post("/raw", [&](const httplib::Request& req, httplib::Response& res) {
    auto mode = req.get_param_value("mode") == "hold" ? RawServer::kHold : RawServer::kCloseAtOnce;
    int after = req.has_param("after") ? std::stoi(req.get_param_value("after")) : 0;
    auto raw = std::make_unique<RawServer>(mode, after);
    int port = std::stoi(raw->URL().substr(raw->URL().rfind(':') + 1));
    std::lock_guard lock(mu);
    int id = ++next_raw;
    raws[id] = std::move(raw);
    res.set_content(nlohmann::json{{"id", id}, {"port", port}}.dump(), "application/json");
  });
  control.Get("/raw", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auto it = raws.find(std::stoi(req.get_param_value("id")));
    if (it == raws.end()) {
      res.status = 404;
      return;
    }
    auto times = it->second->times();
    nlohmann::json ms = nlohmann::json::array();
    for (auto t : times)
      ms.push_back(std::chrono::duration<double, std::milli>(t - times.front()).count());
    res.set_content(nlohmann::json{{"accepted", it->second->accepted()}, {"times_ms", ms}}.dump(),
                    "application/json");
  });
  int port = control.bind_to_any_port("127.0.0.1");
  std::thread control_thread([&] { control.listen_after_bind(); });
  testutil::WaitFor([&] { return control.is_running(); }, std::chrono::seconds(5));

  int status = 127;
  pid_t child = fork();
  if (child == 0) {
    setenv("NORVESSA_API_PEER", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    execvp(command[0], command);
    _exit(127);
  }
  if (child > 0) {
    int ws = 0;
    while (waitpid(child, &ws, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  control.stop();
  control_thread.join();
  return status;
}

}  // namespace
}  // namespace norvessa::api::testing

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: norvessa-api-peer COMMAND...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  return norvessa::api::testing::Run(argv + 1);
}
