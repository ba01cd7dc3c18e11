// Downloads against the in-process reference server and its fault injection.
#include "client/get.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "client/get_internal.h"
#include "client/get_test_util.h"
#include "engine/manifest.h"

namespace pb::client {
namespace {

using namespace pb::client::testing;
using engine::kChunkSize;
using server::Faults;

// Uses GetFixture unchanged: a running test server and a scratch root_ for each test.
class GetTest : public GetFixture {};

// Three files in two folders: 3 chunks, 1 chunk and an empty file.
const std::vector<SourceFile> kSmallTree = {
    {"big.bin", 2 * kChunkSize + 1000}, {"sub/small.txt", 5000}, {"sub/deeper/empty", 0}};
// 2 * kChunkSize + 1000, plus 5000, plus 0.
constexpr std::int64_t kSmallTreeBytes = 2 * kChunkSize + 6000;
// big.bin takes two full chunks and a third of 1000 bytes, small.txt takes one, and the empty file
// takes none.
constexpr std::int64_t kSmallTreeChunks = 4;

// Collects every Progress and Stats callback of one download, appending under mu. attach captures
// this, so the Recorder must outlive the Get call it is attached to.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  std::vector<TransferStats> stats;
  void attach(GetOptions& o) {
    o.Progress = [this](std::int64_t got, std::int64_t total) {
      std::lock_guard lock(mu);
      progress.emplace_back(got, total);
    };
    o.Stats = [this](const TransferStats& s) {
      std::lock_guard lock(mu);
      stats.push_back(s);
    };
  }
};

TEST_F(GetTest, DownloadsVerifiesAndReports) {
  const std::string link = publish(kSmallTree);
  auto o = options(link, root_ / "dest" / "new");
  Recorder rec;
  rec.attach(o);
  auto r = Get({}, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Title, "a title");
  EXPECT_EQ(r->TransferID.size(), 26u);
  EXPECT_EQ(r->Files, 3);
  EXPECT_EQ(r->Bytes, kSmallTreeBytes);
  EXPECT_TRUE(r->Verified);
  expectSameTree(root_ / "dest" / "new");
  // Folders created for the tree get mode 0755.
  EXPECT_EQ(fs::status(root_ / "dest" / "new" / "tree" / "sub").permissions() & fs::perms::all,
            fs::perms(0755));

  ASSERT_FALSE(rec.progress.empty());
  EXPECT_EQ(rec.progress.front(), std::make_pair(std::int64_t{0}, kSmallTreeBytes));
  EXPECT_EQ(rec.progress.size(), 1u + 4u);  // once before data, then per chunk
  std::int64_t max_got = 0;
  for (auto& p : rec.progress) max_got = std::max(max_got, p.first);
  EXPECT_EQ(max_got, kSmallTreeBytes);

  const auto stats = srv().stats();
  ASSERT_EQ(stats.round_streams.size(), 1u);
  // The stream count the server used in its only round; the second and third snapshots must carry
  // it.
  const int streams = static_cast<int>(stats.round_streams[0]);
  // Four snapshots: before any round, once the round's stream count is known, after all four
  // chunks, and at verification, where the stream field is back to 0.
  const std::vector<TransferStats> want = {
      {"downloading", 0, 0, 0, kSmallTreeChunks, 0},
      {"downloading", streams, 1, 0, kSmallTreeChunks, 0},
      {"downloading", streams, 1, kSmallTreeChunks, kSmallTreeChunks, 0},
      {"verifying", 0, 1, kSmallTreeChunks, kSmallTreeChunks, 0},
  };
  EXPECT_EQ(rec.stats, want);
  EXPECT_EQ(stats.final_reports, 1u);
  // Each chunk was sent exactly once.
  EXPECT_EQ(stats.chunks_sent, static_cast<std::uint64_t>(kSmallTreeChunks));
}

TEST_F(GetTest, CorruptedChunkIsNotWrittenAndAskedForAgain) {
  const std::string link = publish(kSmallTree);
  Faults f;
  // Chunk 1 of file 0 (big.bin) arrives damaged.
  f.corrupt_chunk = wire::ChunkRef{0, 1};
  srv().SetFaults(f);
  auto o = options(link, root_ / "dest");
  Recorder rec;
  rec.attach(o);
  auto r = Get({}, o);
  ASSERT_TRUE(r) << r.error().message();
  expectSameTree(root_ / "dest");
  // The damaged copy is dropped, so a second round is needed to fetch it again.
  EXPECT_EQ(srv().stats().rounds, 2u);
  ASSERT_FALSE(rec.stats.empty());
  EXPECT_EQ(rec.stats.back().Phase, "verifying");
  EXPECT_EQ(rec.stats.back().ReRequested, 1);
  EXPECT_EQ(rec.stats.back().Round, 2);
  // Progress never counted the bad copy.
  for (auto& p : rec.progress) EXPECT_LE(p.first, kSmallTreeBytes);
}

TEST_F(GetTest, RoundsRepeatUntilNothingIsMissing) {
  struct Case {
    const char* name;
    Faults faults;
    std::uint64_t min_rounds;
  };
  Faults early, zero;
  // The server ends a data stream before chunk 2 of big.bin, leaving that chunk missing after the
  // first round.
  early.end_stream_before = wire::ChunkRef{0, 2};
  // A round with no data streams delivers nothing, so the client has to begin another.
  zero.streams_per_round = 0;
  const Case cases[] = {{"stream ended early", early, 2}, {"zero streams", zero, 2}};
  for (const auto& c : cases) {
    // Each case republishes, downloads into its own folder and counts rounds from its own starting
    // point.
    const std::string link = publish(kSmallTree);
    srv().SetFaults(c.faults);
    const auto before = srv().stats().rounds;
    const fs::path dest = root_ / "dest" / c.name;
    auto r = Get({}, options(link, dest));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    expectSameTree(dest);
    EXPECT_GE(srv().stats().rounds - before, c.min_rounds) << c.name;
  }
}

// The client must end its own direction of every data stream, or the server
// runs out of streams after 64 of them.
TEST_F(GetTest, MoreThanSixtyFourDataStreamsOverSeveralRounds) {
  std::vector<SourceFile> files;
  // One hundred one-chunk files, of sizes 10 through 109.
  for (int i = 0; i < 100; ++i) files.push_back({"f" + std::to_string(i), 10 + i});
  const std::string link = publish(files);
  Faults f;
  // One chunk per stream and 40 streams per round need at least 100 streams over at least 3
  // rounds: 40, 40, then 20.
  f.max_chunks_per_stream = 1;
  f.streams_per_round = 40;
  srv().SetFaults(f);
  auto r = Get({}, options(link, root_ / "dest"));
  ASSERT_TRUE(r) << r.error().message();
  expectSameTree(root_ / "dest");
  EXPECT_GE(srv().stats().data_streams_opened, 100u);
  EXPECT_GE(srv().stats().rounds, 3u);
}

// Counts the set bits in a sidecar's bytes, that is, the chunks it marks present; a missing file
// reads as empty and counts 0.
int presentBits(const fs::path& sidecar) {
  int n = 0;
  for (auto b : readFile(sidecar)) n += __builtin_popcount(b);
  return n;
}

TEST_F(GetTest, ResumesAfterTheServerStoppedMidDownload) {
  // Four chunks in all: a has one and b has three.
  const std::vector<SourceFile> files = {{"a", 100}, {"b", 2 * kChunkSize + 7}};
  const std::string link = publish(files);
  Faults f;
  f.streams_per_round = 1;  // one stream: nothing else arrives while its reader waits
  srv().SetFaults(f);
  const fs::path dest = root_ / "dest";
  auto o = options(link, dest);
  // The server goes away right after the first chunk is on disk.
  o.Progress = [&](std::int64_t got, std::int64_t) {
    // The first report that counts data stops the server.
    if (got > 0) srv().Stop();
  };
  auto first = Get({}, o);
  ASSERT_FALSE(first);
  // Every file's sidecar was written when the rounds gave up.
  const int present =
      presentBits(dest / "tree" / "a.pbcpart") + presentBits(dest / "tree" / "b.pbcpart");
  // Exactly one chunk, the one whose report stopped the server, is marked present.
  EXPECT_EQ(present, 1);

  ASSERT_TRUE(ts_->Restart());
  // The restarted server may listen on another port, so the link is rebuilt for it.
  auto again = Get({}, options(linkNow(link), dest));
  ASSERT_TRUE(again) << again.error().message();
  expectSameTree(dest);
  // Only the chunks not already marked present are sent again, as counted by the restarted server.
  EXPECT_EQ(srv().stats().chunks_sent, static_cast<std::uint64_t>(4 - present));
}

TEST_F(GetTest, SidecarsDecideWhatIsFetchedAgain) {
  const std::string link = publish({{"x", kChunkSize + 10}});  // 2 chunks, 1-byte bitmap
  // good matches the published x, which publish fills with seed 1.
  const auto good = content(kChunkSize + 10, 1);
  struct Case {
    const char* name;
    bool file;
    std::vector<std::uint8_t> sidecar;
    std::uint64_t want_sent;
  };
  // Bit 0 is chunk 0 and bit 1 is chunk 1: 0x03 trusts both and 0x01 trusts only chunk 0. An empty
  // or over-long sidecar, or one without its file, trusts nothing, so both chunks come again.
  const Case cases[] = {
      {"complete", true, {0x03}, 0},   {"half", true, {0x01}, 1},      {"short", true, {}, 2},
      {"long", true, {0x03, 0x00}, 2}, {"orphaned", false, {0x03}, 2},
  };
  for (const auto& c : cases) {
    const fs::path dest = root_ / c.name;
    if (c.file) writeFile(dest / "tree" / "x", good);
    writeFile(dest / "tree" / "x.pbcpart", c.sidecar);
    const auto before = srv().stats();
    auto o = options(link, dest);
    Recorder rec;
    rec.attach(o);
    auto r = Get({}, o);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    expectSameTree(dest);
    const auto after = srv().stats();
    EXPECT_EQ(after.chunks_sent - before.chunks_sent, c.want_sent) << c.name;
    if (c.want_sent == 0) {
      EXPECT_EQ(after.rounds, before.rounds) << c.name;  // no BeginData awaited
      // With nothing missing, progress is reported once, already at the full size.
      EXPECT_EQ(
          rec.progress,
          (std::vector<std::pair<std::int64_t, std::int64_t>>{{kChunkSize + 10, kChunkSize + 10}}));
    }
  }
}

// A sidecar that lies about chunks makes verification fail once; the next run
// must fetch those chunks instead of trusting them forever.
TEST_F(GetTest, FailedVerificationStopsTrustingBadChunks) {
  const std::string link = publish({{"x", kChunkSize + 10}, {"y", 20}, {"z", 30}});
  const fs::path dest = root_ / "dest";
  auto wrong = content(kChunkSize + 10, 1);
  wrong[5] ^= 0xFF;  // chunk 0 is bad, chunk 1 good
  writeFile(dest / "tree" / "x", wrong);
  // The sidecar claims both chunks, including the altered chunk 0.
  writeFile(dest / "tree" / "x.pbcpart", {0x03});

  auto first = Get({}, options(link, dest));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "verification failed after download");
  EXPECT_EQ(srv().stats().final_reports, 1u);  // the receipt was still awaited
  // After the failed check, only chunk 1's bit (0x02) is kept, so chunk 0 is no longer trusted.
  EXPECT_EQ(readFile(dest / "tree" / "x.pbcpart"), std::vector<std::uint8_t>{0x02});
  EXPECT_FALSE(fs::exists(dest / "tree" / "y.pbcpart"));
  EXPECT_FALSE(fs::exists(dest / "tree" / "z.pbcpart"));

