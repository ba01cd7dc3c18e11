/*
 * Provides helpers for download tests: content makes reproducible bytes from a seed, and readFile
 * and writeFile move whole files. GetFixture runs a test server in a scratch folder of its own for
 * each test. publish fills src_/tree with content seeded 1, 2, 3 and so on in list order, and
 * publishes a manifest built from that tree. expectSameTree regenerates the same bytes in the same
 * order, so both must walk the files identically. options pins each download to the running
 * server's fingerprint.
 */
#include "client/get_test_util.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "client/link.h"
#include "engine/build_manifest.h"

namespace pb::client::testing {

std::vector<std::uint8_t> content(std::int64_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> b(static_cast<std::size_t>(size));
  // Different seeds start from different states. Each group of four output bytes is the state
  // after one xorshift step (shifts 13, 17 and 5), low byte first.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < b.size(); i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The last group is cut short when size is not a multiple of 4.
    for (std::size_t k = 0; k < 4 && i + k < b.size(); ++k) {
      b[i + k] = static_cast<std::uint8_t>(x >> (8 * k));
    }
  }
  return b;
}

std::vector<std::uint8_t> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, const std::vector<std::uint8_t>& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void GetFixture::SetUp() {
  // A process-wide counter gives each test in the process its own root.
  static std::atomic<int> n{0};
  root_ = fs::temp_directory_path() /
          ("pb-get-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(root_);
  fs::create_directories(root_);
  src_ = root_ / "src";
  auto ts = server::TestServer::Start();
  ASSERT_TRUE(ts) << ts.error().message();
  ts_ = std::move(*ts);
}

void GetFixture::TearDown() {
  // The server is stopped before its scratch folder is removed.
  ts_.reset();
  fs::remove_all(root_);
}

std::string GetFixture::publish(const std::vector<SourceFile>& files) {
  fs::remove_all(src_);
  published_ = files;
  std::uint32_t seed = 1;
  for (const auto& f : files) writeFile(src_ / "tree" / f.path, content(f.size, seed++));
  auto built = engine::BuildManifest({(src_ / "tree").string()});
  EXPECT_TRUE(built) << built.error().message();
  // On failure, the EXPECT records the error and an empty link is returned.
  if (!built) return {};
  server::PublishOptions po;
  po.title = "a title";
  auto link = srv().Publish(built->manifest, built->paths, po);
  EXPECT_TRUE(link) << link.error().message();
  return link ? *link : std::string();
}

GetOptions GetFixture::options(const std::string& link, const fs::path& dest,
                               int connections) const {
  GetOptions o;
  o.Link = link;
  o.DestDir = dest.string();
  o.PinSHA256 = ts_->Fingerprint();
  o.Connections = connections;
  return o;
}

std::string GetFixture::linkNow(const std::string& link) const {
  auto parsed = ParseLink(link);
  return parsed ? ts_->server().LinkFor(parsed->Token) : std::string();
}

void GetFixture::expectSameTree(const fs::path& dest) const {
  std::uint32_t seed = 1;
  for (const auto& f : published_) {
    const fs::path p = dest / "tree" / f.path;
    // Seeds must follow published_ in the order publish assigned them, and no sidecar may remain
    // beside any file.
    EXPECT_TRUE(readFile(p) == content(f.size, seed)) << p;
    EXPECT_FALSE(fs::exists(p.string() + ".pbcpart")) << p;
    ++seed;
  }
}

}  // namespace pb::client::testing
