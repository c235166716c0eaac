/*
 * Tries the loader wrapper on a library that does not exist and on zlib, which has to be installed
 * where the tests run.
 */
#include "pkg/base/dynlib.h"

#include <gtest/gtest.h>

#include <string>

namespace talven::dynlib {
namespace {

TEST(DynlibTest, OpensBindsAndNamesWhatIsMissing) {
  auto missing = Open("libtalven-no-such-library.so.1");
  ASSERT_FALSE(missing.has_value());
  std::string text = missing.error().message();
  EXPECT_TRUE(text.starts_with("load \"libtalven-no-such-library.so.1\": ")) << text;
  EXPECT_NE(text.find("libtalven-no-such-library.so.1: cannot open shared object file"),
            std::string::npos)
      << text;

  auto z = Open("libz.so.1");
  ASSERT_TRUE(z.has_value()) << z.error().message();
  const char* (*version)() = nullptr;
  ASSERT_TRUE(Bind(*z, "zlibVersion", &version).has_value());
  ASSERT_NE(version, nullptr);
  // Calling through the pointer shows that Bind stored a usable address.
  EXPECT_EQ(std::string(version()).substr(0, 2), "1.");

  void* none = nullptr;
  auto st = Bind(*z, "talven_no_such_function", &none);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("talven_no_such_function"), std::string::npos)
      << st.error().message();
  // A failed lookup leaves the caller's pointer as it was.
  EXPECT_EQ(none, nullptr);
  // Closed last, since version points into the library.
  Close(*z);
}

}  // namespace
}  // namespace talven::dynlib
