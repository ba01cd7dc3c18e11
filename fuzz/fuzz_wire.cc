// Arbitrary bytes as a stream of frames: every frame that ReadMsg gives is
// decoded into each record type. A record that decodes must survive an
// encode/decode round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wire/frame.h"
#include "wire/memory_pipe.h"
#include "wire/messages.h"

namespace {

using pb::wire::Bytes;

template <class R>
Bytes Enc(const R& r) {
  pb::cbor::Writer w;
  Encode(w, r);
  return w.Take();
}

template <class R>
void Try(const Bytes& body) {
  R rec;
  if (!Decode(body, rec)) return;
  const Bytes once = Enc(rec);
  R again;
  if (!Decode(once, again) || Enc(again) != once) std::abort();
}

void DecodeAll(const Bytes& body) {
  using namespace pb::wire;
  Try<Hello>(body);
  Try<HelloOK>(body);
  Try<Offer>(body);
  Try<OfferAccepted>(body);
  Try<BeginData>(body);
  Try<ChunkAck>(body);
  Try<ChunkNak>(body);
  Try<Receipt>(body);
  Try<VerifyReport>(body);
  Try<ErrorMsg>(body);
  Try<ChunkHeader>(body);
  Try<TransferInfo>(body);
  Try<HaveBitmaps>(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the largest read, so short reads are covered too.
  if (size == 0) return 0;
  const std::size_t max_read = data[0] == 0 ? SIZE_MAX : data[0];
  pb::wire::MemorySource src(Bytes(data + 1, data + size), max_read);
  for (int i = 0; i < 16; ++i) {
    auto msg = pb::wire::ReadMsg(src);
    if (!msg) break;
    DecodeAll(msg->body);
  }
  // The same bytes through Expect, which also decodes Error bodies.
  pb::wire::MemorySource again(Bytes(data + 1, data + size));
  pb::wire::ChunkAck ack;
  (void)pb::wire::Expect(again, ack);
  return 0;
}
