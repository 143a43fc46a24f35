/*
 * Looks up root, expecting ids 0 and 0, and an absent name, which must throw, not yield zeros.
 */
#include "common/account.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace common {
namespace {

TEST(LookupAccount, NumericIdsOrTheLookupsError) {
  AccountIds root = lookupAccount("root");
  EXPECT_EQ(root.uid, 0u);
  EXPECT_EQ(root.gid, 0u);
  EXPECT_THROW(lookupAccount("no-such-account-here"), Error);
}

}  // namespace
}  // namespace common
