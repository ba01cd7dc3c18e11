/*
 * Checks that a verification failure gets its own status, whether it is the error itself or the
 * cause under a wrapper, while timeouts, disk errors and cancellation get the general failure
 * status.
 */
#include "cli/exit_status.h"

#include <gtest/gtest.h>

namespace pb::cli {
namespace {

TEST(ExitStatus, VerificationFailuresAreTheirOwnStatus) {
  EXPECT_EQ(ExitStatusFor(Error("verification failed after download")), kExitVerification);
  EXPECT_EQ(ExitStatusFor(Error::Wrap("connection 2", Error("verification failed after download"))),
            kExitVerification);
  EXPECT_EQ(ExitStatusFor(Error("dial 1.2.3.4:5: timeout")), kExitFailure);
  EXPECT_EQ(ExitStatusFor(Error("not enough space: needs 1 B, only 0 B free at .")), kExitFailure);
  EXPECT_EQ(ExitStatusFor(CanceledError()), kExitFailure);
}

}  // namespace
}  // namespace pb::cli
