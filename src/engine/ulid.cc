#include "engine/ulid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

namespace pb::engine {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// DigitValue maps a base-32 character in either case to its value, or -1.
int DigitValue(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int i = 0; i < 32; ++i) {
    if (kAlphabet[i] == c) return i;
  }
  return -1;
}

Status FillRandom(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("getrandom", "", errno));
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

std::string EncodeUlid(const Ulid& id) {
  // The 128 bits as one big-endian number with two zero bits in front make
  // 26 digits of 5 bits; the top digit holds only the top 3 bits.
  std::string out(26, '0');
  for (int d = 0; d < 26; ++d) {
    int value = 0;
    for (int k = d * 5; k < d * 5 + 5; ++k) {
      int bit = k - 2;  // index into id, most significant bit first
      int b = bit < 0 ? 0 : (id[static_cast<std::size_t>(bit / 8)] >> (7 - bit % 8)) & 1;
      value = (value << 1) | b;
    }
    out[static_cast<std::size_t>(d)] = kAlphabet[value];
  }
  return out;
}

std::optional<Ulid> ParseTransferID(std::string_view text) {
  if (text.size() != 26) return std::nullopt;
  Ulid id{};
  for (int d = 0; d < 26; ++d) {
    int value = DigitValue(text[static_cast<std::size_t>(d)]);
    if (value < 0) return std::nullopt;
    if (d == 0 && value > 7) return std::nullopt;  // would need more than 128 bits
    for (int k = d * 5; k < d * 5 + 5; ++k) {
      int bit = k - 2;
      if (bit < 0) continue;
      if ((value >> (4 - (k - d * 5))) & 1) {
        auto& byte = id[static_cast<std::size_t>(bit / 8)];
        byte = static_cast<std::uint8_t>(byte | (1 << (7 - bit % 8)));
      }
    }
  }
  return id;
}

Result<std::string> NewTransferID() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  Ulid id{};
  for (int i = 5; i >= 0; --i) {
    id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms & 0xFF);
    ms >>= 8;
  }
  if (auto st = FillRandom(id.data() + 6, 10); !st) return Fail(st.error());
  return EncodeUlid(id);
}

}  // namespace pb::engine
