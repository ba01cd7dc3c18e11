// Per-file download state and its resume file ("<dest>.pbcpart"): the file's
// chunk bitmap bytes and nothing else, so a later single-connection download
// of the same link into the same folder picks up where this one stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "engine/assembler.h"
#include "engine/bitmap.h"
#include "engine/manifest.h"

namespace pb::client {

inline constexpr char kSidecarSuffix[] = ".pbcpart";
// A file's sidecar is rewritten once per this many newly recorded chunks.
inline constexpr int kSidecarFlushEvery = 64;

// getFile is one manifest file during a download. entry, dest and assembler
// are fixed once the session has prepared the file; bitmap and dirty are
// guarded by mu, which is also held while the sidecar is written.
struct getFile {
  const engine::FileEntry* entry = nullptr;
  std::string dest;
  // Shared by every connection of a parallel download; reset once closed.
  std::shared_ptr<engine::Assembler> assembler;
  engine::Bitmap bitmap;
  std::mutex mu;
  int dirty = 0;
  bool noPersist = false;

  std::string sidecar() const { return dest + kSidecarSuffix; }
  // flushSidecar writes bitmap to the sidecar and clears dirty; mu held.
  // A failed write is dropped: the next run only fetches more again.
  void flushSidecar();
  // record sets a chunk's bit and applies the recording rule; mu held.
  void record(std::size_t chunk);
};

// loadResumeState fills f.bitmap from the sidecar when it has exactly the
// bitmap's length and the destination has exactly the manifest size; else the
// bitmap stays clear. Call before the file is opened for writing, which
// changes its length.
void loadResumeState(getFile& f);

// persistAll writes every file's sidecar, complete or not, whatever noPersist says.
void persistAll(std::span<getFile> files);

// removeSidecar deletes the sidecar; a missing one is fine.
void removeSidecar(const getFile& f);

// completedBytes is the number of bytes the set bits of bitmap stand for.
std::int64_t completedBytes(const engine::FileEntry& entry, const engine::Bitmap& bitmap);

// distrustBadChunks re-hashes every chunk the bitmap counts as present, clears
// the bits of those that do not match (all of them when the file cannot be
// read) and rewrites the sidecar. For a file that failed verification, so the
// next run fetches its bad chunks again instead of trusting them forever.
void distrustBadChunks(getFile& f);

}  // namespace pb::client