  const auto before = srv().stats().chunks_sent;
  auto second = Get({}, options(link, dest));
  ASSERT_TRUE(second) << second.error().message();
  expectSameTree(dest);
  EXPECT_EQ(srv().stats().chunks_sent - before, 3u);  // x's chunk 0, y and z
}

TEST_F(GetTest, ParallelDownloadSplitsTheChunks) {
  const std::string link = publish(kSmallTree);  // 4 chunks
  // Each connection count downloads into its own folder; 8 connections exceed the 4 chunks.
  for (int n : {2, 4, 8}) {
    const auto before = srv().stats();
    const fs::path dest = root_ / ("dest" + std::to_string(n));
    auto o = options(link, dest, n);
    Recorder rec;
    rec.attach(o);
    auto r = Get({}, o);
    ASSERT_TRUE(r) << n << ": " << r.error().message();
    EXPECT_EQ(r->Bytes, kSmallTreeBytes);
    expectSameTree(dest);
    const auto after = srv().stats();
    // However the chunks are split, each is sent once.
    EXPECT_EQ(after.chunks_sent - before.chunks_sent, 4u) << n;
    // Every connection but one gives a partial report, and one final report follows; for n = 4
    // that is 3 partial and 1 final.
    EXPECT_EQ(after.partial_reports - before.partial_reports, static_cast<std::uint64_t>(n - 1));
    EXPECT_EQ(after.final_reports - before.final_reports, 1u);
    // Only two snapshots, each with n in the second field.
    const std::vector<TransferStats> want = {{"downloading", n, 0, 0, kSmallTreeChunks, 0},
                                             {"verifying", n, 0, 0, kSmallTreeChunks, 0}};
    EXPECT_EQ(rec.stats, want) << n;
    std::int64_t max_got = 0;
    for (auto& p : rec.progress) max_got = std::max(max_got, p.first);
    EXPECT_EQ(max_got, kSmallTreeBytes);
  }
}

