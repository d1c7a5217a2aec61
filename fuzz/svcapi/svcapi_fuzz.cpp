// Feeds bytes from a peer through ReadFrame and the payload decoders, in chunks the input
// itself chooses, the way the client and the service read them.
#include <cstddef>
#include <cstdint>

#include "svcapi/svcapi.h"

namespace {

using namespace norvessa;

class FuzzReader : public svcapi::Reader {
 public:
  FuzzReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == size_) return size_t(0);
    // The first byte picks the chunk size, so short reads and EOF at every point are tried.
    size_t chunk = size_t(data_[pos_] % 7) + 1;
    size_t n = std::min({buf.size(), chunk, size_ - pos_});
    std::copy_n(data_ + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

template <class T>
void DecodeAs(const svcapi::Bytes& payload) {
  T rec{};
  if (svcapi::DecodePayload(payload.data, rec)) (void)svcapi::EncodePayload(rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader r(data, size);
  svcapi::Response resp;
  if (svcapi::ReadFrame(r, resp)) {
    DecodeAs<svcapi::PingResponse>(resp.Payload);
    DecodeAs<svcapi::StatusResponse>(resp.Payload);
    DecodeAs<svcapi::ConnectResponse>(resp.Payload);
    DecodeAs<svcapi::DisconnectResponse>(resp.Payload);
    DecodeAs<svcapi::ConnectRequest>(resp.Payload);
  }
  // Whatever was read must frame again within the limit or be refused, never crash.
  struct Sink : svcapi::Writer {
    Result<> Write(std::span<const uint8_t>) override { return {}; }
  } sink;
  (void)svcapi::WriteFrame(sink, resp);
  return 0;
}
