// The upload's send list: every chunk of the manifest that the server does
// not already hold, in file order and chunk order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/manifest.h"
#include "wire/messages.h"

namespace pb::client {

struct SendList {
  std::vector<wire::ChunkRef> refs;
  std::int64_t bytes = 0;  // the sum of the listed chunks' lengths
};

// BuildSendList skips chunk k of file i when have has an entry i whose bit k
// is set. A missing list, a missing entry or a bitmap too short for its file
// counts as not held; bits past a file's last chunk are ignored.
SendList BuildSendList(const engine::Manifest& m,
                       const std::optional<std::vector<wire::Bytes>>& have);

}  // namespace pb::client
