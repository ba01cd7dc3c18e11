// Arbitrary bytes through the CBOR reader: skipping must agree with the typed
// reads on where an item ends, and nothing may read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>

#include "cbor/cbor.h"

namespace {

using pb::Status;
using pb::cbor::Reader;

// Walk reads an item through the typed calls, guessing the type by trying
// each; it gives up (returns false) on anything it can't take.
bool Walk(Reader& r, int budget);

bool WalkValue(Reader& r, int budget) {
  if (budget <= 0) return false;
  if (r.IsNull()) return true;
  {
    Reader probe = r;
    if (probe.Uint()) return r.Uint().has_value();
  }
  {
    Reader probe = r;
    if (probe.Int()) return r.Int().has_value();
  }
  {
    Reader probe = r;
    if (probe.Bool()) return r.Bool().has_value();
  }
  {
    Reader probe = r;
    if (probe.Text()) return r.Text().has_value();
  }
  {
    Reader probe = r;
    if (probe.ByteString()) return r.ByteString().has_value();
  }
  return Walk(r, budget - 1);
}

bool Walk(Reader& r, int budget) {
  {
    Reader probe = r;
    auto st = probe.Map([&](std::uint64_t) -> Status {
      if (!WalkValue(probe, budget)) return pb::Fail("stop");
      return {};
    });
    if (st) {
      r = probe;
      return true;
    }
  }
  {
    Reader probe = r;
    auto st = probe.Array([&](std::size_t) -> Status {
      if (!WalkValue(probe, budget)) return pb::Fail("stop");
      return {};
    });
    if (st) {
      r = probe;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  Reader skip(in);
  const bool skipped = skip.Skip().has_value();
  Reader raw(in);
  auto item = raw.RawItem();
  if (item.has_value() != skipped) std::abort();
  if (item) {
    // The raw item on its own is exactly one item.
    Reader one(*item);
    if (!one.Skip() || !one.Finish()) std::abort();
  }
  Reader typed(in);
  (void)Walk(typed, 8);
  (void)pb::cbor::DecodeOne(in, [](Reader& r) { return r.Skip(); });
  return 0;
}
