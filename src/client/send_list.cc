/*
 * Builds the send list in one pass over files and chunks, first reserving room for every chunk of
 * the manifest.
 */
#include "client/send_list.h"

#include "engine/bitmap.h"

namespace pb::client {

SendList BuildSendList(const engine::Manifest& m,
                       const std::optional<std::vector<wire::Bytes>>& have) {
  SendList out;
  std::size_t total = 0;
  for (const auto& f : m.Files) total += engine::NumChunks(f.Size);
  out.refs.reserve(total);

  for (std::size_t i = 0; i < m.Files.size(); ++i) {
    const auto& file = m.Files[i];
    engine::Bitmap held;
    // With no entry for file i, the default Bitmap stays in place and the file's chunks count as
    // not held.
    if (have && i < have->size()) held = engine::Bitmap((*have)[i]);
    std::size_t n = engine::NumChunks(file.Size);
    for (std::size_t k = 0; k < n; ++k) {
      if (held.Get(k)) continue;
      out.refs.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(k)});
      out.bytes += engine::ChunkLen(file.Size, k);
    }
  }
  return out;
}

}  // namespace pb::client
