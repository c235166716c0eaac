#include "pkg/httpserver/payload.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talven::httpserver::internal {
namespace {

const std::string kFile(100, 'f');  // lives as long as the test program

std::vector<std::string> Pieces(const Payload& p) {
  std::vector<std::string> out;
  p.ForEachPiece(99, [&](std::string_view v) { out.emplace_back(v); });
  return out;
}

// Owned bytes are copied and run together; static ones are referred to
// where they lie; what was sent is dropped from the front, however the
// pieces fall.
TEST(Payload, KeepsOwnedAndStaticPiecesInOrderAndDropsWhatWasSent) {
  Payload p("head|");
  p.AppendStatic(kFile);
  p.Append("|tail");
  p.Append("!");
  ASSERT_EQ(p.size(), 5 + kFile.size() + 6);
  EXPECT_EQ(p.Flatten(), "head|" + kFile + "|tail!");
  bool refers = false;
  p.ForEachPiece(99, [&](std::string_view v) { refers |= v.data() == kFile.data(); });
  EXPECT_TRUE(refers) << "the static piece was copied";
  EXPECT_EQ(Pieces(p).size(), 3u);
  EXPECT_EQ(p.Prefix(7), "head|ff");

  for (size_t cut : {3, 2, 50, 50, 2, 4}) {
    std::string before = p.Flatten();
    p.Consume(cut);
    EXPECT_EQ(p.Flatten(), before.substr(cut)) << cut;
    EXPECT_EQ(p.size(), before.size() - cut) << cut;
  }
  p.Consume(100);
  EXPECT_TRUE(p.empty());
  EXPECT_TRUE(Pieces(p).empty());

  Payload a("x");
  a.Consume(1);
  Payload b("y");
  b.AppendStatic(kFile);
  b.Consume(1);
  a.Append(std::move(b));  // b's sent byte stays sent
  EXPECT_EQ(a.Flatten(), kFile);
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace talven::httpserver::internal
