/*
 * Tests ServerStore and its JSON codec against a throwaway configuration home. Each fixture test
 * makes a temporary folder, points $XDG_CONFIG_HOME at its config subfolder and restores the
 * variable afterwards, so a default-constructed store lands in Dir(). The codec tests pin the
 * exact bytes EncodeServers writes and the inputs DecodeServers tolerates. The store tests check
 * folder and file modes, the difference between no list and an empty list through changeServers,
 * the backup of an unparsable file, exact-match lookup, concurrent changes from separate stores,
 * and that a write error names the file.
 */
#include "app/server_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pb::app {
namespace {
namespace fs = std::filesystem;

// Reads in binary mode so the exact bytes, including the missing final newline, are compared.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates first, so the file holds exactly text; used to plant hand-made or broken files.
void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Keeps only the permission and special bits, so results compare directly with 0700 and 0600; a
// failing stat is reported as a test failure.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A temporary XDG configuration home, restored afterwards.
class ServerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700.
    char tmpl[] = "/tmp/pb-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The previous value is copied now because the pointer getenv returns may not survive the
    // setenv below.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) old_xdg_ = old;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    if (old_xdg_) {
      ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(root_);
  }
  // Where a default-constructed store resolves while $XDG_CONFIG_HOME points at root_/config.
  fs::path Dir() const { return root_ / "config" / "parcelbeacon-desktop"; }
  fs::path File() const { return Dir() / "servers.json"; }

  fs::path root_;
  std::optional<std::string> old_xdg_;
};

