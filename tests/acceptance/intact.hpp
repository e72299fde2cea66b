// The check a whole transfer of src/ into dest/ ends with.
#pragma once

#include <gtest/gtest.h>

#include "harness.hpp"

namespace kavri::acceptance {

// Both engines ended well, dest/ holds src/ byte for byte (empty folders too) with nothing
// left over, and both sides showed the same 8-character security code last.
inline void expect_intact(const TempDir& dir, const TransferOutcome& o) {
  ASSERT_EQ(o.recv_rc, 0) << o.describe();
  EXPECT_EQ(o.send_rc, 0) << o.describe();
  EXPECT_EQ(b3sum_tree(dir / "dest"), b3sum_tree(dir / "src")) << o.describe();
  EXPECT_TRUE(same_tree(dir / "src", dir / "dest"));
  EXPECT_TRUE(leftovers(dir / "dest").empty());
  auto a = sas_codes(o.send_out), b = sas_codes(o.recv_out);
  ASSERT_FALSE(a.empty()) << o.describe();
  ASSERT_FALSE(b.empty()) << o.describe();
  EXPECT_EQ(a.back(), b.back());
  EXPECT_EQ(a.back().size(), 8u);
}

}  // namespace kavri::acceptance
