// The archive and restore routes against the real server: the order of the
// token, body and field checks, the operations' failures as 500, the
// manifest as the answer, and a client that leaves in the middle of an upload.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "server/test_server.h"
#include "snapshot/test_archive.h"
#include "tests/support/http_connection.h"

namespace ostrel::server {
namespace {

namespace fs = std::filesystem;
using harness::TestServer;
using testsupport::HttpConnection;

// Builds the error body the server answers with, including its trailing newline. Code and message
// are inserted without JSON escaping, so only text without quotes or backslashes can be used.
std::string error_body(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) + "\"}}\n";
}

class ArchiveRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(storage.ok()); }

  std::string uploads_json(const std::string& prefix, size_t count = 6) const {
    std::string out = "[";
    for (size_t i = 0; i < count; i++) {
      const auto& a = snapshot::kArtifacts[i];
      if (i) out += ",";
      out += R"({"artifact":")" + std::string(a.key) + R"(","url":")" +
             storage.url(prefix + "/" + std::string(a.file)) + "\"}";
    }
    return out + "]";
  }
  // Puts a git repository at the path the service uses for this workspace's worktree, so archive
  // has something to read.
  fs::path make_repo(const std::string& id) {
    fs::path dir = server.service().managed_worktree_path(id);
    testsupport::init_repo(dir);
    return dir;
  }

  // Declared before the server, so it is constructed before the server's threads start and
  // destroyed after they stop.
  snapshot::testing::PrivateTmpdir tmpdir;  // set before the server's threads start
  TestServer server{harness::TestServerOptions{.workspace = true}};
  testsupport::StorageStandIn storage;
};

TEST_F(ArchiveRoutesTest, ChecksInOrderThenTheOperation) {
  make_repo("ws1");
  const std::string ws1 = "Bearer " + TestServer::token("ws1");
  const std::string ws2 = "Bearer " + TestServer::token("ws2");
  const std::string all = "Bearer " + TestServer::token("*");
  // A body that passes every field check, with all upload URLs.
  const std::string complete = R"({"archivedAt":"now","uploads":)" + uploads_json("/x") + "}";
  // These download URLs go to port 1 on loopback. The cases that use them are refused or fail
  // before any download, which the storage and tmpdir checks at the end confirm.
  const std::string downloads = R"([{"artifact":"bundle","url":"http://127.0.0.1:1/b"},)"
                                R"({"artifact":"patch","url":"http://127.0.0.1:1/p"}])";
  const std::string kScope = error_body("UNAUTHORIZED", "Ostrel token does not authorize this workspace");
  const std::string kMalformed = error_body("INVALID_REQUEST", "malformed JSON body");
  const std::string kArchiveRequires =
      error_body("INVALID_REQUEST", "archive requires archivedAt and upload URLs");
  const std::string kRestoreRequires =
      error_body("INVALID_REQUEST", "restore requires a branch and download URLs");
  struct Case {
    std::string name;
    std::string route;
    std::string auth;
    std::string body;
    int status;
    std::string answer;
  };
  // The table shows the order of the checks. With another workspace's token (ws2) or the "*"
  // token, the malformed body "{" still gets 401 rather than 400, so scope is checked before the
  // body is read. After the body parses come the required fields, and only then the operation,
  // whose failures give 500.
  const std::vector<Case> cases = {
      {"no token", "archive", "", complete, 401, error_body("UNAUTHORIZED", "invalid Ostrel token")},
      {"bad token", "restore", "Bearer x.y", "{}", 401, error_body("UNAUTHORIZED", "invalid Ostrel token")},
      {"other workspace before the body", "archive", ws2, "{", 401, kScope},
      {"listing scope", "restore", all, "{", 401, kScope},
      {"unreadable", "archive", ws1, "{", 400, kMalformed},
      {"empty body", "restore", ws1, "", 400, kMalformed},
      {"wrong type", "archive", ws1, R"({"archivedAt":1,"uploads":[]})", 400, kMalformed},
      {"no uploads", "archive", ws1, R"({"archivedAt":"now","uploads":[]})", 400, kArchiveRequires},
      {"no archivedAt", "archive", ws1, R"({"uploads":)" + uploads_json("/x") + "}", 400, kArchiveRequires},
      {"empty branch", "restore", ws1, R"({"branch":"","sessionId":"s","downloads":)" + downloads + "}",
       400, kRestoreRequires},
      {"no downloads", "restore", ws1, R"({"branch":"main","sessionId":"s"})", 400, kRestoreRequires},
      {"no session id", "restore", ws1, R"({"branch":"main","downloads":)" + downloads + "}", 500,
       error_body("INTERNAL", "cannot restore: snapshot has no Claude session id")},
      {"some uploads only", "archive", ws1,
       R"({"archivedAt":"now","uploads":)" + uploads_json("/x", 1) + "}", 500,
       error_body("INTERNAL", "archive request is missing the cast upload URL")},
  };
  for (const auto& c : cases) {
    // A refusal that leaves the body unread closes the connection: one per case.
    HttpConnection conn(server.address());
    // The Authorization header is sent only when the case has a token.
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.auth.empty()) headers.emplace_back("Authorization", c.auth);
    auto r = conn.request("POST", "/workspaces/ws1/" + c.route, headers, c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.answer) << c.name;
  }
  // Refused requests and the failing operations reached no storage.
  EXPECT_TRUE(storage.log().empty());
  // No temporary files were left behind by the operations that started and failed.
  EXPECT_TRUE(tmpdir.entries().empty());
}

