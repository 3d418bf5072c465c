// The real-`claude` test setting.
#include "tests/claude_e2e/real_claude_fixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/support.h"

namespace e2e {

namespace fs = std::filesystem;
using Value = base::json::Value;

// The npm-installed `claude` in the build tree; SetUp requires `claude` to be there, and
// start_agent_with_claude puts this folder first on PATH, ahead of any system copy.
std::string real_claude_dir() { return std::string(LUMARIS_BINARY_DIR) + "/real-claude/node_modules/.bin"; }

// Collects events until done holds for all events gathered so far. It checks done before each
// read, so a condition already met returns true without blocking. If the stream gives no block,
// the answer is done's verdict on what was collected.
bool EventReader::read_until(const std::function<bool(const std::vector<Value>&)>& done,
                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(events_)) {
    // The remaining time is recomputed on every pass, so many small blocks together still stay
    // within one timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto block = sse_->next_block(left);
    if (!block) return done(events_);
    // "id: N\ndata: JSON\n\n"; a keepalive holds no data line.
    size_t at = block->find("data: ");
    // Keepalives, and any block without a data line, are skipped.
    if (at == std::string::npos) continue;
    // For "id: 3\ndata: {}\n\n", at is 6, the payload starts at 12, end is 14, and the length is
    // 14-6-6=2, giving "{}". With no newline, end is npos and substr takes the rest of the block.
    size_t end = block->find('\n', at);
    auto v = base::json::parse(block->substr(at + 6, end - at - 6), base::json::Extent::kWholeText);
    // Data that does not parse is dropped without a trace.
    if (v) events_.push_back(std::move(*v));
  }
  return true;
}

void EventReader::drain(std::chrono::milliseconds quiet) {
  // done is never true, so this reads for the whole quiet span rather than until a gap of silence.
  // It stops early only when the stream gives no more blocks.
  read_until([](const std::vector<Value>&) { return false; }, quiet);
}

std::vector<std::string> EventReader::user_texts(const std::vector<Value>& events) {
  std::vector<std::string> out;
  for (const Value& e : events) {
    // Only "message" events whose role is "user" count.
    if (e.value("t", "") != "message" || e.value("role", "") != "user") continue;
    const Value& content = e["content"];
    if (content.is_string()) {
      out.push_back(content.get<std::string>());
      continue;
    }
    if (!content.is_array()) continue;
    std::string text;
    bool any = false;
    // Text blocks are joined with no separator, and other block types are ignored. An array
    // holding no text block adds nothing, so tool-result turns are not counted as user texts.
    for (const Value& b : content) {
      if (b.value("type", "") != "text") continue;
      text += b.value("text", "");
      any = true;
    }
    if (any) out.push_back(text);
  }
  return out;
}

int EventReader::count_user(const std::vector<Value>& events, const std::string& text) {
  int n = 0;
  // Counts exact matches only; the tests use this to require each sent message to appear exactly
  // once.
  for (const std::string& t : user_texts(events)) n += t == text ? 1 : 0;
  return n;
}

void RealClaudeFixture::SetUp() {
  AgentFixture::SetUp();
  ASSERT_TRUE(fs::exists(real_claude_dir() + "/claude"))
      << "the pinned claude is not installed in the build tree: scripts/test.sh installs it";
  ASSERT_FALSE(api.base_url().empty());
  // The key is approved by default. A test that wants the key question calls
  // write_claude_config(false) again, which overwrites this file.
  write_claude_config(/*approve_key=*/true);
}

void RealClaudeFixture::write_claude_config(bool approve_key) {
  Value config{{"hasCompletedOnboarding", true}, {"lastOnboardingVersion", kRealClaudeVersion}};
  if (approve_key) {
    // This needs api_key to be at least 20 characters long; substr throws otherwise.
    config["customApiKeyResponses"] = {{"approved", {api_key.substr(api_key.size() - 20)}},
                                       {"rejected", Value::array()}};
  }
  // This rewrites the whole file, dropping any earlier trust_folder entries, so trust folders
  // after this call.
  testsupport::write_file(home / ".claude.json", config.dump(2));
}

