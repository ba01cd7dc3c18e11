/*
 * Exercises App against FakeClient, an in-memory credential store, a ServerStore in a temporary
 * folder and FakeShell, with HOME pointed at that folder so the default download folder is known.
 * FakeClient records every option App fills and fires each progress callback once with fixed
 * values, so tests check both what App hands the client and which events reach the shell. Its hold
 * gate keeps a transfer running until ReleaseOne or its stop token, which lets the tests drive
 * cancellation, replacement of a running transfer and window close from another thread. The
 * fixture leaves startup to each test, so behaviour before it can be checked.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace pb::app {
namespace {
namespace fs = std::filesystem;

// Spliced between the two clauses of the expected refusal messages so they match byte for byte.
constexpr char kDash[] = "\xE2\x80\x94";
// A 64-character fingerprint used for saved profiles and as the fake's fingerprint answer.
const std::string kFP = std::string(64, 'c');

// FakeClient stands in for the transfer client: it records the options App
// fills, and a transfer can be held until it is released or its token fires.
class FakeClient {
 public:
  // Each operation captures this, so the FakeClient must outlive the App built from it; the
  // fixture declares fake_ before app_, so app_ is destroyed first.
  TransferClient Make() {
    TransferClient c;
    c.send = [this](std::stop_token st, const std::vector<std::string>& paths,
                    client::SendOptions opts) -> Result<wire::Receipt> {
      {
        // Recorded under the lock because transfers run on std::async threads while the test reads
        // the lists.
        std::lock_guard lock(mu_);
        sends_.push_back(opts);
        send_paths_.push_back(paths);
      }
      // Each callback fires once with fixed values before the hold, so a transfer that is later
      // cancelled has still emitted its events.
      if (opts.HashProgress) opts.HashProgress(10);
      if (opts.SendProgress) opts.SendProgress(5, 20);
      if (opts.Stats) opts.Stats({"sending", 8, 0, 1, 3, 0});
      // A stopped token yields a closed-connection error; the tests expect App to turn that into
      // canceled, since its own token was stopped.
      if (!Hold(st)) return Fail("read control stream: connection closed", ErrorKind::kClosed);
      std::lock_guard lock(mu_);
      return send_result_;
    };
    c.get = [this](std::stop_token st, client::GetOptions opts) -> Result<client::GetResult> {
      {
        std::lock_guard lock(mu_);
        gets_.push_back(opts);
      }
      if (opts.Progress) opts.Progress(7, 9);
      if (opts.Stats) opts.Stats({"downloading", 2, 1, 4, 6, 1});
      if (!Hold(st)) return Fail("stream reset by peer");
      std::lock_guard lock(mu_);
      return get_result_;
    };
    c.parse_link = [](std::string_view link) -> Result<client::ParsedLink> {
      // https://host[:port]/t/token, port 8443 when absent.
      constexpr std::string_view kPrefix = "https://";
      if (!link.starts_with(kPrefix)) return Fail("share link must start with https://");
      auto rest = link.substr(kPrefix.size());
      auto slash = rest.find("/t/");
      if (slash == std::string_view::npos) return Fail("not a share link");
      std::string host(rest.substr(0, slash));
      if (host.find(':') == std::string::npos) host += ":8443";
      // slash + 3 skips the /t/ separator.
      return client::ParsedLink{host, std::string(rest.substr(slash + 3))};
    };
    c.server_fingerprint = [this](std::stop_token, std::string_view addr) -> Result<std::string> {
      std::lock_guard lock(mu_);
      fingerprint_addrs_.emplace_back(addr);
      return fingerprint_result_;
    };
    c.validate_key = [this](std::string_view addr, std::string_view fp,
                            std::string_view key) -> Status {
      std::lock_guard lock(mu_);
      // Joined with | so one string comparison checks all three arguments App passed.
      validated_.push_back(std::string(addr) + "|" + std::string(fp) + "|" + std::string(key));
      return validate_result_;
    };
    return c;
  }

  // Hold keeps the transfer running until Release or its token; false when
  // the token ended it.
  bool Hold(std::stop_token st) {
    // running_ counts held transfers for WaitRunning; each change notifies because waiters on both
    // sides share cv_.
    std::unique_lock lock(mu_);
    ++running_;
    cv_.notify_all();
    // The stop_token overload wakes when the token fires and then returns the predicate's value,
    // false while still held; with hold_ off the predicate is true at once.
    bool released = cv_.wait(lock, st, [&] { return !hold_ || releases_ > 0; });
    // Each ReleaseOne frees exactly one held transfer; with hold_ off no release is consumed.
    if (released && hold_) --releases_;
    --running_;
    cv_.notify_all();
    return released;
  }
  void SetHold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
  }
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++releases_;
    cv_.notify_all();
  }
  // WaitRunning gives false when n transfers aren't held within 10 s.
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    // Waits for exactly n, not at least n.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return running_ == n; });
  }

  std::mutex mu_;
  // condition_variable_any, since only it has the wait overload that takes a stop_token.
  std::condition_variable_any cv_;
  bool hold_ = false;
  int releases_ = 0;
  int running_ = 0;
  std::vector<client::SendOptions> sends_;
  std::vector<std::vector<std::string>> send_paths_;
  std::vector<client::GetOptions> gets_;
  std::vector<std::string> fingerprint_addrs_;
  std::vector<std::string> validated_;
  Result<wire::Receipt> send_result_ = [] {
    wire::Receipt r;
    r.Link = "https://h:1/t/abc";
    return r;
  }();
  // Its 3 and 12345 are the file and byte counts the download tests expect in DownloadResult.
  Result<client::GetResult> get_result_ = client::GetResult{"id", "title", 3, 12345, true};
  Result<std::string> fingerprint_result_ = kFP;
  // Default-constructed: the key check passes.
  Status validate_result_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AppTest : public ::testing::Test {
 protected:
  // HOME points at the temp folder so DefaultDownloadDir is root_/Downloads; the old value is kept
  // to restore. startup is left to each test, so some can check behaviour before it.
  void SetUp() override {
    char tmpl[] = "/tmp/pb-app-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* home = std::getenv("HOME");
    if (home != nullptr) old_home_ = home;
    ::setenv("HOME", root_.c_str(), 1);
    servers_ = std::make_shared<ServerStore>(root_ / "config");
    keys_ = std::make_shared<MemoryCredentialStore>();
    app_ = NewApp(AppDeps{fake_.Make(), keys_, servers_});
  }
  // App is destroyed before HOME is restored and the folder removed.
  void TearDown() override {
    app_.reset();
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    fs::remove_all(root_);
  }
  void Start(std::vector<std::string> args = {}) { app_->startup(&shell_, args); }
  void Save(std::vector<ServerProfile> list) { ASSERT_TRUE(servers_->saveServers(list)); }
  fs::path ServersFile() const { return root_ / "config" / "servers.json"; }

  fs::path root_;
  std::optional<std::string> old_home_;
  FakeClient fake_;
  FakeShell shell_;
  std::shared_ptr<ServerStore> servers_;
  std::shared_ptr<MemoryCredentialStore> keys_;
  std::unique_ptr<App> app_;
};

// Cases follow App's check order: the trimmed server is checked first, then the file list, then
// the profile by exact, case-sensitive address, then the key, where an empty key counts as none;
// the quote in the address appears escaped in the message.
TEST_F(AppTest, SendRefusalsInStepOrderStartNoTransfer) {
  Save({{"Home", "h:1", kFP}, {"Quoted", "a\"b", kFP}});
  ASSERT_TRUE(keys_->Set("a\"b", ""));
  const std::vector<std::string> files{"/tmp/x"};
  struct Case {
    const char* name;
    std::string server;
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {"only spaces, no files", "   ", {}, "choose a server first"},
      {"unsaved and no files", "nope:1", {}, "no files selected"},
      {"unsaved", " nope:1 ", files,
       std::string("\"nope:1\" isn't set up ") + kDash + " add it first"},
      {"case matters", "H:1", files,
       std::string("\"H:1\" isn't set up ") + kDash + " add it first"},
      {"no key", "h:1", files,
       std::string("no saved API key for \"h:1\" ") + kDash + " remove and re-add the server"},
      {"empty key, quotes escaped", "a\"b", files,
       std::string("no saved API key for \"a\\\"b\" ") + kDash + " remove and re-add the server"},
  };
  for (const auto& c : cases) {
    auto r = app_->Send(c.server, "", c.files);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // A failing keyring is reported the same way as a missing key.
  keys_->FailWith("keyring locked");
  auto r = app_->Send("h:1", "", files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            std::string("no saved API key for \"h:1\" ") + kDash + " remove and re-add the server");
  // No refusal reached the transfer client.
  EXPECT_TRUE(fake_.sends_.empty());
}

TEST_F(AppTest, SendFillsOptionsAndReturnsTheLink) {
  Start();
  Save({{"Home", "h:1", kFP}});
  ASSERT_TRUE(keys_->Set("h:1", "secret-key"));
  // The server is trimmed but the password is passed as given; the pin comes from the profile and
  // the other options stay at zero.
  auto r = app_->Send("  h:1\t", " pass word ", {"/b", "/a"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "https://h:1/t/abc");
  ASSERT_EQ(fake_.sends_.size(), 1u);
  const auto& o = fake_.sends_[0];
  EXPECT_EQ(o.Server, "h:1");
  EXPECT_EQ(o.APIKey, "secret-key");
  EXPECT_EQ(o.Password, " pass word ");
  EXPECT_EQ(o.PinSHA256, kFP);
  EXPECT_EQ(o.UploadLink, "");
  EXPECT_EQ(o.Title, "");
  EXPECT_EQ(o.ExpiryHours, 0u);
  EXPECT_EQ(o.Streams, 0);
  // File paths keep the page's order.
  EXPECT_EQ(fake_.send_paths_[0], (std::vector<std::string>{"/b", "/a"}));

  // One event per callback, in the page's form; the key appears in none.
  auto events = shell_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "hash-progress");
  EXPECT_EQ(events[0].value, 10);
  EXPECT_EQ(events[1].name, "send-progress");
  EXPECT_EQ(events[1].value, (nlohmann::json{{"sent", 5}, {"total", 20}}));
  EXPECT_EQ(events[2].name, "xfer-stats");
  EXPECT_EQ(events[2].value, (nlohmann::json{{"phase", "sending"},
                                             {"streams", 8},
                                             {"round", 0},
                                             {"chunksDone", 1},
                                             {"chunksTotal", 3},
                                             {"reRequested", 0}}));
  for (const auto& e : events) EXPECT_EQ(e.value.dump().find("secret-key"), std::string::npos);
}

TEST_F(AppTest, SendPassesClientErrorsAndEmptyLinksThrough) {
  Save({{"Home", "h:1", kFP}});
  ASSERT_TRUE(keys_->Set("h:1", "k"));
  // An empty link from the server is still a success.
  fake_.send_result_ = wire::Receipt{};
  auto empty = app_->Send("h:1", "", {"/a"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // A client error comes back with its message unchanged.
  fake_.send_result_ = Fail("server refused the offer: quota");
  auto failed = app_->Send("h:1", "", {"/a"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "server refused the offer: quota");
}

TEST_F(AppTest, DownloadRefusals) {
  // An empty link is refused before the parser runs.
  auto empty = app_->Download("", "", "/d", 1, "", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "paste a share link first");
  auto spaces = app_->Download(" ", "", "/d", 1, "", "");  // not trimmed: goes to the parser
  ASSERT_FALSE(spaces);
  EXPECT_EQ(spaces.error().message(), "share link must start with https://");
  EXPECT_TRUE(fake_.gets_.empty());
}

// Non-positive asks use 4, 1 to 8 pass unchanged, and anything above 8 uses 8, including the int64
// extremes; no profile exists here and the download still runs.
TEST_F(AppTest, DownloadClampsConnections) {
  struct Case {
    std::int64_t asked;
    int used;
  } cases[] = {{0, 4}, {-3, 4}, {1, 1},         {5, 5},        {8, 8},
               {9, 8}, {12, 8}, {INT64_MAX, 8}, {INT64_MIN, 4}};
  for (const auto& c : cases) {
    ASSERT_TRUE(app_->Download("https://h:1/t/x", "", "/d", c.asked, "", ""));
    EXPECT_EQ(fake_.gets_.back().Connections, c.used) << c.asked;
  }
}

// The pin is the trimmed explicit one if non-empty, else the profile of the parsed host:port, else
// empty; password, ticket and folder pass untrimmed.
TEST_F(AppTest, DownloadFillsOptionsAndChoosesThePin) {
  Start();
  Save({{"One", "h:1", "fp-one"}, {"Default port", "d.example:8443", "fp-default"}});
  struct Case {
    const char* name;
    std::string link;
    std::string pin;
    std::string want_pin;
  } cases[] = {
      {"explicit pin trimmed", "https://h:1/t/x", "  fp-given ", "fp-given"},
      {"pin of spaces: profile's", "https://h:1/t/x", "   ", "fp-one"},
      {"no port: profile at 8443", "https://d.example/t/x", "", "fp-default"},
      {"no profile: empty", "https://other:2/t/x", "", ""},
  };
  for (const auto& c : cases) {
    auto r = app_->Download(c.link, " pw ", "rel dir ", 3, c.pin, " ticket ");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    const auto& o = fake_.gets_.back();
    EXPECT_EQ(o.PinSHA256, c.want_pin) << c.name;
    EXPECT_EQ(o.Link, c.link);
    EXPECT_EQ(o.Password, " pw ");
    EXPECT_EQ(o.RecipientTicket, " ticket ");
    EXPECT_EQ(o.DestDir, "rel dir ");
    EXPECT_EQ(*r, (DownloadResult{3, 12345, "rel dir "}));
  }
  auto events = shell_.EventsNamed("get-progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].value, (nlohmann::json{{"got", 7}, {"total", 9}}));
  // An empty folder falls back to DefaultDownloadDir and 0 connections to the default; the result
  // arrives in the page's JSON form.
  auto json = app_->Call("Download", {"https://h:1/t/x", "", "", 0, "", ""});
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, (nlohmann::json{
                       {"files", 3}, {"bytes", 12345}, {"dir", (root_ / "Downloads").string()}}));
  // The client's failure passes through unchanged.
  fake_.get_result_ = Fail("not enough space: need 5 GB");
  auto full = app_->Download("https://h:1/t/x", "", "/d", 1, "", "");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "not enough space: need 5 GB");
}

// Cancel with nothing running changes nothing; with a transfer held, it stops the token and the
// result carries kCanceled.
TEST_F(AppTest, CancelEndsTheRunningTransferWithCanceled) {
  Start();
  app_->Cancel();  // nothing runs: no effect
  fake_.SetHold(true);
  auto running = std::async(std::launch::async,
                            [&] { return app_->Download("https://h:1/t/x", "", "/d", 1, "", ""); });
  ASSERT_TRUE(fake_.WaitRunning(1));
  app_->Cancel();
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "canceled");
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));

  // The next transfer starts with a fresh token.
  fake_.SetHold(false);
  // Succeeds, so the stopped token was not reused.
  EXPECT_TRUE(app_->Download("https://h:1/t/x", "", "/d", 1, "", ""));
}

// beginTransfer for the second cancels the first; the first's endTransfer must see the id mismatch
// and leave the second's token alone.
TEST_F(AppTest, ReplacedTransferIsCanceledAndLeavesTheNewerOneRunning) {
  Start();
  Save({{"Home", "h:1", kFP}});
  ASSERT_TRUE(keys_->Set("h:1", "k"));
  fake_.SetHold(true);
  auto first = std::async(std::launch::async, [&] { return app_->Send("h:1", "", {"/a"}); });
  ASSERT_TRUE(fake_.WaitRunning(1));
  auto second = std::async(std::launch::async,
                           [&] { return app_->Download("https://h:1/t/x", "", "/d", 1, "", ""); });
  auto r1 = first.get();  // cancelled by the second transfer's start
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "canceled");

  // The first transfer's end must not have cancelled the second.
  ASSERT_TRUE(fake_.WaitRunning(1)) << "the newer transfer was cancelled too";
  fake_.ReleaseOne();
  auto r2 = second.get();
  ASSERT_TRUE(r2) << r2.error().message();
}

// Requests refused by their own checks never reach beginTransfer, so the held download is not
// cancelled.
TEST_F(AppTest, RefusedRequestLeavesTheRunningTransferAlone) {
  Start();
  fake_.SetHold(true);
  auto running = std::async(std::launch::async,
                            [&] { return app_->Download("https://h:1/t/x", "", "/d", 1, "", ""); });
  ASSERT_TRUE(fake_.WaitRunning(1));
  EXPECT_FALSE(app_->Send("h:1", "", {"/a"}));                   // not set up
  EXPECT_FALSE(app_->Download("", "", "/d", 1, "", ""));         // no link
  EXPECT_FALSE(app_->Download("ftp://x", "", "/d", 1, "", ""));  // doesn't parse
  fake_.ReleaseOne();
  auto r = running.get();
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(AppTest, ClosingTheWindowCancelsTheTransfer) {
  Start();
  fake_.SetHold(true);
  auto running = std::async(std::launch::async,
                            [&] { return app_->Download("https://h:1/t/x", "", "/d", 1, "", ""); });
  ASSERT_TRUE(fake_.WaitRunning(1));
  // Quitting the shell stops the running transfer, as closing the window would.
  shell_.Quit();
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "canceled");
}

// beginTransfer cancels whatever token is current; endTransfer runs and clears the cancel function
// only when its id is still the current one.
TEST_F(AppTest, TransferControlTokens) {
  auto a = app_->beginTransfer();
  auto b = app_->beginTransfer();
  EXPECT_TRUE(a.token.stop_requested());
  EXPECT_FALSE(b.token.stop_requested());
  app_->endTransfer(a.id);  // the replaced one ends: b stays
  EXPECT_FALSE(b.token.stop_requested());
  app_->Cancel();
  EXPECT_TRUE(b.token.stop_requested());
  app_->endTransfer(b.id);
  auto c = app_->beginTransfer();
  EXPECT_FALSE(c.token.stop_requested());
  app_->endTransfer(c.id);
  EXPECT_TRUE(c.token.stop_requested());  // its function ran and was cleared
}

// Four threads of 100 calls must give exactly 400 events, none lost or merged.
TEST_F(AppTest, EmittersFromManyThreadsEachBecomeOneEvent) {
  Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) app_->emitStats({"sending", t, i, 0, 0, 0});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shell_.EventsNamed("xfer-stats").size(), 400u);
}

// Before startup there is no shell, so emitters drop events; HandleURL still keeps the link
// pending, as the deep-link test shows.
TEST_F(AppTest, NothingIsEmittedBeforeStartup) {
  app_->emitStats({"sending", 1, 1, 1, 1, 1});
  app_->HandleURL("parcelbeacon://open?u=https://h:1/t/x");
  EXPECT_TRUE(shell_.Events().empty());
}

TEST_F(AppTest, AddServerChecksSavesAndStores) {
  // Every field is trimmed; one of spaces fails before anything happens.
  auto missing = app_->AddServer("   ", "h:1", kFP, "k");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "name, server, fingerprint and API key are all required");
  EXPECT_FALSE(fs::exists(ServersFile()));
  EXPECT_EQ(keys_->Size(), 0u);
  EXPECT_TRUE(fake_.validated_.empty());

  // The key check's failure comes back unchanged; nothing is saved.
  fake_.validate_result_ = Fail("the server rejected that API key");
  auto rejected = app_->AddServer("Home", "h:1", kFP, "bad");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "the server rejected that API key");
  EXPECT_FALSE(fs::exists(ServersFile()));
  EXPECT_EQ(keys_->Size(), 0u);

  fake_.validate_result_ = {};
  // Every field arrives at the key check trimmed.
  ASSERT_TRUE(app_->AddServer(" First ", " a:1 ", " " + kFP + " ", " key-a "));
  EXPECT_EQ(fake_.validated_.back(), "a:1|" + kFP + "|key-a");
  ASSERT_TRUE(app_->AddServer("Second", "b:2", kFP, "key-b"));
  // Same address again: name and fingerprint change in place, key replaced.
  ASSERT_TRUE(app_->AddServer("First renamed", "a:1", std::string(64, 'd'), "key-a2"));
  // Updating in place keeps the profile's position in the list.
  EXPECT_EQ(app_->ListServers(),
            (std::vector<ServerProfile>{{"First renamed", "a:1", std::string(64, 'd')},
                                        {"Second", "b:2", kFP}}));
  EXPECT_EQ(keys_->Get("a:1").value_or(""), "key-a2");
  // Keys stay out of servers.json.
  EXPECT_EQ(ReadFile(ServersFile()).find("key-"), std::string::npos);

  keys_->FailWith("keyring locked");
  // The profile is written before the key is stored, so a keyring failure leaves the server saved
  // and says so.
  auto unstored = app_->AddServer("Third", "c:3", kFP, "key-c");
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error().message(),
            "server saved, but the key couldn't be stored in the system keychain: keyring locked");
  EXPECT_TRUE(servers_->findServer("c:3"));
}

TEST_F(AppTest, AddServerWriteFailureKeepsTheKeyOut) {
  // The configuration folder's place is taken by a file.
  std::ofstream(root_ / "config") << "x";
  // The keyring stays untouched when the profile can't be written, so the key is stored only after
  // a successful save.
  auto r = app_->AddServer("Home", "h:1", kFP, "k");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("config"), std::string::npos) << r.error().message();
  EXPECT_EQ(keys_->Size(), 0u);
}

TEST_F(AppTest, RemoveServerDropsEveryExactMatchAndTheKey) {
  // No file at all: succeeds and writes null.
  ASSERT_TRUE(app_->RemoveServer("h:1"));
  EXPECT_EQ(ReadFile(ServersFile()), "null");

  // Two profiles share h:1, so removal is shown to take every exact match.
  Save({{"one", "h:1", "f1"}, {"other", "o:2", "f2"}, {"two", "h:1", "f3"}});
  ASSERT_TRUE(keys_->Set("h:1", "k"));
  ASSERT_TRUE(app_->RemoveServer(" h:1"));  // not trimmed: nothing matches
  EXPECT_EQ(app_->ListServers().size(), 3u);
  ASSERT_TRUE(app_->RemoveServer("h:1"));
  EXPECT_EQ(app_->ListServers(), (std::vector<ServerProfile>{{"other", "o:2", "f2"}}));
  EXPECT_FALSE(keys_->Get("h:1"));
  ASSERT_TRUE(app_->RemoveServer("h:1"));  // again: same list, missing key ignored
  EXPECT_EQ(app_->ListServers().size(), 1u);
  ASSERT_TRUE(app_->RemoveServer("o:2"));
  // Removing the last profile writes an empty array, unlike the missing-file case.
  EXPECT_EQ(ReadFile(ServersFile()), "[]");
  keys_->FailWith("keyring locked");
  EXPECT_TRUE(app_->RemoveServer("o:2"));  // the store's refusal isn't reported
}

TEST_F(AppTest, FetchTrimsAndPassesTheClientAnswer) {
  // Only spaces and tabs count as empty.
  auto empty = app_->Fetch(" \t ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "enter the server (host:port) first");
  auto fp = app_->Fetch("  h:1 ");
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, kFP);
  // The client got the trimmed address.
  EXPECT_EQ(fake_.fingerprint_addrs_, (std::vector<std::string>{"h:1"}));
  fake_.fingerprint_result_ = Fail("dial h:1: timeout: no recent network activity");
  auto failed = app_->Fetch("h:1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "dial h:1: timeout: no recent network activity");
}

TEST_F(AppTest, DeepLinksPendingAndEmitted) {
  const std::string link = "https://files.example:8443/t/tok";
  // Before start-up: pending only. A later link replaces an earlier one.
  app_->HandleURL("parcelbeacon://open?u=https://first:1/t/a");
  // The query's %20 is decoded, so the ticket reads with a space.
  app_->HandleURL("parcelbeacon://open?u=" + link + "&pin=AB&ticket=t%201");
  EXPECT_TRUE(shell_.Events().empty());
  EXPECT_EQ(app_->TakePendingDeepLink(), (DeepLink{link, "AB", "t 1"}));
  // Taking clears the pending link.
  EXPECT_EQ(app_->TakePendingDeepLink(), DeepLink{});

  // Start-up picks the first lower-case deep-link argument and emits it.
  Start({"--x", "PARCELBEACON://open?u=https://caps:1/t/a", "parcelbeacon://open?u=" + link,
         "parcelbeacon://open?u=https://third:1/t/a"});
  // The later lower-case link is ignored: startup hands only one argument to HandleURL.
  auto events = shell_.EventsNamed("open-link");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value, (nlohmann::json{{"link", link}, {"pin", ""}, {"ticket", ""}}));
  EXPECT_EQ(app_->TakePendingDeepLink().Link, link);

  // Ignored URLs change nothing and emit nothing.
  app_->HandleURL("parcelbeacon://open?u=");
  // A scheme other than the app's own is ignored.
  app_->HandleURL("https://open?u=" + link);
  EXPECT_EQ(shell_.EventsNamed("open-link").size(), 1u);
  EXPECT_EQ(app_->TakePendingDeepLink(), DeepLink{});

  // Capitals are accepted when the URL reaches HandleURL directly.
  app_->HandleURL("PARCELBEACON://open?u=" + link);
  EXPECT_EQ(shell_.EventsNamed("open-link").size(), 2u);

  // A second launch forwards its arguments.
  app_->OnSecondInstance(std::vector<std::string>{"parcelbeacon://x?u=https://second:1/t/b"},
                         "/somewhere");
  EXPECT_EQ(app_->TakePendingDeepLink().Link, "https://second:1/t/b");
  // A launch argument that isn't a link emits nothing.
  app_->OnSecondInstance(std::vector<std::string>{"--version"}, "/");
  EXPECT_EQ(shell_.EventsNamed("open-link").size(), 3u);
}

TEST_F(AppTest, DialogsAndShellActions) {
  Start();
  // With no answer set, the files dialog gives an empty list, not an error.
  auto none = app_->PickFiles();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  shell_.SetFilesAnswer(std::vector<std::string>{"/a", "/b"});
  EXPECT_EQ(app_->PickFiles().value(), (std::vector<std::string>{"/a", "/b"}));
  shell_.SetFolderAnswer(Fail("portal unavailable"));
  auto dir = app_->PickDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "portal unavailable");
  // Each dialog call opened one dialog with its own title, including the failed one.
  EXPECT_EQ(shell_.DialogTitles(),
            (std::vector<std::string>{"Choose files to send", "Choose files to send",
                                      "Choose a download folder"}));

  auto empty = app_->OpenFolder("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no folder to open");
  auto gone = app_->OpenFolder((root_ / "missing").string());
  ASSERT_FALSE(gone);
  // A missing folder is refused before the shell is asked.
  EXPECT_TRUE(gone.error().message().starts_with("folder not found: ")) << gone.error().message();
  ASSERT_TRUE(app_->OpenFolder(root_.string()));
  EXPECT_EQ(shell_.FileManagerPaths(), (std::vector<std::string>{root_.string()}));

  app_->OpenInBrowser("javascript:alert(1)");  // the shell decides; App reports nothing
  EXPECT_EQ(shell_.OpenedURLs(), (std::vector<std::string>{"javascript:alert(1)"}));

  EXPECT_EQ(app_->DefaultDownloadDir(), (root_ / "Downloads").string());
  // Computing the default doesn't create the folder.
  EXPECT_FALSE(fs::exists(root_ / "Downloads"));
  ::unsetenv("HOME");
  // Without HOME the default is the working directory.
  EXPECT_EQ(app_->DefaultDownloadDir(), ".");
}

TEST_F(AppTest, CallReachesExactlyTheBoundMethods) {
  Start();
  // Each bound method must be routed; it may fail on empty arguments, but not as an unknown name.
  ASSERT_EQ(BoundMethods().size(), 14u);
  for (std::string_view m : BoundMethods()) {
    auto r = app_->Call(m, nlohmann::json::array());
    if (!r) {
      EXPECT_EQ(r.error().message().find("no such method"), std::string::npos) << m;
    }
  }
  // Public C++ methods outside BoundMethods are unreachable through Call.
  for (const char* hidden : {"startup", "beginTransfer", "endTransfer", "emitStats"}) {
    auto r = app_->Call(hidden, nlohmann::json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("no such method: ") + hidden);
  }
  Save({{"<Home>", "h:1", kFP}});
  auto list = app_->Call("ListServers", nlohmann::json::array());
  ASSERT_TRUE(list);
  // Profiles reach the page with keys label, addr and fingerprint, and the name isn't escaped.
  EXPECT_EQ(*list, nlohmann::json::parse(R"([{"label":"<Home>","addr":"h:1","fingerprint":")" +
                                         kFP + "\"}]"));
  // A whole-number double is accepted as the connections argument.
  ASSERT_TRUE(app_->Call("Download", {"https://h:1/t/x", "", "", 3.0, "", ""}));
  EXPECT_EQ(fake_.gets_.back().Connections, 3);
  auto bad = app_->Call("Download", {"https://h:1/t/x", "", "", "four", "", ""});
  ASSERT_FALSE(bad);
  // Argument positions in the message count from 1.
  EXPECT_EQ(bad.error().message(), "Download: argument 4 must be an integer");
  auto take = app_->Call("TakePendingDeepLink", nlohmann::json::array());
  ASSERT_TRUE(take);
  // With nothing pending the page gets empty strings, not null.
  EXPECT_EQ(*take, (nlohmann::json{{"link", ""}, {"pin", ""}, {"ticket", ""}}));
}

}  // namespace
}  // namespace pb::app
