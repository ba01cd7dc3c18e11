/*
 * Encodes and decodes each wire record as one CBOR map keyed by small integers, with one function
 * pair per record type. Writers put the field count in the map head, using Count when fields that
 * are empty or zero are left out. Readers first reset the record with Zero, then fill fields by
 * key through the Get overloads and skip unknown keys. Lists go out as arrays, or as CBOR null
 * when the optional is unset, and GetList maps null back to an unset optional.
 */
#include "wire/messages.h"

namespace pb::wire {

namespace {

using cbor::Reader;
using cbor::Writer;

// ---- writing ----

// Counts the fields that a record writes, for the map head.
constexpr std::uint64_t Count(std::initializer_list<bool> written) {
  // Example: a Hello with only an API key gives Count({true, true, false, false, false}) = 2.
  std::uint64_t n = 0;
  for (bool w : written) n += w ? 1 : 0;
  return n;
}

void WriteBitmaps(Writer& w, const std::optional<std::vector<Bytes>>& list) {
  // An unset list is written as null, which differs from an empty array; decoding keeps that
  // difference.
  if (!list) return w.Null();
  w.ArrayHeader(list->size());
  for (const auto& b : *list) w.ByteString(b);
}

void WriteRefs(Writer& w, const std::optional<std::vector<ChunkRef>>& list) {
  // Each ref is a 2-entry map {1: File, 2: Chunk}, the same keys the reader below expects.
  if (!list) return w.Null();
  w.ArrayHeader(list->size());
  for (const auto& ref : *list) {
    w.MapHeader(2);
    w.Uint(1);
    w.Uint(ref.File);
    w.Uint(2);
    w.Uint(ref.Chunk);
  }
}

void WriteFileResults(Writer& w, const std::optional<std::vector<engine::FileResult>>& list) {
  if (!list) return w.Null();
  w.ArrayHeader(list->size());
  for (const auto& f : *list) {
    // Key 3 appears only for a nonempty error, so a result without error text is a 2-entry map.
    w.MapHeader(Count({true, true, !f.Error.empty()}));
    w.Uint(1);
    w.Uint(f.Index);
    w.Uint(2);
    w.Bool(f.OK);
    if (!f.Error.empty()) {
      w.Uint(3);
      w.Text(f.Error);
    }
  }
}

// Fields marked left-out-when-empty.
void OptText(Writer& w, std::uint64_t key, const std::string& v) {
  // Leaving a field out reads back the same, since decoding starts from a zeroed record.
  if (v.empty()) return;
  w.Uint(key);
  w.Text(v);
}

void OptUint(Writer& w, std::uint64_t key, std::uint64_t v) {
  if (v == 0) return;
  w.Uint(key);
  w.Uint(v);
}

// ---- reading ----

Status Get(Reader& r, std::uint32_t& out) {
  auto v = r.Uint32();
  if (!v) return Fail(std::move(v.error()));
  out = *v;
  return {};
}

Status Get(Reader& r, std::int64_t& out) {
  auto v = r.Int();
  if (!v) return Fail(std::move(v.error()));
  out = *v;
  return {};
}

Status Get(Reader& r, bool& out) {
  auto v = r.Bool();
  if (!v) return Fail(std::move(v.error()));
  out = *v;
  return {};
}

Status Get(Reader& r, std::string& out) {
  auto v = r.Text();
  if (!v) return Fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

Status Get(Reader& r, Bytes& out) {
  auto v = r.ByteString();
  if (!v) return Fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// GetList reads an array (null: absent) whose elements read_one decodes.
template <class T, class F>
Status GetList(Reader& r, std::optional<std::vector<T>>& out, F read_one) {
  std::vector<T> list;
  // Array reports whether the item was null; when an element fails, its error returns and out is
  // left untouched.
  auto absent = r.Array([&](std::size_t) -> Status {
    // item{} is value-initialized, so keys missing from an element leave its fields zero.
    T item{};
    if (auto st = read_one(item); !st) return st;
    list.push_back(std::move(item));
    return {};
  });
  if (!absent) return Fail(std::move(absent.error()));
  // Null gives an unset list; an empty array gives an empty one.
  if (*absent) {
    out.reset();
  } else {
    out = std::move(list);
  }
  return {};
}

Status Get(Reader& r, std::optional<std::vector<Bytes>>& out) {
  return GetList(r, out, [&](Bytes& b) { return Get(r, b); });
}

Status Get(Reader& r, std::optional<std::vector<ChunkRef>>& out) {
  return GetList(r, out, [&](ChunkRef& ref) {
    return r.Map([&](std::uint64_t key) -> Status {
      switch (key) {
        case 1:
          return Get(r, ref.File);
        case 2:
          return Get(r, ref.Chunk);
        default:
          return r.Skip();
      }
    });
  });
}

Status Get(Reader& r, std::optional<std::vector<engine::FileResult>>& out) {
  return GetList(r, out, [&](engine::FileResult& f) {
    return r.Map([&](std::uint64_t key) -> Status {
      switch (key) {
        case 1:
          return Get(r, f.Index);
        case 2:
          return Get(r, f.OK);
        case 3:
          return Get(r, f.Error);
        default:
          return r.Skip();
      }
    });
  });
}

// A missing key leaves its field zero, not at the default a sender starts from.
template <class R>
void Zero(R& rec) {
  rec = R{};
}
void Zero(Hello& rec) {
  rec = Hello{};
  // Whatever Version Hello{} starts with is replaced by 0, so a Hello lacking key 1 decodes to
  // Version 0.
  rec.Version = 0;
}

// DecodeRecord clears rec and reads the body's one map into it.
template <class R, class F>
Status DecodeRecord(std::span<const std::uint8_t> body, R& rec, F field) {
  // Resetting first means a record decoded twice keeps nothing from the first body.
  Zero(rec);
  // DecodeOne takes exactly one item, so empty input and bytes after the map are errors.
  return cbor::DecodeOne(
      body, [&](Reader& r) { return r.Map([&](std::uint64_t key) { return field(r, key); }); });
}

}  // namespace

// ---- Hello (1) ----

void Encode(cbor::Writer& w, const Hello& r) {
  // Version is always written, even when 0; each text field is written only when nonempty.
  w.MapHeader(Count({true, !r.APIKey.empty(), !r.LinkToken.empty(), !r.Password.empty(),
                     !r.RecipientTicket.empty()}));
  w.Uint(1);
  w.Uint(r.Version);
  OptText(w, 2, r.APIKey);
  OptText(w, 3, r.LinkToken);
  OptText(w, 4, r.Password);
  OptText(w, 5, r.RecipientTicket);
}

Status Decode(std::span<const std::uint8_t> body, Hello& rec) {
  return DecodeRecord(body, rec, [&](Reader& r, std::uint64_t key) -> Status {
    switch (key) {
      case 1:
        return Get(r, rec.Version);
      case 2:
        return Get(r, rec.APIKey);
      case 3:
        return Get(r, rec.LinkToken);
      case 4:
        return Get(r, rec.Password);
      case 5:
        return Get(r, rec.RecipientTicket);
      default:
        // Every decoder here skips unknown keys rather than failing on them.
        return r.Skip();
    }
  });
}

// ---- HelloOK (2) ----

void Encode(cbor::Writer& w, const HelloOK& r) {
  w.MapHeader(1);
  w.Uint(1);
  w.Uint(r.ServerVersion);
}

Status Decode(std::span<const std::uint8_t> body, HelloOK& rec) {
  return DecodeRecord(body, rec, [&](Reader& r, std::uint64_t key) -> Status {
    return key == 1 ? Get(r, rec.ServerVersion) : r.Skip();
  });
}

// ---- Offer (3) ----

void Encode(cbor::Writer& w, const Offer& r) {
  // Manifest is always key 1; an Offer with a title and no expiry or password writes a 2-entry
  // map.
  w.MapHeader(Count({true, !r.Title.empty(), r.ExpiryHours != 0, !r.Password.empty()}));
  w.Uint(1);
  w.ByteString(r.Manifest);
  OptText(w, 2, r.Title);
  OptUint(w, 3, r.ExpiryHours);
  OptText(w, 4, r.Password);
}

Status Decode(std::span<const std::uint8_t> body, Offer& rec) {
  return DecodeRecord(body, rec, [&](Reader& r, std::uint64_t key) -> Status {
    switch (key) {
      case 1:
        // The manifest stays raw bytes here; RunUpload decodes it separately.
        return Get(r, rec.Manifest);
      case 2:
        return Get(r, rec.Title);
      case 3:
        return Get(r, rec.ExpiryHours);
      case 4:
        return Get(r, rec.Password);
      default:
        return r.Skip();
    }
  });
}

// ---- OfferAccepted (4) ----

void Encode(cbor::Writer& w, const OfferAccepted& r) {
  // Both keys always go out, and an unset HaveBitmaps becomes null at key 2.
  w.MapHeader(2);
  w.Uint(1);
  w.Text(r.TransferID);
  w.Uint(2);
  WriteBitmaps(w, r.HaveBitmaps);
}

Status Decode(std::span<const std::uint8_t> body, OfferAccepted& rec) {
  return DecodeRecord(body, rec, [&](Reader& r, std::uint64_t key) -> Status {
    switch (key) {
      case 1:
        return Get(r, rec.TransferID);
      case 2:
        return Get(r, rec.HaveBitmaps);
      default:
        return r.Skip();
    }
  });
}

// ---- BeginData (5) ----

void Encode(cbor::Writer& w, const BeginData& r) {
  // BeginData{8} encodes as the one-entry map {1: 8}.
  w.MapHeader(1);
  w.Uint(1);
  w.Uint(r.Streams);
}

Status Decode(std::span<const std::uint8_t> body, BeginData& rec) {
  return DecodeRecord(body, rec, [&](Reader& r, std::uint64_t key) -> Status {
    return key == 1 ? Get(r, rec.Streams) : r.Skip();
  });
}

// ---- ChunkAck (6) ----

void Encode(cbor::Writer& w, const ChunkAck& r) {
  w.MapHeader(1);
  w.Uint(1);
  WriteRefs(w, r.Refs);
}

Status Decode(std::span<const std::uint8_t> body, ChunkAck& rec) {
  return DecodeRecord(body, rec, [&](Reader& r, std::uint64_t key) -> Status {
    return key == 1 ? Get(r, rec.Refs) : r.Skip();
  });
}

// ---- ChunkNak (7) ----

void Encode(cbor::Writer& w, const ChunkNak& r) {
  // Refs is written even when unset, as null; Reason only when nonempty.
  w.MapHeader(Count({true, !r.Reason.empty()}));
  w.Uint(1);
  WriteRefs(w, r.Refs);
  OptText(w, 2, r.Reason);
}

Status Decode(std::span<const std::uint8_t> body, ChunkNak& rec) {
  return DecodeRecord(body, rec, [&](Reader& r, std::uint64_t key) -> Status {
    switch (key) {
      case 1:
        return Get(r, rec.Refs);
      case 2:
        return Get(r, rec.Reason);
      default:
        return r.Skip();
    }
  });
}

// ---- Receipt (8) ----

void Encode(cbor::Writer& w, const Receipt& r) {
  // Keys 1 to 5 are always written and Link only when nonempty; VerifiedAt goes through Int, so it
  // is signed.
  w.MapHeader(Count({true, true, true, true, true, !r.Link.empty()}));
  w.Uint(1);
  w.Text(r.TransferID);
  w.Uint(2);
  w.ByteString(r.ManifestHash);
  w.Uint(3);
  w.Bool(r.OK);
  w.Uint(4);
  WriteFileResults(w, r.Files);
  w.Uint(5);
  w.Int(r.VerifiedAt);
  OptText(w, 6, r.Link);
}

Status Decode(std::span<const std::uint8_t> body, Receipt& rec) {
  return DecodeRecord(body, rec, [&](Reader& r, std::uint64_t key) -> Status {
    switch (key) {
      case 1:
        return Get(r, rec.TransferID);
      case 2:
        return Get(r, rec.ManifestHash);
      case 3:
        return Get(r, rec.OK);
      case 4:
        return Get(r, rec.Files);
      case 5:
        return Get(r, rec.VerifiedAt);
      case 6:
        return Get(r, rec.Link);
      default:
        return r.Skip();
    }
  });
}

// ---- VerifyReport (9) ----

void Encode(cbor::Writer& w, const VerifyReport& r) {
  // Partial is written only when true, and an absent key 4 decodes as false.
  w.MapHeader(Count({true, true, true, r.Partial}));
  w.Uint(1);
  w.Text(r.TransferID);
  w.Uint(2);
  w.Bool(r.OK);
  w.Uint(3);
  WriteFileResults(w, r.Files);
  if (r.Partial) {
    w.Uint(4);
    w.Bool(true);
  }
}

Status Decode(std::span<const std::uint8_t> body, VerifyReport& rec) {
  return DecodeRecord(body, rec, [&](Reader& r, std::uint64_t key) -> Status {
    switch (key) {
      case 1:
        return Get(r, rec.TransferID);
      case 2:
        return Get(r, rec.OK);
      case 3:
        return Get(r, rec.Files);
      case 4:
        return Get(r, rec.Partial);
      default:
        return r.Skip();
    }
  });
}

// ---- Error (10) ----

void Encode(cbor::Writer& w, const ErrorMsg& r) {
  // Code and Message are written even when empty.
  w.MapHeader(2);
  w.Uint(1);
  w.Text(r.Code);
  w.Uint(2);
  w.Text(r.Message);
}

Status Decode(std::span<const std::uint8_t> body, ErrorMsg& rec) {
  return DecodeRecord(body, rec, [&](Reader& r, std::uint64_t key) -> Status {
    switch (key) {
      case 1:
        return Get(r, rec.Code);
      case 2:
        return Get(r, rec.Message);
      default:
        return r.Skip();
    }
  });
}

// ---- ChunkHeader (11) ----

void Encode(cbor::Writer& w, const ChunkHeader& r) {
  // All three fields are written even when zero; ChunkHeader{0, 3, 8388608} needs the wider
  // integer head for its length.
  w.MapHeader(3);
  w.Uint(1);
  w.Uint(r.File);
  w.Uint(2);
  w.Uint(r.Chunk);
  w.Uint(3);
  w.Uint(r.Length);
}

Status Decode(std::span<const std::uint8_t> body, ChunkHeader& rec) {
  return DecodeRecord(body, rec, [&](Reader& r, std::uint64_t key) -> Status {
    switch (key) {
      case 1:
        return Get(r, rec.File);
      case 2:
        return Get(r, rec.Chunk);
      case 3:
        return Get(r, rec.Length);
      default:
        return r.Skip();
    }
  });
}

// ---- TransferInfo (12) ----

void Encode(cbor::Writer& w, const TransferInfo& r) {
  // Title is the only field left out when empty.
  w.MapHeader(Count({true, !r.Title.empty(), true}));
  w.Uint(1);
  w.Text(r.TransferID);
  OptText(w, 2, r.Title);
  w.Uint(3);
  w.ByteString(r.Manifest);
}

Status Decode(std::span<const std::uint8_t> body, TransferInfo& rec) {
  return DecodeRecord(body, rec, [&](Reader& r, std::uint64_t key) -> Status {
    switch (key) {
      case 1:
        return Get(r, rec.TransferID);
      case 2:
        return Get(r, rec.Title);
      case 3:
        return Get(r, rec.Manifest);
      default:
        return r.Skip();
    }
  });
}

// ---- HaveBitmaps (13) ----

void Encode(cbor::Writer& w, const HaveBitmaps& r) {
  w.MapHeader(1);
  w.Uint(1);
  WriteBitmaps(w, r.Bitmaps);
}

Status Decode(std::span<const std::uint8_t> body, HaveBitmaps& rec) {
  return DecodeRecord(body, rec, [&](Reader& r, std::uint64_t key) -> Status {
    return key == 1 ? Get(r, rec.Bitmaps) : r.Skip();
  });
}

}  // namespace pb::wire
