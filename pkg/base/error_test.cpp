#include "pkg/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace talven {
namespace {

const Error ErrSample = Error::Sentinel("sample failure");

TEST(ErrorTest, WrapKeepsIdentityThroughLayers) {
  Error inner = ErrSample.Wrap("open store");
  Error outer = Wrapf(inner, "init memory: {}", inner.message());
  EXPECT_EQ(outer.message(), "init memory: open store: sample failure");
  EXPECT_TRUE(Is(outer, ErrSample));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, Error::Sentinel("sample failure")));  // same text, other identity
  EXPECT_FALSE(Is(Error::New("sample failure"), ErrSample));
}

TEST(ErrorTest, JoinSearchesEveryCause) {
  Error a = Error::New("a");
  Error joined = Error::Join("a; b", {a, ErrSample});
  EXPECT_TRUE(Is(joined, ErrSample));
  EXPECT_TRUE(Is(joined, a));
}

TEST(ErrorTest, ErrnoErrorsReadLikeGoAndCarryIdentity) {
  Error e = ErrnoError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_TRUE(Is(ErrnoError("mkdir", "/d", EEXIST), ErrExist));
  EXPECT_TRUE(Is(ErrnoError("open", "/d", EACCES), ErrPermission));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("nope");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().message(), "nope");
  EXPECT_EQ(fmt::format("{}", ErrSample), "sample failure");
}

}  // namespace
}  // namespace talven