TEST_F(GetTest, ParallelReRequestsABadChunkAndIgnoresSidecars) {
  const std::string link = publish(kSmallTree);
  const fs::path dest = root_ / "dest";
  // A complete sidecar beside a file of the right size is not trusted here.
  writeFile(dest / "tree" / "sub" / "small.txt", std::vector<std::uint8_t>(5000));
  writeFile(dest / "tree" / "sub" / "small.txt.pbcpart", {0x01});
  Faults f;
  f.corrupt_chunk = wire::ChunkRef{0, 1};  // running number 1: connection index 1
  srv().SetFaults(f);
  // Three connections; the damaged chunk is fetched again, so the server sends 4 chunks plus 1.
  auto r = Get({}, options(link, dest, 3));
  ASSERT_TRUE(r) << r.error().message();
  // small.txt is the second published file (seed 2), and it replaces the planted zeros.
  EXPECT_EQ(readFile(dest / "tree" / "sub" / "small.txt"), content(5000, 2));
  // The planted sidecar is left byte for byte as it was.
  EXPECT_EQ(readFile(dest / "tree" / "sub" / "small.txt.pbcpart"), std::vector<std::uint8_t>{1});
  EXPECT_EQ(srv().stats().chunks_sent, 5u);
}

TEST_F(GetTest, CancelEndsWithCanceled) {
  const std::string link = publish(kSmallTree);
  for (int n : {1, 3}) {
    Faults f;
    // The server stalls for 3 s, so only the cancellation can end the download in time.
    f.stall = std::chrono::milliseconds(3000);
    srv().SetFaults(f);
    std::stop_source stop;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = Get(stop.get_token(), options(link, root_ / ("dest" + std::to_string(n)), n));
    canceller.join();
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), "canceled") << n;
    // Cancelling 300 ms in must end the download well before the 3 s stall would.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << n;
  }
}

