// norvessa-edge-standin.exe: Microsoft Edge as the whole-program tests under Wine need it,
// registered as Edge's program file under App Paths in the test's prefix.
//
// It connects to the test on loopback (NORVESSA_TEST_EDGE, "127.0.0.1:PORT", inherited through
// the program that starts it), sends its command line as one line, and shows a window of its
// own, which the program may bring forward. Then it follows the test's commands, one a line:
//   minimize   minimizes its window
//   close      ends with status 0, as Edge ends when its last window closes
// and reports, one a line: "minimized" and "restored" when its window is minimized and restored
// again, "closing" when it is asked to close (WM_CLOSE, as the program does at a quit from the
// tray). It also ends when the test's connection does.
//
// It ends by leaving its message loop, and its window goes with the process: under Wine on a
// display without a window manager, destroying a shown window first waits two seconds for a
// withdrawal that no manager confirms, which would count against the program's own 2 s.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr UINT kCommand = WM_APP + 1;  // wp: 1 minimize, 2 close, 3 the test went away
SOCKET test_socket = INVALID_SOCKET;
HWND window = nullptr;
bool was_minimized = false;

void Report(const char* line) {
  std::string out = std::string(line) + "\n";
  ::send(test_socket, out.data(), int(out.size()), 0);
}

std::string Utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kCommand:
      if (wp == 1) {
        ShowWindow(hwnd, SW_MINIMIZE);
      } else {
        PostQuitMessage(0);
      }
      return 0;
    case WM_SIZE:
      if (wp == SIZE_MINIMIZED) {
        if (!was_minimized) Report("minimized");
        was_minimized = true;
      } else if (wp == SIZE_RESTORED && was_minimized) {
        was_minimized = false;
        Report("restored");
      }
      return 0;
    case WM_CLOSE:
      Report("closing");
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Reads the test's commands and hands them to the window's thread.
DWORD WINAPI ReadCommands(void*) {
  std::string buf;
  char chunk[256];
  for (int n; (n = ::recv(test_socket, chunk, sizeof chunk, 0)) > 0;) {
    buf.append(chunk, size_t(n));
    for (size_t eol; (eol = buf.find('\n')) != std::string::npos; buf.erase(0, eol + 1)) {
      std::string cmd = buf.substr(0, eol);
      if (cmd == "minimize") PostMessageW(window, kCommand, 1, 0);
      if (cmd == "close") PostMessageW(window, kCommand, 2, 0);
    }
  }
  PostMessageW(window, kCommand, 3, 0);
  return 0;
}

SOCKET Connect(const char* where) {
  std::string text = where;
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return INVALID_SOCKET;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(text.substr(0, colon).c_str(), text.substr(colon + 1).c_str(), &hints, &found) !=
      0)
    return INVALID_SOCKET;
  SOCKET s = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (s != INVALID_SOCKET && ::connect(s, found->ai_addr, int(found->ai_addrlen)) != 0) {
    ::closesocket(s);
    s = INVALID_SOCKET;
  }
  freeaddrinfo(found);
  return s;
}

}  // namespace

int main() {
  const char* where = std::getenv("NORVESSA_TEST_EDGE");
  WSADATA wsa;
  if (where == nullptr || WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    std::fprintf(stderr, "edge stand-in: NORVESSA_TEST_EDGE is not set\n");
    return 2;
  }
  test_socket = Connect(where);
  if (test_socket == INVALID_SOCKET) {
    std::fprintf(stderr, "edge stand-in: cannot reach the test at %s\n", where);
    return 2;
  }
  Report(Utf8(GetCommandLineW()).c_str());

  WNDCLASSW wc{};
  wc.lpfnWndProc = &WindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"NorvessaEdgeStandIn";
  RegisterClassW(&wc);
  window = CreateWindowExW(0, wc.lpszClassName, L"Edge stand-in", WS_OVERLAPPEDWINDOW, 40, 40, 420,
                           640, nullptr, nullptr, wc.hInstance, nullptr);
  if (window == nullptr) {
    std::fprintf(stderr, "edge stand-in: no window (error %lu)\n", GetLastError());
    return 2;
  }
  ShowWindow(window, SW_SHOWNORMAL);
  CloseHandle(CreateThread(nullptr, 0, &ReadCommands, nullptr, 0, nullptr));
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  ::closesocket(test_socket);
  return 0;
}
