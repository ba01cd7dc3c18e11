// parcelbeacon-cli as a user or a script runs it: the binary in a child
// process with its own HOME, against an in-process reference server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "app/credential_store.h"
#include "app/server_store.h"
#include "cli/spawn.h"
#include "engine/build_manifest.h"
#include "server/test_server.h"

// environ is the POSIX list of this process's environment variables; env() copies it for each
// child.
extern char** environ;

namespace pb::cli {
namespace {

namespace fs = std::filesystem;
using testing::Process;
using testing::ProcessResult;
using namespace std::chrono_literals;

// Creates the parent folders, then fills size bytes from an mt19937 seeded with seed. The same
// seed always gives the same content, and different seeds give different bytes at the same size.
void writeFile(const fs::path& p, std::size_t size, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  // Only the low eight bits of each 32-bit generator value are kept.
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// sameTree compares every regular file below a and b, both ways.
void expectSameTree(const fs::path& a, const fs::path& b) {
  // The first pass checks that each regular file of a exists in b with the same bytes. The second
  // pass only counts the files in b, so an extra file there, such as a leftover sidecar, shows up
  // as a count mismatch.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(a)) {
    if (!e.is_regular_file()) continue;
    ++files;
    fs::path rel = fs::relative(e.path(), a);
    // A failed ASSERT returns from this helper only; the calling test goes on running.
    ASSERT_TRUE(fs::exists(b / rel)) << rel;
    EXPECT_EQ(readFile(e.path()), readFile(b / rel)) << rel;
  }
  std::size_t other = 0;
  for (const auto& e : fs::recursive_directory_iterator(b)) other += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, other);
}

// Splits the output at newlines and parses each piece as JSON. For "{}\n", nl is 2 and pos becomes
// 3, equal to the size, so a trailing newline adds no empty line.
std::vector<nlohmann::json> jsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(nlohmann::json::parse(out.substr(pos, nl - pos)));  // throws if not JSON
    pos = nl + 1;
  }
  return lines;
}

// Each test gets a fresh temporary root holding its HOME, an optional in-process server, and the
// manifest of the folder it last published.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the path of the folder it created.
    char tmpl[] = "/tmp/pb-cli-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "home/.config");
  }
  // Removes everything the child wrote under its HOME as well.
  void TearDown() override { fs::remove_all(root_); }

  // The child's environment: ours (session bus included) with its own HOME.
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      // Both variables are dropped and set again below, so the child reads and writes settings
      // only under root_, never the user's own.
      if (v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=")) continue;
      out.emplace_back(v);
    }
    out.push_back("HOME=" + (root_ / "home").string());
    out.push_back("XDG_CONFIG_HOME=" + (root_ / "home/.config").string());
    return out;
  }
  std::vector<std::string> argv(std::vector<std::string> args) const {
    // The binary's path becomes argv[0], ahead of the test's arguments.
    args.insert(args.begin(), PB_CLI_BINARY);
    return args;
  }
  // Runs the child to completion with in as its input, then returns its status, stdout and stderr.
  ProcessResult cli(std::vector<std::string> args, const std::string& in = "") const {
    return testing::Run(argv(std::move(args)), env(), in);
  }
  // Returns without waiting, so a test can read lines and send signals while the child runs.
  std::optional<Process> start(std::vector<std::string> args) const {
    return Process::Start(argv(std::move(args)), env());
  }

  void startServer(server::Faults faults = {}) {
    auto ts = server::TestServer::Start(faults);
    ASSERT_TRUE(ts) << ts.error().message();
    server_ = std::move(*ts);
  }
  // publish stores the sample folder on the server directly and gives its link.
  std::string publish(const fs::path& folder) {
    // The manifest is kept so that tests can compare reported totals with manifest_.TotalBytes().
    auto built = engine::BuildManifest({folder.string()});
    EXPECT_TRUE(built) << built.error().message();
    manifest_ = built->manifest;
    auto link = server_->server().Publish(built->manifest, built->paths);
    EXPECT_TRUE(link) << link.error().message();
    return *link;
  }
  // Three files of 102400, 37 and 0 bytes, one of them in a subfolder: 102437 bytes in all.
  fs::path sample() {
    fs::path s = root_ / "sample";
    writeFile(s / "a.bin", 100 * 1024, 1);
    writeFile(s / "sub/b.txt", 37, 2);
    writeFile(s / "empty", 0, 3);
    return s;
  }
  // Writes the profile list straight into the window's settings folder, replacing any saved list;
  // no API key is stored with it.
  void saveServer(const std::string& label, const std::string& addr, const std::string& fp) {
    app::ServerStore store(root_ / "home/.config/parcelbeacon-desktop");
    ASSERT_TRUE(store.saveServers(std::vector<app::ServerProfile>{{label, addr, fp}}));
  }

  fs::path root_;
  std::unique_ptr<server::TestServer> server_;
  engine::Manifest manifest_;
};

