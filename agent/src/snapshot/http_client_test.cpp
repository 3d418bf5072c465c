// The HTTP client against the storage stand-in: the exact upload headers,
// redirects, the schemes it refuses, error answers, downloads, cancellation
// and proxies.
#include "snapshot/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include "snapshot/archive.h"
#include "tests/storage/storage_stand_in.h"
#include "tests/support/support.h"

namespace ostrel::snapshot {
namespace {

namespace fs = std::filesystem;
using testsupport::StorageStandIn;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(storage.ok()) << "storage stand-in did not start"; }

  // Fills the file with a repeating a..w pattern of period 23, so that equal sizes give equal
  // content.
  std::string file_of(const std::string& name, size_t size) {
    std::string path = (tmp.path() / name).string();
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++) data[i] = static_cast<char>('a' + i % 23);
    testsupport::write_file(path, data);
    return path;
  }
  static std::string hex_of(const std::string& path) {
    auto sum = checksum_file(path);
    return sum ? sum->text.substr(7) : "";
  }

  StorageStandIn storage;
  testsupport::TempDir tmp;
  HttpClient client;
  base::ContextPtr ctx = base::Context::background();
};

// Sizes 0, 10 and 2 MiB cover an empty body, a small one and one past libcurl's 100-continue
// threshold.
TEST_F(HttpClientTest, UploadSendsOnlyTypeAndLength) {
  // Past 1 MiB libcurl would otherwise ask for "100-continue".
  for (size_t size : {size_t{0}, size_t{10}, size_t{2} << 20}) {
    storage.reset();
    std::string path = file_of("body", size);
    ASSERT_TRUE(client.put_file(ctx, storage.url("/a/object"), path)) << size;
    auto log = storage.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "PUT");
    auto names = log[0].header_names();
    std::sort(names.begin(), names.end());
    // Sorted because the header order is not part of the contract; Host comes from libcurl itself.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host"})) << size;
    EXPECT_EQ(log[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(log[0].header("Content-Length"), std::to_string(size));
    EXPECT_TRUE(log[0].complete);
    EXPECT_EQ(log[0].sha256, hex_of(path));
    EXPECT_EQ(testsupport::read_file(storage.stored("/a/object")), testsupport::read_file(path));
  }
}

// 307 and 308 must re-send the same body to /to; 301, 302 and 303 must fail after a single PUT.
TEST_F(HttpClientTest, RedirectedUploadKeepsItsBodyOrFails) {
  std::string path = file_of("body", 100000);
  struct Case {
    int status;
    bool followed;
  };
  for (Case c : {Case{307, true}, Case{308, true}, Case{301, false}, Case{302, false},
                 Case{303, false}}) {
    storage.reset();
    // Each case answers /from with c.status and the body "moved", which is what the expected error
    // text carries.
    ASSERT_TRUE(storage.rule("/from", c.status, "moved", "*", storage.url("/to")));
    auto st = client.put_file(ctx, storage.url("/from"), path);
    auto log = storage.log();
    if (c.followed) {
      ASSERT_TRUE(st) << c.status << ": " << st.error().message();
      ASSERT_EQ(log.size(), 2u) << c.status;
      EXPECT_EQ(log[1].method, "PUT");
      EXPECT_EQ(log[1].path, "/to");
      EXPECT_EQ(log[1].sha256, hex_of(path));
    } else {
      // Never turned into a GET whose success would count as uploaded.
      ASSERT_FALSE(st) << c.status;
      EXPECT_EQ(st.error().message(), "unexpected status " + std::to_string(c.status) + ": moved");
      ASSERT_EQ(log.size(), 1u) << c.status;
      EXPECT_EQ(log[0].method, "PUT");
    }
  }
}

TEST_F(HttpClientTest, SpeaksOnlyHttpAndHttps) {
  std::string body = file_of("body", 10);
  std::string victim = (tmp.path() / "victim").string();
  std::string secret = file_of("secret", 10);
  std::string target = (tmp.path() / "target").string();

  auto put = client.put_file(ctx, "file://" + victim, body);
  EXPECT_FALSE(put);
  EXPECT_FALSE(fs::exists(victim));

  auto get = client.download(ctx, "file://" + secret, target);
  EXPECT_FALSE(get);
  EXPECT_FALSE(fs::exists(target));

  // Nor through a redirect.
  ASSERT_TRUE(storage.rule("/get", 302, "", "GET", "file://" + secret));
  EXPECT_FALSE(client.download(ctx, storage.url("/get"), target));
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(storage.rule("/put", 307, "", "PUT", "file://" + victim));
  EXPECT_FALSE(client.put_file(ctx, storage.url("/put"), body));
  EXPECT_FALSE(fs::exists(victim));
  // body and secret were both made by file_of with 10 bytes, so they are equal only while secret
  // is unchanged.
  EXPECT_EQ(testsupport::read_file(secret), testsupport::read_file(body));
}

TEST_F(HttpClientTest, ControlCharactersInUrlAreRefusedBeforeAnyRequest) {
  std::string body = file_of("body", 10);
  std::string target = (tmp.path() / "target").string();
  // The three-argument string keeps the NUL; the second URL tries to add a header line.
  for (std::string bad : {storage.url("/a") + std::string("\0/b", 3), storage.url("/a\r\nX: y")}) {
    auto put = client.put_file(ctx, bad, body);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), "parse URL: invalid control character in URL");
    EXPECT_FALSE(client.download(ctx, bad, target));
  }
  EXPECT_TRUE(storage.log().empty());
  EXPECT_FALSE(fs::exists(target));
}