// Standard error moved into a file for the object's lifetime.
class CapturedStderr {
 public:
  // Keeps a duplicate of the real fd 2 in `saved_`. The file's descriptor is closed after dup2
  // because fd 2 now holds its own reference to the file.
  CapturedStderr() {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { release(); }
  // Standard error back where it was; what was written meanwhile.
  std::string release() {
    // Resetting `saved_` to -1 lets release run twice, first explicitly and then from the
    // destructor, without restoring or closing twice.
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return testsupport::read_file(path());
  }

 private:
  // The file lives in the TempDir member, so it is removed with the object.
  std::string path() const { return (dir_.path() / "stderr").string(); }
  testsupport::TempDir dir_;
  int saved_ = -1;
};

// Both routes are made to fail in the operation itself, and each failure must leave exactly one
// line naming the operation and the session.
TEST_F(ArchiveRoutesTest, FailuresAreLoggedOnOneLine) {
  make_repo("ws1");
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer " + TestServer::token("ws1")}};
  CapturedStderr err;
  HttpConnection conn(server.address());
  auto archived = conn.request("POST", "/workspaces/ws1/archive", auth,
                               R"({"archivedAt":"now","uploads":)" + uploads_json("/x", 1) + "}");
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->status, 500);
  auto restored = conn.request("POST", "/workspaces/ws1/restore", auth,
                               R"({"branch":"main","downloads":[{"artifact":"bundle","url":"x"}]})");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, 500);
  std::string log = err.release();
  std::vector<std::string> lines;
  // Splits the captured text at '\n'. A last line with no newline is still taken, because npos
  // moves `at` to the end.
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end - at);
    // Keeps only lines about this workspace and drops their first 20 characters, the time prefix
    // written before the message.
    if (line.find(" ws-ws1: ") != std::string::npos) lines.push_back(line.substr(20));  // after the time
    at = end == std::string::npos ? log.size() : end + 1;
  }
  // Each line reads "<op> ws-<id>: <cause>", with the same cause text the 500 answer carried.
  EXPECT_EQ(lines, (std::vector<std::string>{"archive ws-ws1: archive request is missing the cast upload URL",
                                             "restore ws-ws1: cannot restore: snapshot has no Claude session id"}))
      << log;
}

// With all six upload URLs the archive succeeds. The answer body is the manifest it stored, plus a
// newline, and the storage log shows six uploads.
TEST_F(ArchiveRoutesTest, AnswersTheUploadedManifest) {
  make_repo("ws1");
  auto r = testsupport::http_request(
      server.address(), "POST", "/workspaces/ws1/archive",
      {{"Authorization", "Bearer " + TestServer::token("ws1")}},
      R"({"archivedAt":"2026-01-02T03:04:05Z","uploads":)" + uploads_json("/m") + "}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->headers["content-type"], "application/json");
  EXPECT_EQ(r->body, testsupport::read_file(storage.stored("/m/manifest.json")) + "\n");
  EXPECT_EQ(storage.log().size(), 6u);
}

TEST_F(ArchiveRoutesTest, ClientLeavingMidUploadCancelsIt) {
  make_repo("ws1");
  // A transcript far larger than what socket buffers hold, sent slowly.
  std::string big(32 << 20, 'x');
  testsupport::write_file(server.transcript("ws1"), big);
  ASSERT_TRUE(storage.throttle(256 << 10));
  std::string body = R"({"archivedAt":"now","uploads":)" + uploads_json("/d") + "}";
  {
    HttpConnection conn(server.address());
    // Sent raw on one connection so that this scope can close the socket while the server is still
    // uploading.
    std::string request = "POST /workspaces/ws1/archive HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                          TestServer::token("ws1") + "\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_TRUE(conn.send_raw(request));
    // Waits until storage has received bytes of the first upload, so the disconnect lands
    // mid-transfer.
    ASSERT_TRUE(testsupport::poll_until([&] {
      auto log = storage.log();
      return !log.empty() && log[0].received > 0;
    }));
    // Temporary files exist while the upload runs; their removal below shows that cancellation
    // cleans up.
    ASSERT_FALSE(tmpdir.entries().empty());
  }  // the client goes away
  ASSERT_TRUE(testsupport::poll_until([&] { return tmpdir.entries().empty(); }));
  auto log = storage.log();
  // Only one upload was ever started, the conversation transcript, and it stopped short of its
  // full size. So the disconnect cancelled the archive instead of letting it finish or go on to
  // the next artifact.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/d/conversation.jsonl");
  EXPECT_LT(log[0].received, static_cast<int64_t>(big.size()));
}

}  // namespace
}  // namespace ostrel::server
