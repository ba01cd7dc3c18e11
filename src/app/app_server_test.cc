// App against the reference server (QUIC transfers and its HTTPS key check)
// with the real transfer client, the system keyring and a temporary
// configuration folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "server/test_server.h"

namespace pb::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Spliced between the two clauses of the expected refusal messages, so each comparison matches the
// exact bytes App returns.
constexpr char kDash[] = "\xE2\x80\x94";

// Gives the file's whole contents as bytes; a file that can't be opened yields an empty string, so
// a comparison against it fails instead of throwing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fixture needs the real keyring; with CI set to any non-empty value the suite runs even when
// none is reachable, so it is never skipped in CI.
bool KeyringOrCI() {
  if (SecretServiceReachable()) return true;
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

class AppServerTest : public ::testing::Test {
 protected:
  // Each test gets its own server and a fresh temporary folder, so servers.json starts absent and
  // the only saved key is one the test adds; startup hands App the fake shell before any call, so
  // every event is recorded.
  void SetUp() override {
    if (!KeyringOrCI()) {
      GTEST_SKIP() << "no Secret Service on the session bus; run under scripts/with-keyring.sh";
    }
    auto ts = server::TestServer::Start();
    ASSERT_TRUE(ts) << ts.error().message();
    server_ = std::move(*ts);
    char tmpl[] = "/tmp/pb-appsrv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    servers_ = std::make_shared<ServerStore>(root_ / "config");
    keys_ = std::shared_ptr<CredentialStore>(NewSecretServiceStore());
    app_ = NewApp(AppDeps{DefaultTransferClient(), keys_, servers_});
    app_->startup(&shell_, {});
    // A file of a little over one chunk: two chunks to send and fetch.
    source_ = root_ / "payload.bin";
    std::string data(9 * 1024 * 1024, '\0');
    // Byte i is (i*131)>>7 cut to a char, e.g. i=1 gives 1 and i=100 gives 102, so a chunk written
    // at the wrong offset shows up in the byte comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 7);
    std::ofstream(source_, std::ios::binary) << data;
  }
  // The key lives in the session's real keyring, which outlives the test, so it is removed first;
  // the guard covers a SetUp that skipped or failed before App and the server existed. App goes
  // before the server it may still be talking to.
  void TearDown() override {
    if (app_ && server_) (void)keys_->Delete(server_->Addr());
    app_.reset();
    server_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Saves the test server with its real key, through the key check.
  void AddTheServer() {
    auto s = app_->AddServer("Test", server_->Addr(), server_->Fingerprint(), server_->APIKey());
    ASSERT_TRUE(s) << s.error().message();
  }
  std::string Upload() {
    // No password; on failure the test is marked failed and the empty string comes back, which
    // callers catch with ASSERT_FALSE(link.empty()).
    auto link = app_->Send(server_->Addr(), "", {source_.string()});
    EXPECT_TRUE(link) << link.error().message();
    return link.value_or("");
  }
  // Waits until an event of that name arrives (or 10 s pass).
  bool WaitForEvent(std::string_view name) {
    // 1000 polls of 10 ms make the 10 s limit.
    for (int i = 0; i < 1000; ++i) {
      if (!shell_.EventsNamed(name).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<server::TestServer> server_;
  fs::path root_;
  fs::path source_;
  FakeShell shell_;
  std::shared_ptr<ServerStore> servers_;
  std::shared_ptr<CredentialStore> keys_;
  std::unique_ptr<App> app_;
};

TEST_F(AppServerTest, SetUpSendAndDownload) {
  // The spaces around the address show Fetch trims it before asking the server.
  auto fp = app_->Fetch(" " + server_->Addr() + " ");
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, server_->Fingerprint());
  AddTheServer();
  EXPECT_EQ(keys_->Get(server_->Addr()).value_or(""), server_->APIKey());
  EXPECT_EQ(app_->ListServers(),
            (std::vector<ServerProfile>{{"Test", server_->Addr(), server_->Fingerprint()}}));
  // The API key must reach only the keyring, never the saved profiles file.
  EXPECT_EQ(ReadFile(root_ / "config" / "servers.json").find(server_->APIKey()), std::string::npos);

  std::string link = Upload();
  ASSERT_FALSE(link.empty());
  // No pin given: the saved profile of the link's host:port supplies it.
  fs::path dest = root_ / "dest";
  auto got = app_->Download(link, "", dest.string(), 1, "  ", "");
  ASSERT_TRUE(got) << got.error().message();
  // One file, the payload's size in bytes, and the destination echoed back as given.
  EXPECT_EQ(*got,
            (DownloadResult{1, static_cast<std::int64_t>(fs::file_size(source_)), dest.string()}));
  EXPECT_EQ(ReadFile(dest / "payload.bin"), ReadFile(source_));

  for (const char* name : {"hash-progress", "send-progress", "get-progress", "xfer-stats"}) {
    EXPECT_FALSE(shell_.EventsNamed(name).empty()) << name;
  }
  // No event payload may carry the API key.
  for (const auto& e : shell_.Events()) {
    EXPECT_EQ(e.value.dump().find(server_->APIKey()), std::string::npos) << e.name;
  }

  // Several connections, clamped to 8.
  fs::path dest2 = root_ / "dest2";
  // The same link works a second time.
  auto parallel = app_->Download(link, "", dest2.string(), 12, "", "");
  ASSERT_TRUE(parallel) << parallel.error().message();
  EXPECT_EQ(ReadFile(dest2 / "payload.bin"), ReadFile(source_));
}

TEST_F(AppServerTest, KeyCheckRefusalsSaveNothing) {
  // A key the server knows but refuses, so the key check gets 403 instead of 401.
  auto forbidden = server_->server().CreateAPIKey(/*forbidden=*/true);
  ASSERT_TRUE(forbidden);
  // The pin-mismatch case pins a fingerprint of 64 zeros, so the connection is refused before the
  // key is ever judged.
  struct Case {
    const char* name;
    std::string fingerprint;
    std::string key;
    std::string want;
  } cases[] = {
      {"401", server_->Fingerprint(), "not-a-key", "the server rejected that API key"},
      {"403", server_->Fingerprint(), *forbidden,
       "unexpected response validating the key (403 Forbidden)"},
      {"pin mismatch", std::string(64, '0'), server_->APIKey(),
       std::string("couldn't reach the server: server certificate changed since you trusted "
                   "it ") +
           kDash + " remove and re-add the server"},
  };
  for (const auto& c : cases) {
    auto s = app_->AddServer("Test", server_->Addr(), c.fingerprint, c.key);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
  // After all three refusals neither the profile list nor the keyring holds anything for the
  // server.
  EXPECT_TRUE(app_->ListServers().empty());
  EXPECT_FALSE(keys_->Get(server_->Addr()));
}

TEST_F(AppServerTest, SavedServerWithoutKeyRefusesToSend) {
  // Saves the profile straight to the store, bypassing AddServer, to get a saved server with no
  // key.
  ASSERT_TRUE(servers_->saveServers(
      std::vector<ServerProfile>{{"Test", server_->Addr(), server_->Fingerprint()}}));
  (void)keys_->Delete(server_->Addr());
  auto r = app_->Send(server_->Addr(), "", {source_.string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no saved API key for \"" + server_->Addr() + "\" " + kDash +
                                     " remove and re-add the server");
  // Zero connections shows the refusal comes before any dial.
  EXPECT_EQ(server_->server().stats().connections, 0u);
}

TEST_F(AppServerTest, CancelDuringUploadEndsWithCanceled) {
  AddTheServer();
  server::Faults f;
  f.stall = 4s;  // before the upload's Receipt; a cancelled Send returns long before
  server_->server().SetFaults(f);
  auto running = std::async(std::launch::async,
                            [&] { return app_->Send(server_->Addr(), "", {source_.string()}); });
  // Waiting for send-progress makes Cancel land while the upload is under way.
  ASSERT_TRUE(WaitForEvent("send-progress"));
  auto start = std::chrono::steady_clock::now();
  app_->Cancel();
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "canceled");
  // Cancel must end the stalled upload promptly rather than letting it wait out the stall.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(AppServerTest, ReplacedDownloadEndsWithCanceledAndTheNewOneFinishes) {
  AddTheServer();
  std::string link = Upload();
  ASSERT_FALSE(link.empty());
  server::Faults f;
  f.stall = 4s;  // before the first download's first BeginData (once)
  server_->server().SetFaults(f);
  auto first = std::async(std::launch::async, [&] {
    return app_->Download(link, "", (root_ / "first").string(), 1, "", "");
  });
  // Wait until the first download is talking to the server.
  for (int i = 0; i < 500 && server_->server().stats().connections < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // A further pause so the first download is inside the stall when the second starts.
  std::this_thread::sleep_for(200ms);
  // Starting this download cancels the first, which must report canceled while this one completes.
  auto second = app_->Download(link, "", (root_ / "second").string(), 1, "", "");
  auto r1 = first.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "canceled");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(ReadFile(root_ / "second" / "payload.bin"), ReadFile(source_));
}

TEST_F(AppServerTest, DownloadPinChoice) {
  std::string link;
  {
    AddTheServer();
    link = Upload();
    ASSERT_FALSE(link.empty());
  }
  // An explicit pin wins over the profile: a wrong one fails the connection.
  auto wrong = app_->Download(link, "", (root_ / "w").string(), 1, std::string(64, 'e'), "");
  ASSERT_FALSE(wrong);
  // A wrong pin fails the connection itself, which must not be reported as a cancellation.
  EXPECT_NE(wrong.error().message(), "canceled");
  // The server's own fingerprint in upper case works.
  std::string upper = server_->Fingerprint();
  // Upper-casing the fingerprint still matches, so the pin comparison ignores case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto right = app_->Download(link, "", (root_ / "r").string(), 1, upper, "");
  EXPECT_TRUE(right) << right.error().message();
  // Without a profile and a pin, the self-signed certificate isn't trusted.
  ASSERT_TRUE(app_->RemoveServer(server_->Addr()));
  auto untrusted = app_->Download(link, "", (root_ / "u").string(), 1, "", "");
  ASSERT_FALSE(untrusted);
  // The key went with the profile.
  EXPECT_FALSE(keys_->Get(server_->Addr()));
}

}  // namespace
}  // namespace pb::app