// libcurl would guess http for a URL without a scheme; a URL is taken only
// with one of ours, in any case, and shown without its credentials.
TEST_F(HttpClientTest, UrlWithoutHttpSchemeIsRefusedBeforeAnyRequest) {
  // Each refused case expects the message with display_url's form of the URL, credentials and
  // query removed.
  std::string body = file_of("body", 10);
  std::string target = (tmp.path() / "target").string();
  const std::string address = storage.address();
  struct Case {
    std::string url;
    std::string shown;  // "" when the URL is taken
  };
  const std::vector<Case> cases = {
      {address + "/x", address + "/x"},
      {"user:pw@" + address + "/x?sig=s3cret#f", address + "/x"},
      {"//" + address + "/x", "//" + address + "/x"},
      {"ftp://" + address + "/x", "ftp://" + address + "/x"},
      {"httpx://" + address + "/x", "httpx://" + address + "/x"},
      {" http://" + address + "/x", " http://" + address + "/x"},
      {"HTTP://" + address + "/x", ""},
      {"hTtP://" + address + "/y", ""},
  };
  // Refused cases make no request; accepted ones, in upper or mixed case, make one PUT and one
  // GET.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    storage.reset();
    auto put = client.put_file(ctx, c.url, body);
    auto get = client.download(ctx, c.url, target);
    if (c.shown.empty()) {
      EXPECT_TRUE(put) << put.error().message();
      EXPECT_TRUE(get) << get.error().message();
      EXPECT_EQ(storage.log().size(), 2u);
      continue;
    }
    const std::string want = "parse URL: unsupported scheme: \"" + c.shown + "\"";
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), want);
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().message(), want);
    EXPECT_TRUE(storage.log().empty());
    EXPECT_FALSE(fs::exists(target));
  }
}

// A storage that stops sending ends the download instead of holding it.
TEST_F(HttpClientTest, StalledDownloadEnds) {
  // A one-second period makes the stall limit trigger within the test's time.
  HttpClient impatient(StallLimit{.bytes_per_second = 1024, .period = std::chrono::seconds(1)});
  std::string body = file_of("body", 1 << 20);
  ASSERT_TRUE(client.put_file(ctx, storage.url("/big"), body));
  ASSERT_TRUE(storage.throttle(100));
  std::string target = (tmp.path() / "target").string();
  // Run asynchronously so that a download which never ends fails the 30-second wait instead of
  // hanging the test.
  auto result = std::async(std::launch::async, [&] { return impatient.download(ctx, storage.url("/big"), target); });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("Get \"" + storage.url("/big") + "\": ")) << st.error().message();
  // A partial file is left behind, shorter than the 1 MiB object.
  EXPECT_LT(fs::file_size(target), size_t{1} << 20);
}

