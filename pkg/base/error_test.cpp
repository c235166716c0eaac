/*
 * Checks that identity and typed details survive wrapping and joining, that errno values map to
 * the right sentinels, and that a Result holds a value or an error. Identity belongs to the error
 * object, so equal texts are also compared to show that they do not match.
 */
#include "pkg/base/error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace talven {
namespace {

const Error ErrSample = Error::Sentinel("sample failure");

TEST(ErrorTest, WrapKeepsIdentityThroughLayers) {
  Error inner = ErrSample.Wrap("open store");
  // Wrapf keeps inner as the cause but does not add its text, so the message has to be passed as
  // an argument.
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

TEST(ErrorTest, TypedDetailsAreFoundThroughWrappingAndJoins) {
  struct Where {
    std::string file;
    int line = 0;
  };
  Error leaf = Error::WithDetail("bad line", Where{"a.txt", 3}, {ErrSample});
  EXPECT_EQ(leaf.message(), "bad line");
  EXPECT_TRUE(Is(leaf, ErrSample));
  // The detail lies three levels down: "start" wraps "two", whose second cause "load" wraps leaf.
  // The search has to go on past "other", which carries none.
  Error outer = Error::Join("two", {Error::New("other"), leaf.Wrap("load")}).Wrap("start");
  const Where* w = As<Where>(outer);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->file, "a.txt");
  EXPECT_EQ(w->line, 3);
  // The first in the chain wins; another type or a plain error has none.
  Error both = Error::WithDetail("outer", Where{"b.txt", 1}, {leaf});
  EXPECT_EQ(As<Where>(both)->file, "b.txt");
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(As<Where>(Error::New("plain")), nullptr);
  // A default-made error has neither detail nor causes, so the search ends at once.
  EXPECT_EQ(As<Where>(Error()), nullptr);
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
  // The formatter prints the message alone, without the causes.
  EXPECT_EQ(fmt::format("{}", ErrSample), "sample failure");
}

}  // namespace
}  // namespace talven
