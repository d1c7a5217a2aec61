// norvessa-wine-helper.exe: what the whole-program tests under Wine do inside the prefix.
//   trust-ca FILE.pem   adds the test's CA to the current user's root store, so the program's
//                       HTTPS client trusts the account stand-in's certificate
//   tray KEY...         opens the tray icon's menu as a right click on the icon does (the icon's
//                       callback message with WM_CONTEXTMENU, as the notification area sends
//                       it) and works it with the keys named (home, end, up, down, return), as
//                       a user at the keyboard would
// Ends with status 0 when done, 1 when it could not be done.
#include <windows.h>
// After windows.h, which they need.
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tray's hidden window and the callback message it gave the notification area for its icon.
constexpr wchar_t kTrayWindowClass[] = L"NorvessaTrayWindow";
constexpr UINT kTrayCallback = WM_APP + 1;
constexpr UINT kTrayIconId = 1;

int TrustCA(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  std::string text = pem.str();
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr)) {
    std::fprintf(stderr, "wine helper: %s is no PEM certificate\n", file);
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                       nullptr);
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) return 1;
  BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  if (!ok) std::fprintf(stderr, "wine helper: the root store refused the CA\n");
  return ok ? 0 : 1;
}

// Waits for `find` to give a window, a little at a time: the program makes its windows when it
// gets to them.
template <class F>
HWND WaitForWindow(F find, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (HWND w = find()) return w;
    if (std::chrono::steady_clock::now() >= until) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The visible popup menu of thread `thread`, if one is open.
HWND PopupMenuOf(DWORD thread) {
  struct Search {
    DWORD thread;
    HWND found = nullptr;
  } search{thread};
  EnumThreadWindows(
      thread,
      [](HWND hwnd, LPARAM lp) -> BOOL {
        wchar_t cls[16] = {};
        GetClassNameW(hwnd, cls, int(std::size(cls)));
        if (std::wstring(cls) == L"#32768" && IsWindowVisible(hwnd)) {
          reinterpret_cast<Search*>(lp)->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

int Tray(int argc, char** argv) {
  static const std::map<std::string, UINT> kKeys = {
      {"home", VK_HOME}, {"end", VK_END}, {"up", VK_UP}, {"down", VK_DOWN}, {"return", VK_RETURN}};
  std::vector<UINT> keys;
  for (int i = 0; i < argc; ++i) {
    auto k = kKeys.find(argv[i]);
    if (k == kKeys.end()) {
      std::fprintf(stderr, "wine helper: unknown key %s\n", argv[i]);
      return 1;
    }
    keys.push_back(k->second);
  }
  HWND tray = WaitForWindow([] { return FindWindowW(kTrayWindowClass, nullptr); },
                            std::chrono::seconds(30));
  if (tray == nullptr) {
    std::fprintf(stderr, "wine helper: no tray window\n");
    return 1;
  }
  DWORD thread = GetWindowThreadProcessId(tray, nullptr);
  // The tray's window comes before its menu has items, and an empty menu does not open: as a
  // user would, this clicks again until it does. Each click is sent, not posted, so the next
  // one goes only once the tray has answered the last: it returns at once when no menu opened,
  // and times out while one is open (the menu runs inside the tray's answer).
  HWND menu = nullptr;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       menu == nullptr && std::chrono::steady_clock::now() < until;) {
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(tray, kTrayCallback, MAKEWPARAM(200, 200),
                        MAKELPARAM(WM_CONTEXTMENU, kTrayIconId), SMTO_NORMAL, 500, &answer);
    menu = WaitForWindow([thread] { return PopupMenuOf(thread); }, std::chrono::milliseconds(500));
  }
  if (menu == nullptr) {
    std::fprintf(stderr, "wine helper: the tray's menu did not open\n");
    return 1;
  }
  for (UINT vk : keys) {
    UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
    PostMessageW(menu, WM_KEYDOWN, vk, LPARAM(1 | (scan << 16)));
    PostMessageW(menu, WM_KEYUP, vk, LPARAM(1 | (scan << 16) | (3u << 30)));
  }
  // Done once the menu has closed on the last key.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (PopupMenuOf(thread) != nullptr) {
    if (std::chrono::steady_clock::now() >= until) {
      std::fprintf(stderr, "wine helper: the tray's menu stayed open\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "trust-ca") return TrustCA(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "tray") return Tray(argc - 2, argv + 2);
  std::fprintf(stderr, "usage: norvessa-wine-helper trust-ca FILE.pem | tray KEY...\n");
  return 2;
}
