/*
 * Tests certificate creation and fingerprinting. The first test shows the files are made once with
 * an owner-only key and give a 64-digit lower-case hex fingerprint that stays the same on a second
 * call. The second test shows CertFingerprint fails on a missing file and on a file that is not
 * PEM.
 */
#include "server/cert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "server/files.h"
#include "server/secrets.h"

namespace pb::server {
namespace {

TEST(Cert, CreatedOnceWithPrivateKeyAndStableFingerprint) {
  ASSERT_TRUE(InitCrypto());
  std::string dir = std::filesystem::temp_directory_path() / ("pbcert-" + RandomToken(6));
  ASSERT_TRUE(MakeDirs(dir));
  auto p = EnsureCertificate(dir, {"localhost", "127.0.0.1", "::1"});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->created);
  struct stat st {};
  ASSERT_EQ(stat(p->key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto fp = CertFingerprint(p->cert_file);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_EQ(fp->find_first_not_of("0123456789abcdef"), std::string::npos);

  // This call passes other hosts, yet nothing is remade and the fingerprint matches, which shows
  // existing files are kept whatever the hosts.
  auto again = EnsureCertificate(dir, {"localhost"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(*CertFingerprint(again->cert_file), *fp);
  std::filesystem::remove_all(dir);
}

TEST(Cert, FingerprintOfMissingOrBadFileFails) {
  EXPECT_FALSE(CertFingerprint("/nonexistent/cert.pem"));
  std::string f = std::filesystem::temp_directory_path() / ("pbcert-bad-" + RandomToken(6));
  ASSERT_TRUE(WriteFileAtomic(f, "not a certificate", 0600));
  EXPECT_FALSE(CertFingerprint(f));
  std::filesystem::remove(f);
}

}  // namespace
}  // namespace pb::server