// The 2000-byte error body must be cut to its first 512 bytes, starting with "head:".
TEST_F(HttpClientTest, ErrorAnswersKeepTheFirst512Bytes) {
  std::string long_body(2000, 'x');
  long_body.replace(0, 5, "head:");
  ASSERT_TRUE(storage.rule("/denied", 403, long_body));
  std::string body = file_of("body", 10);
  auto put = client.put_file(ctx, storage.url("/denied"), body);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "unexpected status 403: " + long_body.substr(0, 512));

  std::string target = (tmp.path() / "target").string();
  auto get = client.download(ctx, storage.url("/missing"), target);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "unexpected status 404: no such object\n");
  EXPECT_FALSE(fs::exists(target));
}

// A refused connection gives a transport error whose text has no password, query or fragment.
TEST_F(HttpClientTest, TransportFailuresHideCredentialsOfTheUrl) {
  std::string body = file_of("body", 10);
  // Port 1 on loopback: nothing listens there.
  auto put = client.put_file(ctx, "http://user:pw@127.0.0.1:1/o?X-Signature=abc#f", body);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().message().starts_with("Put \"http://127.0.0.1:1/o\": ")) << put.error().message();
  EXPECT_EQ(put.error().message().find("abc"), std::string::npos);
  EXPECT_EQ(put.error().message().find("pw"), std::string::npos);
}

// The 300000-byte body spans several chunks and lands in folders that do not yet exist.
TEST_F(HttpClientTest, DownloadsStreamIntoNewFolders) {
  std::string body = file_of("body", 300000);
  ASSERT_TRUE(client.put_file(ctx, storage.url("/o"), body));
  std::string target = (tmp.path() / "new" / "folder" / "o").string();
  ASSERT_TRUE(client.download(ctx, storage.url("/o"), target));
  EXPECT_EQ(testsupport::read_file(target), testsupport::read_file(body));

  // Redirects are followed; an empty answer still makes the file, and a
  // download into an existing file replaces its content.
  ASSERT_TRUE(storage.rule("/moved", 302, "moved elsewhere", "GET", storage.url("/o")));
  std::string empty = file_of("empty", 0);
  ASSERT_TRUE(client.put_file(ctx, storage.url("/empty"), empty));
  std::string other = (tmp.path() / "other").string();
  ASSERT_TRUE(client.download(ctx, storage.url("/moved"), other));
  EXPECT_EQ(testsupport::read_file(other), testsupport::read_file(body));
  // other already holds the 300000 bytes from the redirected download, so a size of 0 shows that
  // it was truncated.
  ASSERT_TRUE(client.download(ctx, storage.url("/empty"), other));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(fs::file_size(other), 0u);
  auto log = storage.log();
  // Only GET entries are checked, because PUT entries also carry the type and length.
  for (const auto& e : log) {
    if (e.method == "GET") {
      EXPECT_EQ(e.header_names(), std::vector<std::string>{"Host"});
    }
  }
}

// The 4 MiB upload is throttled so that cancellation arrives while the body is still being sent.
TEST_F(HttpClientTest, EndingTheContextStopsATransferMidway) {
  std::string body = file_of("body", 4 << 20);
  ASSERT_TRUE(storage.throttle(64 << 10));
  auto cancel = base::Context::with_cancel(ctx);
  auto result = std::async(std::launch::async,
                           [&] { return client.put_file(cancel, storage.url("/slow"), body); });
  ASSERT_TRUE(testsupport::poll_until([&] {
    auto log = storage.log();
    return !log.empty() && log[0].received > 0;
  }));
  cancel->cancel();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto st = result.get();
  ASSERT_FALSE(st);
  // The error must match canceled_error, not a transport error.
  EXPECT_TRUE(st.error().is(base::canceled_error())) << st.error().message();
  // At this pace the stand-in is far from the end of the body.
  EXPECT_FALSE(storage.log()[0].complete);
}

// Works only because kLoopback is added to the environment's no_proxy list; otherwise the put
// would go through the dead proxy on port 1.
TEST_F(HttpClientTest, LoopbackIsNeverProxied) {
  // Nothing listens on port 1: a proxied request would fail.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("no_proxy", "example.invalid", 1);
  std::string body = file_of("body", 10);
  auto st = client.put_file(ctx, storage.url("/p"), body);
  // Restored before the assertion, so a failure leaves no proxy settings for later tests.
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  EXPECT_TRUE(st) << st.error().message();
}

}  // namespace
}  // namespace ostrel::snapshot
