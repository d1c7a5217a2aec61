// Configuration text from a client, through the parser, the key checks and the UAPI request
// built from an accepted configuration. Must never crash, and every refusal carries a code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "wgconf/wgconf.h"
#include "wgdevice/wgdevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvessa;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = wgconf::Parse(text);
  if (!cfg) {
    if (cfg.error().as<wgconf::Refusal>() == nullptr) std::abort();
    return 0;
  }
  // The configuration's own key passes; a pre-shared key of zeros may contradict a line.
  std::string priv = encoding::Base64Encode(cfg->PrivateKey.bytes());
  auto r = wgconf::Reconcile(*cfg, priv, std::string(64, '0'));
  if (!r && r.error().as<wgconf::Refusal>() == nullptr) std::abort();
  std::string set = wgdevice::SetRequest(*cfg, "198.18.0.1:51820", 51870);
  if (!set.ends_with("\n\n")) std::abort();
  return 0;
}
