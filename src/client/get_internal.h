// Pieces the single-connection and the parallel download share, and the
// seams tests use. Not part of the client's public interface.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "client/disk_space.h"
#include "client/get.h"
#include "client/sidecar.h"
#include "common/error.h"
#include "engine/manifest.h"
#include "quic/quic.h"
#include "wire/messages.h"

namespace pb::client {

// GetHooks lets tests replace what they cannot arrange for real.
struct GetHooks {
  FreeBytesFn free_bytes = freeBytes;
};

Result<GetResult> getWithHooks(std::stop_token st, GetOptions opts, const GetHooks& hooks);
Result<GetResult> getParallel(std::stop_token st, GetOptions opts, const GetHooks& hooks);

// prepareDest forms dest_dir joined with the manifest path and creates its
// missing folders (0755). It refuses symbolic links found below dest_dir,
// folders or the file itself, so a link planted in the destination cannot
// send a write elsewhere.
Result<std::string> prepareDest(const std::string& dest_dir, const std::string& manifest_path);

// ByteProgress is the received-bytes counter shared by every data-stream worker.
class ByteProgress {
 public:
  ByteProgress(const GetOptions& opts, std::int64_t total) : opts_(opts), total_(total) {}
  void Add(std::int64_t n) {
    std::int64_t got;
    {
      std::lock_guard lock(mu_);
      got = received_ += n;
    }
    if (opts_.Progress) opts_.Progress(got, total_);
  }
  void Report() {
    std::int64_t got;
    {
      std::lock_guard lock(mu_);
      got = received_;
    }
    if (opts_.Progress) opts_.Progress(got, total_);
  }

 private:
  const GetOptions& opts_;
  const std::int64_t total_;
  std::mutex mu_;
  std::int64_t received_ = 0;
};

// missingRefs lists the chunks whose bit is clear, files in manifest order.
std::vector<wire::ChunkRef> missingRefs(const std::vector<getFile>& files);

// verifyFiles closes every assembler and verifies every file, several at a
// time, giving the report's per-file results in file order; ok turns false
// when one fails. A failed close (the first in file order) is returned unchanged.
Result<std::vector<engine::FileResult>> verifyFiles(std::vector<getFile>& files, bool& ok);

// closeAssemblers closes what is still open, ignoring errors.
void closeAssemblers(std::vector<getFile>& files);

}  // namespace pb::client
