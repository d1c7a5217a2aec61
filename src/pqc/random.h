// The system's cryptographically secure random source (OpenSSL's DRBG, seeded by the kernel).
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"

namespace norvessa::pqc {

// Fills `out`; on failure `out` is zeroed and the error names OpenSSL's reason.
Result<void> RandomBytes(std::span<uint8_t> out);

}  // namespace norvessa::pqc