Value RealClaudeFixture::claude_config() {
  // A missing or unparsable file yields a default Value.
  return base::json::parse(testsupport::read_file(home / ".claude.json"), base::json::Extent::kWholeText)
      .value_or(Value());
}

void RealClaudeFixture::trust_folder(const std::string& folder) {
  // Read, modify and write back, so the key approval and onboarding fields survive.
  Value config = claude_config();
  config["projects"][folder]["hasTrustDialogAccepted"] = true;
  testsupport::write_file(home / ".claude.json", config.dump(2));
}

void RealClaudeFixture::start_agent_with_claude(const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"ANTHROPIC_API_KEY=" + api_key, "ANTHROPIC_BASE_URL=" + api.base_url()};
  // `claude` refuses to bypass permissions for root unless told it runs in
  // a sandbox, which a test's private home and model API are.
  if (::geteuid() == 0) env.push_back("IS_SANDBOX=1");
  env.insert(env.end(), extra.begin(), extra.end());
  start_agent(real_claude_dir() + ":/usr/local/bin:/usr/bin:/bin", env);
}

std::string RealClaudeFixture::create_workspace(const std::string& id) {
  auto created = call("POST", "/workspaces", id,
                      R"({"workspaceId":")" + id + R"(","branch":"b-)" + id + R"(","repoPath":")" +
                          repo.string() + R"("})");
  EXPECT_EQ(created.status, 200) << created.body;
  // Returns an empty string when the response has no worktree.
  return json(created).value("worktree", "");
}

testsupport::HttpResponse RealClaudeFixture::start(const std::string& id) {
  return call("POST", "/workspaces/" + id + "/start", id);
}

testsupport::HttpResponse RealClaudeFixture::send(const std::string& id, const std::string& content) {
  return call("POST", "/workspaces/" + id + "/message", id, Value{{"content", content}}.dump());
}

EventReader RealClaudeFixture::events(const std::string& id) {
  auto sse = testsupport::SseClient::open(agent->addr(), "/events?token=" + token(id));
  EXPECT_TRUE(sse) << (sse ? "" : sse.error().message());
  return EventReader(sse ? std::move(*sse) : nullptr);
}

std::string RealClaudeFixture::screen(const std::string& id) {
  std::string out;
  // In "=ws-ID:", the "=" asks tmux for an exact session-name match, and the trailing ":" selects
  // that session's current window.
  tmux.run({"capture-pane", "-p", "-t", "=ws-" + id + ":"}, &out);
  return out;
}

bool RealClaudeFixture::wait_screen(const std::string& id, const std::string& text,
                                    std::chrono::milliseconds timeout) {
  return testsupport::poll_until([&] { return screen(id).find(text) != std::string::npos; }, timeout);
}

bool RealClaudeFixture::session_running(const std::string& id) {
  std::string out;
  if (!tmux.run({"display-message", "-p", "-t", "=ws-" + id + ":", "#{pane_dead}"}, &out)) return false;
  // tmux prints 0 for a live pane. A failed command, such as one for a missing session, counts as
  // not running.
  return out.starts_with("0");
}

std::vector<Value> RealClaudeFixture::transcript(const std::string& worktree) {
  // The slug is the canonical path with every non-alphanumeric byte turned into '-', e.g.
  // "/tmp/a_b" becomes "-tmp-a-b".
  std::string slug = fs::canonical(worktree).string();
  for (char& c : slug) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  std::vector<Value> lines;
  fs::path dir = home / ".claude" / "projects" / slug;
  std::error_code ec;
  // A missing folder sets ec and leaves the result empty. Lines from every .jsonl file are
  // appended in directory order, and lines that fail to parse are skipped.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (auto v = base::json::parse(line, base::json::Extent::kWholeText)) lines.push_back(std::move(*v));
    }
  }
  return lines;
}

}  // namespace e2e
