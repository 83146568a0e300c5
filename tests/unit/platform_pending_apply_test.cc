#include "platform/pending_apply.h"

#include <gtest/gtest.h>

namespace tovrask {
namespace {

TEST(PendingApply, WindowThenDeadline) {
  EXPECT_EQ(pendingApplyText(120, 1700000120), "120\n1700000120\n");
  EXPECT_EQ(pendingApplyDeadline(pendingApplyText(120, 1700000120)), 1700000120);
  EXPECT_EQ(pendingApplyDeadline("10\n-5\n"), -5);
  // A damaged marker has no deadline: cut short, not a number, or a number
  // with anything beside it.
  for (const char* bad :
       {"", "10\n", "10\nx\n", "10\n12 \n", "10", "10\n\n12\n", "10\n99999999999999999999\n"}) {
    EXPECT_EQ(pendingApplyDeadline(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tovrask
