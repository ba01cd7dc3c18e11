// wire_bench: encode and decode rates of ChunkHeader frames (one per chunk
// on every data stream) and of a ChunkAck of 10,000 references (the largest
// control message an upload sees in practice).
#include <benchmark/benchmark.h>

#include <cstring>

#include "wire/frame.h"
#include "wire/messages.h"

namespace {

using pb::wire::Bytes;

// DiscardSink takes frames without keeping them.
class DiscardSink : public pb::ByteSink {
 public:
  // Only counts the bytes, so that the encode benchmarks can report throughput.
  pb::Status Write(std::span<const std::uint8_t> data) override {
    bytes += data.size();
    return {};
  }
  std::size_t bytes = 0;
};

// ReplaySource gives the same frame bytes over and over, without allocating.
class ReplaySource : public pb::ByteSource {
 public:
  explicit ReplaySource(Bytes frame) : frame_(std::move(frame)) {}
  // Copies at most to the end of the frame, then wraps pos_ back to 0, so a single read never
  // spans two copies. With a 10-byte frame and a 4-byte buffer, reads return 4, 4 and 2, then
  // start over.
  pb::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), frame_.size() - pos_);
    std::memcpy(buf.data(), frame_.data() + pos_, n);
    pos_ = (pos_ + n) % frame_.size();
    return n;
  }

 private:
  Bytes frame_;
  std::size_t pos_ = 0;
};

// Encodes one record as a complete frame by sending WriteMsg into a sink that keeps the bytes; any
// encoding failure aborts.
template <class R>
Bytes FrameOf(const R& rec) {
  struct Keep : pb::ByteSink {
    pb::Status Write(std::span<const std::uint8_t> d) override {
      out.insert(out.end(), d.begin(), d.end());
      return {};
    }
    Bytes out;
  } keep;
  if (!pb::wire::WriteMsg(keep, rec)) std::abort();
  return keep.out;
}

// Builds n references whose first field cycles through 0 to 96 and whose second field counts up
// from 0.
pb::wire::ChunkAck Ack(std::size_t n) {
  pb::wire::ChunkAck ack;
  ack.Refs.emplace();
  for (std::size_t i = 0; i < n; ++i) {
    ack.Refs->push_back({static_cast<std::uint32_t>(i % 97), static_cast<std::uint32_t>(i)});
  }
  return ack;
}

void BM_ChunkHeaderEncode(benchmark::State& state) {
  DiscardSink sink;
  std::uint32_t chunk = 0;
  for (auto _ : state) {
    // The counter makes each header differ from the previous one in its second field.
    auto st = pb::wire::WriteMsg(sink, pb::wire::ChunkHeader{3, chunk++, 8388608});
    benchmark::DoNotOptimize(st);
  }
  // One item per encoded frame; the byte figure comes from what the sink counted.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes));
}
BENCHMARK(BM_ChunkHeaderEncode);

void BM_ChunkHeaderDecode(benchmark::State& state) {
  const Bytes frame = FrameOf(pb::wire::ChunkHeader{3, 1000, 8388608});
  ReplaySource src(frame);
  for (auto _ : state) {
    // Each iteration reads exactly one whole frame, because the source wraps at the frame's end.
    auto msg = pb::wire::ReadMsg(src);
    pb::wire::ChunkHeader h;
    if (!msg || !pb::wire::Decode(msg->body, h)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations());
  // Bytes are iterations times the frame size, since each iteration consumes one frame.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ChunkHeaderDecode);

void BM_ChunkAckEncode10k(benchmark::State& state) {
  const auto ack = Ack(10000);
  DiscardSink sink;
  for (auto _ : state) {
    auto st = pb::wire::WriteMsg(sink, ack);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations() * 10000);  // references
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes));
}
BENCHMARK(BM_ChunkAckEncode10k);

void BM_ChunkAckDecode10k(benchmark::State& state) {
  const Bytes frame = FrameOf(Ack(10000));
  ReplaySource src(frame);
  for (auto _ : state) {
    auto msg = pb::wire::ReadMsg(src);
    pb::wire::ChunkAck ack;
    if (!msg || !pb::wire::Decode(msg->body, ack)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(ack);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ChunkAckDecode10k);

}  // namespace

// Provides main, which runs every benchmark registered above.
BENCHMARK_MAIN();
