// Tests of minisign keys and signatures, both forms.
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "tests/support/support.h"
#include "tests/update_server/release.h"

namespace ostrel::updater {
namespace {

namespace fs = std::filesystem;
using testsupport::SigningKey;

class MinisignTest : public testing::Test {
 protected:
  MinisignTest() {
    file_ = dir_.path() / "package.tar.gz";
    testsupport::write_file(file_, data_);
  }
  // Checks the file against a signature file with key_ as the configured key.
  base::Status verify(const std::string& sig_file, uint64_t legacy_limit = 1 << 20) {
    auto key = parse_public_key(key_.public_key_config());
    EXPECT_TRUE(key);
    auto sig = parse_signature(testsupport::base64(sig_file));
    if (!sig) return base::fail(sig.error());
    return verify_file(*key, *sig, file_, legacy_limit);
  }

  testsupport::TempDir dir_;
  fs::path file_;
  std::string data_ = std::string(100000, 'p') + "end";
  SigningKey key_;
};

TEST_F(MinisignTest, BothSignatureFormsVerify) {
  EXPECT_TRUE(verify(key_.signature_file(data_, true)));
  EXPECT_TRUE(verify(key_.signature_file(data_, false)));
}

// A legacy signature makes the whole file be read into memory: only up to
// the package limit. A prehashed one streams and is not limited here.
TEST_F(MinisignTest, LegacySignatureOfAFileOverTheLimitIsRefused) {
  const uint64_t limit = data_.size() - 1;
  auto legacy = verify(key_.signature_file(data_, false), limit);
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().message(), "verify signature: a legacy signature covers at most 100002 bytes");
  EXPECT_TRUE(verify(key_.signature_file(data_, false), data_.size()));
  EXPECT_TRUE(verify(key_.signature_file(data_, true), limit));
}

TEST_F(MinisignTest, RefusesWhatDoesNotMatch) {
  SigningKey other;
  std::string good = key_.signature_file(data_);

  // Another key (another key id).
  auto r = verify(other.signature_file(data_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "verify signature: made with another key than the configured one");

  // Another key with our key id: the signature itself fails.
  other.id = key_.id;
  r = verify(other.signature_file(data_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "verify signature: the package does not match its signature");

  // The file changed after signing, in either form.
  testsupport::write_file(file_, data_ + "x");
  for (bool prehashed : {true, false}) {
    r = verify(key_.signature_file(data_, prehashed));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "verify signature: the package does not match its signature");
  }
  testsupport::write_file(file_, data_);

  // The trusted comment edited after signing.
  std::string edited = good;
  edited.replace(edited.find("timestamp:1"), 11, "timestamp:2");
  r = verify(edited);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "verify signature: the trusted comment does not match its signature");
}

TEST_F(MinisignTest, MalformedInputs) {
  EXPECT_FALSE(parse_public_key("not base64 !"));
  EXPECT_FALSE(parse_public_key(testsupport::base64("untrusted comment: x\nRWQ=\n")));
  EXPECT_FALSE(parse_public_key(testsupport::base64("no comment\n" + std::string(56, 'A') + "\n")));
  EXPECT_FALSE(parse_signature("@@@"));
  std::string sig = key_.signature_file(data_);
  EXPECT_FALSE(parse_signature(testsupport::base64(sig.substr(0, sig.rfind("trusted")))));
}

// The minisign tool's own keys and signatures, both forms, when the tool is
// installed.
TEST_F(MinisignTest, KeysAndSignaturesOfTheMinisignTool) {
  if (!base::look_path("minisign")) GTEST_SKIP() << "minisign is not installed";
  auto pub = dir_.path() / "k.pub", sec = dir_.path() / "k.key";
  auto run = [&](std::vector<std::string> argv) {
    base::Command c;
    c.argv = std::move(argv);
    c.combine_output = true;
    auto r = base::run(base::Context::background(), c);
    EXPECT_TRUE(r.ok()) << r.out;
  };
  run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
  auto key = parse_public_key_file(testsupport::read_file(pub));
  ASSERT_TRUE(key) << key.error().message();
  for (bool legacy : {false, true}) {
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec.string(), "-t", "trusted words", "-m", file_.string()};
    if (legacy) argv.push_back("-l");
    run(argv);
    auto sig = parse_signature_file(testsupport::read_file(file_.string() + ".minisig"));
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "trusted words");
    EXPECT_TRUE(verify_file(*key, *sig, file_, 1 << 20));
  }
}

}  // namespace
}  // namespace ostrel::updater