// Help exits with status 0 and prints to stdout. Every usage error exits with 2 and prints to
// stderr.
TEST_F(CliTest, HelpAndUsageErrorsHaveTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_out;  // expected in stdout (status 0) or stderr
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: parcelbeacon-cli COMMAND"},
      {{"help", "get"}, 0, "Usage: parcelbeacon-cli get LINK"},
      {{"send", "--help"}, 0, "--expiry-hours"},
      {{"get", "-h"}, 0, "--connections"},
      {{"fingerprint", "--help"}, 0, "fingerprint HOST:PORT"},
      {{"servers", "--help"}, 0, "servers add NAME HOST:PORT"},
      {{}, 2, "Commands:"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"send", "x"}, 2, "--server NAME|HOST:PORT is required"},
      {{"send", "--server", "s"}, 2, "no files or folders given"},
      {{"send", "x", "--server", "s", "--streams", "33"}, 2, "--streams must be from 1 to 32"},
      {{"send", "x", "--bogus"}, 2, "unknown flag \"--bogus\""},
      {{"get"}, 2, "give exactly one LINK"},
      {{"get", "notalink"}, 2, "link must look like https://host:port/t/<token>"},
      {{"get", "not a link"}, 2, "bad link: "},
      {{"get", "https://h:1/t/x", "--pin", "abc"}, 2, "pin must be 64 hex chars"},
      {{"get", "https://h:1/t/x", "--connections", "9"}, 2, "--connections must be from 1 to 8"},
      {{"get", "parcelbeacon://open?pin=ab"}, 2, "deep link has no share link"},
      {{"fingerprint"}, 2, "give exactly one HOST:PORT"},
      {{"servers"}, 2, "give list, add or remove"},
      {{"servers", "add", "n", "h:1"}, 2, "pass --fingerprint HEX"},
      {{"servers", "add", "n", "h:1", "--fingerprint", "xyz"}, 2, "64 hex digits"},
      {{"servers", "list"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args);
    std::string shown =
        c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    const std::string& where = c.status == 0 ? r.out : r.err;
    EXPECT_NE(where.find(c.in_out), std::string::npos) << shown << "\n" << where;
    // Each usage error that had arguments must also point to the quoted help command. The
    // no-argument case is not checked for this.
    if (c.status == 2 && !c.args.empty()) {
      EXPECT_NE(r.err.find("--help'"), std::string::npos) << shown;
    }
  }
}