TEST_F(GetTest, CancelFromProgressMidData) {
  const std::string link = publish(kSmallTree);
  std::stop_source stop;
  auto o = options(link, root_ / "dest");
  // Requests a stop from within the first progress report that counts data.
  o.Progress = [&](std::int64_t got, std::int64_t) {
    if (got > 0) stop.request_stop();
  };
  auto r = Get(stop.get_token(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "canceled");
}

TEST_F(GetTest, RefusesADestinationWithoutRoomBeforeCreatingAnything) {
  const std::string link = publish(kSmallTree);
  const fs::path dest = root_ / "not" / "yet";
  GetHooks hooks;
  std::string asked;
  // Reports 64 MiB free and records which path it was asked about.
  hooks.free_bytes = [&](const std::string& p) -> Result<std::int64_t> {
    asked = p;
    return std::int64_t{67108864};
  };
  for (int n : {1, 2}) {
    auto r = getWithHooks({}, options(link, dest, n), hooks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "not enough space: needs 16.0 MiB, only 64.0 MiB free at " + dest.string());
    // dest does not exist yet, so space is asked of root_, the part of its path that exists, and
    // nothing below root_ is created.
    EXPECT_EQ(asked, root_.string());
    EXPECT_FALSE(fs::exists(root_ / "not"));
  }
}

TEST_F(GetTest, RefusesARealSmallVolume) {
  const std::string link = publish(kSmallTree);
  const fs::path mnt = root_ / "small";
  fs::create_directories(mnt);
  // Mounting needs privilege; without it the test is skipped.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  auto r = Get({}, options(link, mnt / "dest"));
  // Checked before unmounting, and the unmount itself happens before any assertion can end the
  // test early.
  const bool empty = fs::is_empty(mnt);
  ::umount(mnt.c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "not enough space: needs 16.0 MiB, only 1.0 MiB free at " + (mnt / "dest").string());
  EXPECT_TRUE(empty);
}

TEST_F(GetTest, EmptyDestDirMeansTheCurrentFolder) {
  const std::string link = publish({{"one.txt", 12}, {"empty", 0}});
  // The working folder is restored before any assertion can end the test.
  const fs::path cwd = fs::current_path();
  fs::create_directories(root_ / "here");
  fs::current_path(root_ / "here");
  auto o = options(link, "");
  auto r = Get({}, o);
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().message();
  expectSameTree(root_ / "here");
}

TEST_F(GetTest, ServerErrorsEndTheDownload) {
  const std::string link = publish({{"one.txt", 12}});
  struct Case {
    wire::MsgType type;
    const char* want;
  };
  // The server answers one message type with an error, and each later stage prefixes that error
  // with its own name.
  const Case cases[] = {
      {wire::MsgType::kTransferInfo, "remote error injected: injected fault"},
      {wire::MsgType::kBeginData, "begin data: remote error injected: injected fault"},
      {wire::MsgType::kReceipt, "receipt: remote error injected: injected fault"},
  };
  for (const auto& c : cases) {
    Faults f;
    f.error_instead_of = c.type;
    srv().SetFaults(f);
    auto r = Get({}, options(link, root_ / "dest"));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(GetTest, RefusesSymbolicLinksPlantedInTheDestination) {
  const std::string link = publish({{"sub/one.txt", 12}});
  const fs::path outside = root_ / "outside";
  // A file outside the destination that must stay untouched.
  writeFile(outside / "one.txt", {'k', 'e', 'e', 'p'});
  const fs::path dest = root_ / "dest";
  fs::create_directories(dest / "tree");
  // tree/sub is a link to outside, which is where sub/one.txt would otherwise be written.
  fs::create_directory_symlink(outside, dest / "tree" / "sub");
  for (int n : {1, 2}) {
    auto r = Get({}, options(link, dest, n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "refusing to follow symbolic link " + Quote((dest / "tree" / "sub").string()));
  }
  EXPECT_EQ(readFile(outside / "one.txt"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST_F(GetTest, WrongPinIsRefused) {
  const std::string link = publish({{"one.txt", 12}});
  auto o = options(link, root_ / "dest");
  // Sixty-four hex digits: well-formed, but not the server's fingerprint, so dialing fails.
  o.PinSHA256 = std::string(64, '0');
  auto r = Get({}, o);
  ASSERT_FALSE(r);
  // rfind from position 0 tests that the message starts with the dial prefix.
  EXPECT_EQ(r.error().message().rfind("dial " + ts_->Addr() + ": ", 0), 0u) << r.error().message();
  // Not 64 hex digits, so the pin check refuses it with its own message and no dial prefix.
  o.PinSHA256 = "xyz";
  r = Get({}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pin must be 64 hex chars (sha256 of the server cert)");
}

}  // namespace
}  // namespace pb::client
