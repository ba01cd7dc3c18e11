// A fixture for download tests: an in-process reference server, a scratch
// folder, and transfers published straight into the server's store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/get.h"
#include "server/test_server.h"

namespace pb::client::testing {

namespace fs = std::filesystem;

struct SourceFile {
  std::string path;  // relative, "/" between segments
  std::int64_t size;
};

class GetFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // publish writes the files under a fresh source folder "tree" with content
  // that differs from chunk to chunk and from file to file, stores the
  // transfer on the server and gives its link.
  std::string publish(const std::vector<SourceFile>& files);
  // options for downloading link into dest, pinned to the server.
  GetOptions options(const std::string& link, const fs::path& dest, int connections = 1) const;
  // linkNow is link pointed at the server's current port (after Restart).
  std::string linkNow(const std::string& link) const;

  // expectSameTree checks that every published file arrived intact under dest.
  void expectSameTree(const fs::path& dest) const;

  server::Server& srv() { return ts_->server(); }

  std::unique_ptr<server::TestServer> ts_;
  fs::path root_;  // removed after the test
  fs::path src_;   // root_/src: the published tree lives in src_/tree
  std::vector<SourceFile> published_;
};

// content gives the bytes of a published file (a pattern of its seed).
std::vector<std::uint8_t> content(std::int64_t size, std::uint32_t seed);
std::vector<std::uint8_t> readFile(const fs::path& p);
void writeFile(const fs::path& p, const std::vector<std::uint8_t>& data);

}  // namespace pb::client::testing
