// Tests of masking terminal batches: split characters and split secrets.
#include "server/pty_output.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace ostrel::server {
namespace {

TEST(PtyOutputTest, CharacterSplitBetweenBatchesArrivesWhole) {
  PtyOutput out({});
  // "€" is E2 82 AC; the batch boundary falls inside it.
  EXPECT_EQ(out.take("ab\xe2\x82"), "ab");
  EXPECT_EQ(out.take("\xac!"), "\xe2\x82\xac!");
  // A byte that can never start a character is not held back.
  EXPECT_EQ(out.take("x\xff"), "x\xff");
  // A rest that never completes is released at the end as it is.
  EXPECT_EQ(out.take("y\xf0\x9f"), "y");
  EXPECT_EQ(out.flush(), "\xf0\x9f");
  EXPECT_EQ(out.flush(), "");
}

TEST(PtyOutputTest, SecretSplitAcrossBatchesIsMaskedAndTheRestComesAtFlush) {
  const std::string secret = "s3cr3t-Value-0123456789";
  PtyOutput out({secret, "other-key"});
  std::string seen;
  seen += out.take("before " + secret.substr(0, 5));
  seen += out.take(secret.substr(5) + " after \xe2\x82");
  seen += out.take("\xac tail");
  EXPECT_TRUE(base::utf8_valid(seen));
  seen += out.flush();
  EXPECT_EQ(seen, "before " + std::string(secret.size(), '*') + " after \xe2\x82\xac tail");
}

}  // namespace
}  // namespace ostrel::server