TEST_F(ServerStoreTest, NoFileListsNothingAndCreatesThePrivateFolder) {
  ServerStore store;
  EXPECT_TRUE(store.loadServers().empty());
  // readServers keeps the difference: a missing file is no list, while loadServers flattens it to
  // empty.
  EXPECT_FALSE(store.readServers().has_value());
  ASSERT_TRUE(fs::is_directory(Dir()));
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(Mode(root_ / "config"), 0700u);  // missing parents too
  // Reading creates the folder but never the file.
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(ServerStoreTest, PathFromHomeWhenXDGUnsetAndErrorsWithoutEither) {
  ::unsetenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied before setenv changes HOME so the value can be restored at the end.
  std::string saved_home = old_home != nullptr ? old_home : "";
  ::setenv("HOME", root_.c_str(), 1);
  ServerStore store;
  auto path = store.serversPath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, root_ / ".config" / "parcelbeacon-desktop" / "servers.json");

  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  // A relative $XDG_CONFIG_HOME is an error, not a fallback to $HOME.
  EXPECT_FALSE(store.serversPath());
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  auto none = store.serversPath();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  // loadServers still gives an empty list when no path can be formed at all.
  EXPECT_TRUE(store.loadServers().empty());
  if (old_home != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(EncodeServers, ExactBytes) {
  struct Case {
    const char* name;
    ServerList list;
    std::string want;
  } cases[] = {
      {"no list", std::nullopt, "null"},
      {"empty list", std::vector<ServerProfile>{}, "[]"},
      {"one profile over seven lines", std::vector<ServerProfile>{{"Home", "host:8443", "ab12"}},
       "[\n  {\n    \"label\": \"Home\",\n    \"addr\": \"host:8443\",\n"
       "    \"fingerprint\": \"ab12\"\n  }\n]"},
      {"two profiles", std::vector<ServerProfile>{{"a", "b", "c"}, {"d", "e", "f"}},
       "[\n  {\n    \"label\": \"a\",\n    \"addr\": \"b\",\n    \"fingerprint\": \"c\"\n  },\n"
       "  {\n    \"label\": \"d\",\n    \"addr\": \"e\",\n    \"fingerprint\": \"f\"\n  }\n]"},
      {"html and control characters escaped",
       std::vector<ServerProfile>{{"<b>&\"q\"\\", "x\ty\n\x01", "\xE2\x80\xA8\xC3\xA9"}},
       "[\n  {\n    \"label\": \"\\u003cb\\u003e\\u0026\\\"q\\\"\\\\\",\n"
       "    \"addr\": \"x\\ty\\n\\u0001\",\n    \"fingerprint\": \"\\u2028\xC3\xA9\"\n  }\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeServers(c.list), c.want) << c.name;
}

TEST(DecodeServers, TolerantReader) {
  using V = std::vector<ServerProfile>;
  struct Case {
    const char* name;
    const char* text;
    ServerList want;
  } cases[] = {
      {"not json", "{not json", std::nullopt},
      {"empty file", "", std::nullopt},
      {"an object", "{\"label\":\"x\"}", std::nullopt},
      {"a string", "\"x\"", std::nullopt},
      {"null", "null", std::nullopt},
      {"empty array", "[]", V{}},
      {"extra keys ignored",
       R"([{"label":"A","addr":"h:1","fingerprint":"f","note":"x","port":5}])",
       V{{"A", "h:1", "f"}}},
      {"key case ignored", R"([{"Label":"A","ADDR":"h:1","FingerPrint":"f"}])",
       V{{"A", "h:1", "f"}}},
      {"wrong type leaves the field empty",
       R"([{"label":7,"addr":"h:1","fingerprint":null},{"label":"B","addr":["x"],"fingerprint":"g"}])",
       V{{"", "h:1", ""}, {"B", "", "g"}}},
      {"non-object element keeps its place", R"([1,{"label":"B"}])", V{{}, {"B", "", ""}}},
      {"escapes decoded", R"([{"label":"\u003cx\u003e \u0026"}])", V{{"<x> &", "", ""}}},
      {"round trip of the writer's form",
       "[\n  {\n    \"label\": \"Home\",\n    \"addr\": \"host:8443\",\n"
       "    \"fingerprint\": \"ab12\"\n  }\n]",
       V{{"Home", "host:8443", "ab12"}}},
  };
  // Only an array yields a list; a non-object element becomes an empty profile in its place, and a
  // field of the wrong type stays empty.
  for (const auto& c : cases) EXPECT_EQ(DecodeServers(c.text), c.want) << c.name;
}

TEST_F(ServerStoreTest, SaveWritesPrivateFileAndLoadReadsItBack) {
  ServerStore store;
  std::vector<ServerProfile> list{{"Home", "host:8443", "ab12"}};
  ASSERT_TRUE(store.saveServers(list));
  EXPECT_EQ(Mode(File()), 0600u);
  // The file holds exactly what EncodeServers gives for the same list.
  EXPECT_EQ(ReadFile(File()), EncodeServers(list));
  EXPECT_EQ(store.loadServers(), list);
  // No temporary files left behind.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(Dir())) {
    (void)e;
    ++entries;
  }
  // Only servers.json remains, so the replacement's temporary file was renamed away and no lock
  // file exists.
  EXPECT_EQ(entries, 1);
}

TEST_F(ServerStoreTest, FindServerIsExactAndTakesTheFirst) {
  ASSERT_TRUE(fs::create_directories(Dir()));
  WriteFile(File(), R"([{"label":"one","addr":"Host:8443","fingerprint":"f1"},
                        {"label":"two","addr":"Host:8443","fingerprint":"f2"}])");
  ServerStore store;
  // Of the two profiles with the same addr, the first one in the file wins.
  auto p = store.findServer("Host:8443");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Label, "one");
  // No case folding and no trimming: each of these lookups differs from the stored addr by one
  // byte.
  EXPECT_FALSE(store.findServer("host:8443"));
  EXPECT_FALSE(store.findServer(" Host:8443"));
  EXPECT_FALSE(store.findServer("Host:8443 "));
}

TEST_F(ServerStoreTest, ChangeOfNoListWritesNullAndOfEmptiedListWritesEmptyArray) {
  ServerStore store;
  // A change that leaves a missing file's nullopt untouched writes the literal null, which
  // loadServers reads as empty.
  ASSERT_TRUE(store.changeServers([](ServerList&) {}));
  EXPECT_EQ(ReadFile(File()), "null");
  EXPECT_TRUE(store.loadServers().empty());

  ASSERT_TRUE(store.saveServers(std::vector<ServerProfile>{{"a", "h:1", "f"}}));
  ASSERT_TRUE(store.changeServers([](ServerList& l) {
    ASSERT_TRUE(l);
    l->clear();
  }));
  // An emptied list is written as [], not as null.
  EXPECT_EQ(ReadFile(File()), "[]");
}

TEST_F(ServerStoreTest, UnparsableFileIsKeptBeforeAChangeReplacesIt) {
  ASSERT_TRUE(fs::create_directories(Dir()));
  const std::string broken = "[{\"label\": \"hand edited\",, }";
  WriteFile(File(), broken);
  ServerStore store;
  EXPECT_TRUE(store.loadServers().empty());
  ASSERT_TRUE(store.changeServers([](ServerList& l) {
    // An unparsable file reaches the change as nullopt.
    EXPECT_FALSE(l);
    l.emplace().push_back({"new", "h:1", "f"});
  }));
  EXPECT_EQ(store.loadServers().size(), 1u);
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(Dir())) {
    if (e.path().filename().string().starts_with("servers.json.bad-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  // The copy holds the broken bytes unchanged.
  EXPECT_EQ(ReadFile(kept[0]), broken);

  // A readable file (or null) is replaced without a copy.
  ASSERT_TRUE(store.changeServers([](ServerList& l) { l->clear(); }));
  int bad = 0;
  for (const auto& e : fs::directory_iterator(Dir())) {
    bad += e.path().filename().string().starts_with("servers.json.bad-") ? 1 : 0;
  }
  // Still one copy: the second change read a valid list, so nothing was backed up.
  EXPECT_EQ(bad, 1);
}

// Four threads, each with its own store so the per-store mutex can't order them, add 10 distinct
// profiles apiece; all 40 survive only if every read-modify-write runs under the folder lock.
TEST_F(ServerStoreTest, OverlappingChangesLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      ServerStore store;  // separate stores: the folder lock serialises them too
      for (int i = 0; i < kEach; ++i) {
        auto s = store.changeServers([&](ServerList& l) {
          if (!l) l.emplace();
          std::string addr = "h" + std::to_string(t) + ":" + std::to_string(i);
          l->push_back({addr, addr, "f"});
        });
        // An ASSERT failure returns from this thread's lambda only; the final count still reports
        // the loss.
        ASSERT_TRUE(s) << s.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ServerStore().loadServers().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(ServerStoreTest, WriteFailureIsTheSystemError) {
  ServerStore store;
  ASSERT_TRUE(store.configDir());
  // A directory named servers.json makes replacing the file fail.
  ASSERT_TRUE(fs::create_directory(File()));  // a folder where the file should be
  auto s = store.saveServers(std::vector<ServerProfile>{});
  ASSERT_FALSE(s);
  // The error text names the file it failed on.
  EXPECT_NE(s.error().message().find("servers.json"), std::string::npos) << s.error().message();
}

TEST(ServerStoreFixedDir, UsesTheGivenFolder) {
  char tmpl[] = "/tmp/pb-store-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // sub doesn't exist yet, so saving has to create it.
  fs::path dir = fs::path(tmpl) / "sub";
  ServerStore store(dir);
  ASSERT_TRUE(store.saveServers(std::vector<ServerProfile>{{"a", "b", "c"}}));
  EXPECT_TRUE(fs::exists(dir / "servers.json"));
  // The created folder gets 0700 here too, as in the XDG case.
  EXPECT_EQ(Mode(dir), 0700u);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace pb::app
