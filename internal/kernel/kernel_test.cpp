/*
 * Checks the default policy table through the public calls: a table of paths for CheckAccess, then
 * the copied rows and the conversions between levels and text.
 */
#include "internal/kernel/kernel.h"

#include <gtest/gtest.h>

namespace talven::kernel {
namespace {

TEST(KernelTest, DefaultTableDecidesReadsAndWrites) {
  Kernel k;
  struct Case {
    const char* path;
    bool write;
    bool allowed;
  } cases[] = {
      {"internal/kernel/kernel.cpp", true, false},
      {"internal/kernel/kernel.cpp", false, true},
      {"internal/agent/run.cpp", true, true},
      {"cmd/talven/main.cpp", true, false},
      {"README.md", true, false},  // no row: writes refused
      {"README.md", false, true},
      {"skills/x.json", true, true},
      {"Internal/agent/x", true, false},    // case matters
      {"internal\\agent\\x", true, false},  // so does the separator
      // Cleaned before matching: this is internal/kernel/x.
      {"internal/agent/../kernel/x", true, false},
      {"internal//agent/./x.cpp", true, true},
      {"../outside/x", false, false},
      {"skills/../../x", true, false},
      {"/etc/passwd", false, false},
  };
  for (const auto& c : cases) {
    auto st = k.CheckAccess(c.path, c.write);
    // A refused read means that the path left the tree, since rows never stop a read.
    // "skills/../../x" cleans to "../x" and is refused before the "skills/" row is looked at.
    EXPECT_EQ(st.has_value(), c.allowed) << c.path << " write=" << c.write;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrAccessDenied));
    }
  }
}

TEST(KernelTest, PoliciesAreCopiedInOrderAndLevelsRoundTrip) {
  Kernel k;
  auto rows = k.GetPolicies();
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].path, "internal/kernel/");
  EXPECT_EQ(rows[7].path, "web/");
  EXPECT_EQ(json::Marshal(rows[2].ToJSON()),
            R"({"path":"internal/agent/","level":"controlled","writable":true})");
  // 7 names no level, but the enum has int as its fixed underlying type, so the cast is valid and
  // String falls through its switch.
  EXPECT_EQ(String(static_cast<ProtectionLevel>(7)), "unknown");
  // The text "unknown" reads back as the strictest level, so a bad value does not widen access.
  EXPECT_EQ(UnmarshalProtectionLevel(MarshalJSON(static_cast<ProtectionLevel>(7))),
            ProtectionLevel::kProtected);
  EXPECT_EQ(UnmarshalProtectionLevel("\"open\""), ProtectionLevel::kOpen);
  // A single character is too short to hold two quotes and takes the early return.
  EXPECT_EQ(UnmarshalProtectionLevel("x"), ProtectionLevel::kProtected);
}

}  // namespace
}  // namespace talven::kernel