TEST_F(CliTest, FingerprintPrintsTheServersPin) {
  startServer();
  // Stdout holds only the fingerprint and a newline, so a script can capture it whole.
  auto r = cli({"fingerprint", server_->Addr()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, server_->Fingerprint() + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, GetDownloadsVerifiesAndReportsJsonEvents) {
  startServer();
  fs::path src = sample();
  std::string link = publish(src);
  // One connection and three connections must both reproduce the same tree.
  for (const char* conns : {"1", "3"}) {
    SCOPED_TRACE(conns);
    fs::path dest = root_ / (std::string("dest") + conns);
    auto r = cli({"get", link, "--dest", dest.string(), "--pin", server_->Fingerprint(),
                  "--connections", conns, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto lines = jsonLines(r.out);
    ASSERT_FALSE(lines.empty());
    std::set<std::string> seen;
    for (const auto& l : lines) {
      seen.insert(l.at("event").get<std::string>());
      if (l["event"] == "get-progress") {
        EXPECT_EQ(l["data"]["total"], manifest_.TotalBytes());
        EXPECT_LE(l["data"]["got"].get<std::int64_t>(), manifest_.TotalBytes());
      }
      if (l["event"] == "xfer-stats") {
        for (const char* k :
             {"phase", "streams", "round", "chunksDone", "chunksTotal", "reRequested"}) {
          EXPECT_TRUE(l["data"].contains(k)) << k;
        }
      }
    }
    EXPECT_TRUE(seen.contains("get-progress"));
    EXPECT_TRUE(seen.contains("xfer-stats"));
    // The last line is the result, with three files, the manifest's byte count and the destination
    // folder.
    EXPECT_EQ(lines.back()["event"], "result");
    EXPECT_EQ(
        lines.back()["data"],
        nlohmann::json({{"files", 3}, {"bytes", manifest_.TotalBytes()}, {"dir", dest.string()}}));
    expectSameTree(src, dest / "sample");
  }
  // Without --json: one summary line on stdout, nothing on stderr (not a terminal).
  fs::path plain = root_ / "plain";
  auto r = cli({"get", link, "-d", plain.string(), "--pin", server_->Fingerprint()});
  ASSERT_EQ(r.status, 0) << r.err;
  // 102437 bytes / 1024 = 100.04, printed with one decimal as 100.0 KiB.
  EXPECT_EQ(r.out, "verified 3 files (100.0 KiB) in " + plain.string() + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, GetTakesThePinFromADeepLinkOrTheSavedServer) {
  startServer();
  std::string link = publish(sample());
  const std::string fp = server_->Fingerprint();
  std::string escaped;
  // Percent-encodes every byte that is not a letter or digit, so ':' becomes %3A. buf holds the
  // three characters plus the terminating NUL.
  for (unsigned char c : link) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    escaped += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
  }
  auto deep = cli(
      {"get", "parcelbeacon://open?u=" + escaped + "&pin=" + fp, "-d", (root_ / "deep").string()});
  EXPECT_EQ(deep.status, 0) << deep.err;

  // No pin at all: the self-signed certificate fails the standard check.
  auto unpinned = cli({"get", link, "-d", (root_ / "unpinned").string()});
  // Without any pin, the connection fails with status 1 and a dial error.
  EXPECT_EQ(unpinned.status, 1) << unpinned.err;
  EXPECT_NE(unpinned.err.find("dial "), std::string::npos) << unpinned.err;

  // A wrong pin given on the command line wins over the deep link's.
  std::string wrong(64, 'a');
  // The deep link carries the right pin, but the wrong pin given by --pin is the one used.
  auto mismatch = cli({"get", "parcelbeacon://open?u=" + escaped + "&pin=" + fp, "--pin", wrong,
                       "-d", (root_ / "wrong").string()});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.err.find("does not match the pin"), std::string::npos) << mismatch.err;

  // The saved profile of the link's server gives the pin, as in the window.
  saveServer("test", server_->Addr(), fp);
  // This get has no --pin; it succeeds only through the profile saved just above.
  auto saved = cli({"get", link, "-d", (root_ / "saved").string(), "-c", "1"});
  EXPECT_EQ(saved.status, 0) << saved.err;
}

TEST_F(CliTest, AFailedVerificationHasItsOwnStatus) {
  startServer();
  fs::path src = root_ / "one";
  writeFile(src / "f.bin", 1000, 7);
  std::string link = publish(src);
  // A sidecar that claims the one chunk beside a file of the right size but
  // wrong content: nothing is fetched, and the file check fails.
  fs::path dest = root_ / "dest";
  fs::create_directories(dest / "one");
  // Seed 8 differs from the source's seed 7, so the size matches but the bytes do not.
  writeFile(dest / "one/f.bin", 1000, 8);
  std::ofstream(dest / "one/f.bin.pbcpart", std::ios::binary).put('\x01');
  auto r =
      cli({"get", link, "-d", dest.string(), "-c", "1", "--pin", server_->Fingerprint(), "--json"});
  // Status 3 is kept apart from 1 (failure) and 2 (usage), so a script can tell a bad download
  // from other errors.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("verification failed after download"), std::string::npos) << r.err;
  auto lines = jsonLines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"], "error");
  EXPECT_EQ(lines.back()["data"]["status"], 3);
}

TEST_F(CliTest, SigintCancelsLeavingSidecarsAndASecondGetResumes) {
  server::Faults stall;
  stall.stall = 4s;  // before the first BeginData
  startServer(stall);
  fs::path src = root_ / "big";
  // 16 * 1024 * 1024 + 1 = 16777217 bytes.
  writeFile(src / "two-chunks.bin", 16 * 1024 * 1024 + 1, 9);
  writeFile(src / "small.bin", 10, 10);
  std::string link = publish(src);
  fs::path dest = root_ / "dest";

  auto p = start(
      {"get", link, "-d", dest.string(), "-c", "1", "--pin", server_->Fingerprint(), "--json"});
  ASSERT_TRUE(p);
  // The first statistics record comes right before the client waits for data.
  bool waiting = false;
  // The loop stops at the first xfer-stats event, or when ReadLine gives nothing within ten
  // seconds.
  while (auto line = p->ReadLine(10s)) {
    if (nlohmann::json::parse(*line)["event"] == "xfer-stats") {
      waiting = true;
      break;
    }
  }
  ASSERT_TRUE(waiting);
  // The signal arrives during the server's stall. The expected status 130 is 128 plus SIGINT's
  // number, 2.
  p->Signal(SIGINT);
  auto r = p->Wait(20s);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("canceled"), std::string::npos) << r.err;
  auto lines = jsonLines(r.out);
  EXPECT_EQ(lines.back(), nlohmann::json({{"event", "error"},
                                          {"data", {{"message", "canceled"}, {"status", 130}}}}));
  // A sidecar is left even for the 10-byte file.
  EXPECT_TRUE(fs::exists(dest / "big/two-chunks.bin.pbcpart"));
  EXPECT_TRUE(fs::exists(dest / "big/small.bin.pbcpart"));

  // With the faults cleared, the second get must finish the download. expectSameTree counts files,
  // so any sidecar still present would fail it.
  server_->server().SetFaults({});
  auto again = cli({"get", link, "-d", dest.string(), "-c", "1", "--pin", server_->Fingerprint()});
  EXPECT_EQ(again.status, 0) << again.err;
  expectSameTree(src, dest / "big");  // the sidecars are gone too
}

// Adding a server needs the credential store: the keyring session that
// scripts/test.sh provides.
TEST_F(CliTest, ServersAndSendShareTheWindowsSettings) {
  // Skips the test when no Secret Service is reachable on the session bus, since adding a server
  // needs the credential store.
  if (!app::SecretServiceReachable()) GTEST_SKIP() << "no Secret Service on the session bus";
  startServer();
  const std::string addr = server_->Addr();
  const std::string fp = server_->Fingerprint();

  // The key is read from stdin; a key the server rejects gives status 1.
  auto bad = cli({"servers", "add", "lab", addr, "--fingerprint", fp}, "not-the-key\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("the server rejected that API key"), std::string::npos) << bad.err;

  // The fingerprint is given in upper case, yet the list below shows fp itself, so the case is
  // normalized on save.
  std::string upper = fp;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto add = cli({"servers", "add", "lab", addr, "--fingerprint", upper}, server_->APIKey() + "\n");
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "added lab (" + addr + ")\n");

  auto list = cli({"servers", "list", "--json"});
  ASSERT_EQ(list.status, 0);
  EXPECT_EQ(nlohmann::json::parse(list.out),
            nlohmann::json::array({{{"label", "lab"}, {"addr", addr}, {"fingerprint", fp}}}));
  auto table = cli({"servers", "list"});
  // "lab" is padded to the minimum NAME width of 4 and then followed by a two-space gap, which
  // gives three spaces.
  EXPECT_NE(table.out.find("lab   " + addr), std::string::npos) << table.out;

  // Send by name, with progress as JSON lines; the link comes back in "result".
  fs::path src = sample();
  auto sent =
      cli({"send", src.string(), "--server", "lab", "--title", "t", "--streams", "2", "--json"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  auto lines = jsonLines(sent.out);
  std::set<std::string> seen;
  for (const auto& l : lines) seen.insert(l["event"].get<std::string>());
  EXPECT_TRUE(seen.contains("hash-progress"));
  EXPECT_TRUE(seen.contains("send-progress"));
  EXPECT_TRUE(seen.contains("xfer-stats"));
  ASSERT_EQ(lines.back()["event"], "result");
  EXPECT_EQ(lines.back()["data"]["ok"], true);
  std::string link = lines.back()["data"]["link"];

  // Plain send by address prints the link alone.
  auto plain = cli({"send", (src / "a.bin").string(), "-s", addr});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("https://")) << plain.out;
  // The only newline is the last character, so stdout is one line.
  EXPECT_EQ(plain.out.find('\n'), plain.out.size() - 1);

  // This get has no --pin; the profile saved by servers add supplies it.
  auto got = cli({"get", link, "-d", (root_ / "back").string()});
  ASSERT_EQ(got.status, 0) << got.err;
  expectSameTree(src, root_ / "back/sample");

  auto unknown = cli({"send", src.string(), "--server", "nowhere:1"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("\"nowhere:1\" isn't set up"), std::string::npos) << unknown.err;

  // Removal goes by address, not by name.
  auto rm = cli({"servers", "remove", addr});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "removed " + addr + "\n");
  auto empty = cli({"servers", "list", "--json"});
  EXPECT_EQ(nlohmann::json::parse(empty.out), nlohmann::json::array());
  // The key went with it: sending there now fails as not set up.
  auto gone = cli({"send", src.string(), "-s", addr});
  EXPECT_EQ(gone.status, 1);
}

// drain reads what a terminal's master side has for the reader: the echo.
std::string drain(int master) {
  // Returns when nothing arrives within 200 ms or when read gives no more bytes.
  std::string out;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return out;
    char buf[256];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST_F(CliTest, ServersAddOnATerminalAsksAndReadsTheKeyWithoutEcho) {
  if (!app::SecretServiceReachable()) GTEST_SKIP() << "no Secret Service on the session bus";
  startServer();
  const std::string addr = server_->Addr();
  for (const char* answer : {"n", "y"}) {
    SCOPED_TRACE(answer);
    // A pseudo-terminal: the child gets the terminal end, and the test writes answers and reads
    // the echo through master.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    auto p = Process::Start(argv({"servers", "add", "tty", addr}), env(), "", tty);
    // The parent's copy of the terminal end is closed once the child has it.
    close(tty);
    ASSERT_TRUE(p);
    // The child asks for confirmation on stderr; the answer is written only after the prompt
    // appears.
    ASSERT_TRUE(p->WaitForErr("[y/N] ", 10s));
    ASSERT_EQ(write(master, answer, 1), 1);
    ASSERT_EQ(write(master, "\n", 1), 1);
    if (std::string_view(answer) == "y") {
      ASSERT_TRUE(p->WaitForErr("API key for " + addr + ": ", 10s));
      const std::string line = server_->APIKey() + "\n";
      ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    auto r = p->Wait(20s);
    std::string echoed = drain(master);
    close(master);
    EXPECT_NE(r.err.find(server_->Fingerprint()), std::string::npos) << r.err;
    // The API key never shows in the terminal's echo, while the y answer does, as checked below.
    EXPECT_EQ(echoed.find(server_->APIKey()), std::string::npos) << echoed;
    if (std::string_view(answer) == "n") {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("not added: fingerprint not confirmed"), std::string::npos) << r.err;
      // "[]\n" is the JSON list of no servers, so declining saved nothing.
      EXPECT_EQ(cli({"servers", "list", "--json"}).out, "[]\n");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "added tty (" + addr + ")\n");
      EXPECT_NE(echoed.find('y'), std::string::npos) << echoed;  // the answer did echo
    }
  }
}

}  // namespace
}  // namespace pb::cli
