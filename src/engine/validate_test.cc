/*
 * Tests that validation reports the first broken rule, and in the expected order. The tests cover
 * a table of paths with the message each should produce, the escaping used when a segment is
 * quoted, and manifest checks. Those start each case from a fresh valid three-file manifest, apply
 * one change and compare the first error. A final test checks that a path error survives as the
 * cause of the wrapped manifest error.
 */
#include "engine/validate.h"

#include <gtest/gtest.h>

#include "engine/test_util.h"

namespace pb::engine {
namespace {

TEST(ValidatePath, AppliesEachRuleInOrder) {
  // Some cases pin the order of the rules. "/" plus 4096 backslashes is 4097 bytes, so length wins
  // over the other rules. "/a\\\0" shows NUL wins over backslash and absolute. "a/\xFF" shows text
  // that is not UTF-8 is reported as not NFC. ".hidden" and " lead" pass because only a segment's
  // last character is checked.
  struct Case {
    std::string path;
    const char* want;  // nullptr: valid
  } cases[] = {
      {"", "empty path"},
      {std::string(4096, 'a'), nullptr},
      {std::string(4097, 'a'), "path too long"},
      {"/" + std::string(4096, '\\'), "path too long"},  // length before every other rule
      {std::string("a\0b", 3), "path contains NUL"},
      {std::string("/a\\\0", 4), "path contains NUL"},
      {"a\\b", "path contains backslash"},
      {"/a\\b", "path contains backslash"},
      {"/a", "absolute path"},
      {"/a/../b", "absolute path"},
      {"e\xCC\x81", "path not NFC-normalized"},  // e + combining acute
      {"\xC3\xA9", nullptr},                     // precomposed é
      {"a/\xFF", "path not NFC-normalized"},     // not UTF-8 at all
      {"a//b", "empty path segment"},
      {"a/", "empty path segment"},
      {".", "path traversal segment \".\""},
      {"a/./b", "path traversal segment \".\""},
      {"a/..", "path traversal segment \"..\""},
      {"...", "segment \"...\" ends with dot or space"},
      {"a/b.", "segment \"b.\" ends with dot or space"},
      {"a /b", "segment \"a \" ends with dot or space"},
      {".hidden", nullptr},
      {" lead", nullptr},
      {"CON", "reserved name \"CON\""},
      {"x/con.txt", "reserved name \"con.txt\""},
      {"Com1.tar.gz", "reserved name \"Com1.tar.gz\""},
      {"NUL.tar.gz", "reserved name \"NUL.tar.gz\""},
      {"Com7", "reserved name \"Com7\""},
      {"lpt9.txt", "reserved name \"lpt9.txt\""},
      {"aux.a:b", "reserved name \"aux.a:b\""},  // reserved before colon
      {"com0", nullptr},
      {"lpt10", nullptr},
      {"xcon", nullptr},
      {"con-1", nullptr},
      {"con1", nullptr},
      {"con-x", nullptr},
      {"C:/x", "segment \"C:\" contains colon"},
      {"a:b", "segment \"a:b\" contains colon"},
      {"a<b>|?*\"\x01", nullptr},
      {"a/b\tc", nullptr},
      {"first bad/then.", "segment \"then.\" ends with dot or space"},
      {"dir/sub/file.txt", nullptr},
  };
  for (const Case& c : cases) {
    auto st = ValidatePath(c.path);
    if (c.want == nullptr) {
      // On an unexpected failure, prints the message so the broken rule is visible.
      EXPECT_TRUE(st.has_value()) << Quote(c.path) << ": " << st.error().message();
    } else {
      // ASSERT stops this case before error() is read on a value that holds no error.
      ASSERT_FALSE(st.has_value()) << Quote(c.path);
      EXPECT_EQ(st.error().message(), c.want) << Quote(c.path);
    }
  }
}

TEST(ValidatePath, QuotesSegmentsWithEscapes) {
  // The segment ends with a dot. The expected message escapes the inner quote as \" and the 0x7F
  // byte as \x7f.
  auto st = ValidatePath("a\"b\x7f.");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "segment \"a\\\"b\\x7f.\" ends with dot or space");
}

class ValidateManifest : public ::testing::Test {
 protected:
  // A positive size gets NumChunks(size) 32-byte chunk digests of value 1, and size 0 gets no
  // list. Every entry gets a 32-byte file hash of 7s, so each entry passes the length checks.
  static FileEntry Entry(std::string path, std::int64_t size = 1) {
    std::optional<std::vector<Digest>> chunks;
    if (size > 0) chunks = std::vector<Digest>(NumChunks(size), Digest(32, 1));
    return testing::MakeEntry(std::move(path), size, std::move(chunks), Digest(32, 7));
  }
  Manifest Valid() {
    Manifest m;
    // A 26-character id whose first digit is 0, within the allowed 0 to 7.
    m.TransferID = "01HGW2N7EHJ2M8QF0C0Z5R6T7V";
    m.Files = {Entry("a"), Entry("b"), Entry("c")};
    return m;
  }
  std::string Check(const Manifest& m) {
    auto st = Validate(m);
    return st ? "" : st.error().message();
  }
};

TEST_F(ValidateManifest, AcceptsAValidManifest) {
  Manifest m = Valid();
  m.TransferID = "01hgw2n7ehj2m8qf0c0z5r6t7v";  // lower case parses too
  // Paths are compared byte for byte, so "A" is not a duplicate of "a".
  m.Files.push_back(Entry("A"));                // letter case counts
  m.Files.push_back(Entry("x/b"));
  // Only exact paths are compared, so a file "x/b" and a file under "x/b/" both pass.
  m.Files.push_back(Entry("x/b/c"));      // a file beside a folder of its name
  m.Files.push_back(Entry("absent", 0));  // no chunk list
  // A zero-size file with an explicitly empty list passes just as one with no list does.
  FileEntry empty_list = Entry("empty-list", 0);
  empty_list.ChunkHashes = std::vector<Digest>{};
  m.Files.push_back(empty_list);
  EXPECT_EQ(Check(m), "");
}

// Every case starts from a fresh Valid(). The "id before files" case breaks both the id and the
// file list, and only the id is reported.
TEST_F(ValidateManifest, ReportsTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    const char* want;
  } cases[] = {
      {"short id", [](Manifest& m) { m.TransferID.pop_back(); },
       "invalid transfer id \"01HGW2N7EHJ2M8QF0C0Z5R6T7\""},
      {"long id", [](Manifest& m) { m.TransferID += "0"; },
       "invalid transfer id \"01HGW2N7EHJ2M8QF0C0Z5R6T7V0\""},
      {"id starting with 8", [](Manifest& m) { m.TransferID[0] = '8'; },
       "invalid transfer id \"81HGW2N7EHJ2M8QF0C0Z5R6T7V\""},
      {"id before files", [](Manifest& m) { m.TransferID.clear(), m.Files.clear(); },
       "invalid transfer id \"\""},
      {"no files", [](Manifest& m) { m.Files.clear(); }, "manifest has no files"},
      {"reserved third path", [](Manifest& m) { m.Files[2].Path = "aux.txt"; },
       "file 2: reserved name \"aux.txt\""},
      {"duplicate", [](Manifest& m) { m.Files[2].Path = "a"; }, "duplicate path \"a\""},
      {"negative size", [](Manifest& m) { m.Files[1].Size = -1; }, "file \"b\": negative size"},
      {"missing digest", [](Manifest& m) { m.Files[0].ChunkHashes.reset(); },
       "file \"a\": 0 chunk hashes for 1 chunks"},
      {"extra digest", [](Manifest& m) { m.Files[0].ChunkHashes->push_back(Digest(32)); },
       "file \"a\": 2 chunk hashes for 1 chunks"},
      {"file hash length", [](Manifest& m) { m.Files[0].FileHash.resize(31); },
       "file \"a\": bad file hash length 31"},
      {"file hash before chunk hash",
       [](Manifest& m) {
         // Both hashes are emptied, and only the file hash is reported, since it is checked before
         // the chunk hashes.
         m.Files[0].FileHash.clear();
         (*m.Files[0].ChunkHashes)[0].clear();
       },
       "file \"a\": bad file hash length 0"},
      {"chunk hash length",
       [](Manifest& m) {
         // 3 * kChunkSize needs three chunk digests. Chunk 1 is made too long and chunk 2 too
         // short, and only chunk 1 is reported because the scan stops there.
         m.Files[1] = Entry("b", 3 * kChunkSize);
         (*m.Files[1].ChunkHashes)[1].resize(33);
         (*m.Files[1].ChunkHashes)[2].resize(1);
       },
       "file \"b\" chunk 1: bad hash length 33"},
      {"path rule before later entries",
       [](Manifest& m) {
         // Entries are checked one at a time with every rule each, so entry 0's path fails before
         // entry 1's negative size is reached.
         m.Files[0].Path = "a/";
         m.Files[1].Size = -1;
       },
       "file 0: empty path segment"},
  };
  for (const Case& c : cases) {
    Manifest m = Valid();
    c.change(m);
    EXPECT_EQ(Check(m), c.want) << c.name;
  }
}

TEST_F(ValidateManifest, WrapsThePathRuleError) {
  Manifest m = Valid();
  m.Files[1].Path = "..";
  auto st = Validate(m);
  ASSERT_FALSE(st.has_value());
  // The outer message names the entry as "file 1", and the cause keeps ValidatePath's message
  // unchanged.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "path traversal segment \"..\"");
}

}  // namespace
}  // namespace pb::engine
