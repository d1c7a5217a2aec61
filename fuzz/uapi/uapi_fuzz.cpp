// Answers of a wireguard-go UAPI socket, as the service reads them for status and set.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wgdevice/wgdevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvessa;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)wgdevice::ParseGetAnswer(text);
  (void)wgdevice::ParseSetAnswer(text);
  return 0;
}
