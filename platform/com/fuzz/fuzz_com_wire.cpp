// Feeds arbitrary bytes to the frame decoder as a server's reader does: frame after frame until an
// error or the end; every decoded frame is encoded again and must decode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/com/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovl::com::wire;
  std::size_t off = 0;
  while (off < size) {
    Message m;
    DecodeOutcome o = decodeFrame(data + off, size - off, m);
    if (o.status != DecodeStatus::Ok) break;
    if (o.consumed < kHeaderSize || o.consumed > size - off) std::abort();
    std::vector<std::uint8_t> again = encodeFrame(m);
    Message m2;
    DecodeOutcome o2 = decodeFrame(again.data(), again.size(), m2);
    if (o2.status != DecodeStatus::Ok || o2.consumed != again.size()) std::abort();
    if (encodeFrame(m2) != again) std::abort();
    off += o.consumed;
  }
  return 0;
}
