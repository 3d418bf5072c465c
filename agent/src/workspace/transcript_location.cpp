// Where a workspace's transcripts lie, and counting user turns in them.
#include "workspace/transcript_location.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "workspace/files.h"
#include "workspace/turn_counter.h"

namespace ostrel::workspace {

namespace {

constexpr std::string_view kProjectsDir = ".claude/projects";
// Where a running `claude` notes, per process id, the conversation it is on.
constexpr std::string_view kSessionsDir = ".claude/sessions";
constexpr std::string_view kNoteSuffix = ".json";
// A note larger than this is not one.
constexpr size_t kMaxNoteBytes = 64 << 10;
constexpr std::string_view kTranscriptSuffix = ".jsonl";
constexpr size_t kSlugMaxUnits = 200;
constexpr char32_t kReplacement = 0xFFFD;


std::string base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  }
  return out;
}

bool slug_keeps(char16_t unit) {
  return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'Z') ||
         (unit >= u'a' && unit <= u'z');
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A conversation id that names a file of the project folder and nothing
// else: letters, digits, "-" and "_".
bool plain_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string note_path(const std::string& home, int pid) {
  return files::join(files::join(home, kSessionsDir), std::to_string(pid) + std::string(kNoteSuffix));
}

// Whether `a` was modified strictly after `b`.
bool modified_later(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_mtim.tv_sec > sb.st_mtim.tv_sec ||
         (sa.st_mtim.tv_sec == sb.st_mtim.tv_sec && sa.st_mtim.tv_nsec > sb.st_mtim.tv_nsec);
}

// The latest-modified ".jsonl" of `dir` (of equal times the name that sorts
// first); "" when none.
std::string latest_transcript(const std::string& dir) {
  auto entries = files::list_dir(dir);
  if (!entries) return "";
  std::string best;
  timespec best_time{};
  for (const files::DirEntry& e : *entries) {
    if (e.folder || !e.name.ends_with(kTranscriptSuffix)) continue;
    std::string path = files::join(dir, e.name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    // Only a strictly later time replaces the best, so of equal times the
    // name that sorts first wins.
    const timespec& t = st.st_mtim;
    bool later = best.empty() || t.tv_sec > best_time.tv_sec ||
                 (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec);
    if (later) {
      best = path;
      best_time = t;
    }
  }
  return best;
}

std::string resolve_links(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : path;
}

}  // namespace

std::string claude_slug(std::string_view path) {
  std::string name;
  uint32_t hash = 0;  // signed 32-bit arithmetic that wraps, done unsigned
  size_t units = 0;
  auto add = [&](char16_t unit) {
    name.push_back(slug_keeps(unit) ? static_cast<char>(unit) : '-');
    hash = hash * 31u + unit;
    units++;
  };
  while (!path.empty()) {
    auto [cp, len] = base::utf8_decode(path);
    if (len == 0) {  // each invalid byte stands for U+FFFD
      cp = kReplacement;
      len = 1;
    }
    path.remove_prefix(len);
    if (cp > 0xFFFF) {
      char32_t v = cp - 0x10000;
      add(static_cast<char16_t>(0xD800 + (v >> 10)));
      add(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      add(static_cast<char16_t>(cp));
    }
  }
  if (units <= kSlugMaxUnits) return name;
  int64_t h = static_cast<int32_t>(hash);
  return name.substr(0, kSlugMaxUnits) + "-" + base36(static_cast<uint64_t>(h < 0 ? -h : h));
}

std::string claude_project_dir(const std::string& home, const std::string& folder) {
  return files::join(files::join(home, kProjectsDir), claude_slug(resolve_links(folder)));
}

int64_t file_user_turns(const std::string& path) { return TurnCounter().file_turns(path); }

int64_t user_turn_count(const std::string& folder) { return TurnCounter().folder_turns(folder); }

std::string Transcripts::home() const {
  if (home_) return *home_;
  const char* h = getenv("HOME");
  return h ? h : "";
}

std::string Transcripts::project_dir(const std::string& workspace_id) {
  std::string h = home();
  return claude_project_dir(h.empty() ? store_.root() : h, store_.worktree_path(workspace_id));
}

std::string live_conversation(const std::string& home, int pid) {
  if (home.empty() || pid <= 0) return "";
  auto text = files::read_file(note_path(home, pid));
  if (!text || text->size() > kMaxNoteBytes) return "";
  auto note = base::json::parse(*text, base::json::Extent::kWholeText);
  if (!note || !note->is_object()) return "";
  // A note left by an earlier process under a reused id names another pid.
  if (auto p = note->find("pid"); p != note->end() && !(p->is_number_integer() && *p == pid)) {
    return "";
  }
  auto id = note->find("sessionId");
  if (id == note->end() || !id->is_string()) return "";
  const std::string& conversation = id->get_ref<const std::string&>();
  return plain_id(conversation) ? conversation : "";
}

int64_t Transcripts::user_turns(const std::string& workspace_id, TurnCounter& counter, int pid) {
  auto facts = store_.get(workspace_id);
  if (facts && !facts->claude_session_id.empty()) {
    // The session may have moved on from the fixed conversation.
    return counter.file_turns(current(workspace_id, pid).path);
  }
  return counter.folder_turns(project_dir(workspace_id));
}

std::string Transcripts::live_conversation_cached(const std::string& workspace_id,
                                                  const std::string& home, int pid) {
  LiveNote& live = live_[workspace_id];
  struct stat st;
  if (pid <= 0 || stat(note_path(home, pid).c_str(), &st) != 0) {
    live = LiveNote{};
    return "";
  }
  int64_t mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (live.pid != pid || live.mtime_ns != mtime_ns || live.size != st.st_size) {
    live = LiveNote{.pid = pid, .mtime_ns = mtime_ns, .size = st.st_size,
                    .conversation = live_conversation(home, pid)};
  }
  return live.conversation;
}

std::vector<std::string> Transcripts::note_move(const std::string& workspace_id,
                                                const std::optional<WorkspaceFacts>& facts,
                                                const std::string& from, const std::string& to) {
  if (!facts) return {};
  WorkspaceFacts moved = *facts;
  if (moved.conversations.empty()) moved.conversations.push_back(from);
  moved.conversations.push_back(to);
  if (!moved.claude_session_id.empty()) moved.claude_session_id = to;
  if (auto st = store_.set(workspace_id, moved); !st) {
    // The events of the new conversation then count from 0 again.
    base::logf("follow conversation {} of {}: {}", to, workspace_id, st.error().message());
    return facts->conversations;
  }
  return moved.conversations;
}

conversation::Transcript Transcripts::current(const std::string& workspace_id, int pid) {
  // Unlike project_dir, no stand-in for an unknown home: no transcript.
  std::string h = home();
  if (h.empty()) return {};
  std::string dir = claude_project_dir(h, store_.worktree_path(workspace_id));
  auto file_of = [&](const std::string& conversation) {
    return files::join(dir, conversation + std::string(kTranscriptSuffix));
  };
  // The facts are read under the lock: a move noted by another watcher's
  // call must be seen with the conversation it made current.
  std::lock_guard lock(mu_);
  auto facts = store_.get(workspace_id);
  std::vector<std::string> order = facts ? facts->conversations : std::vector<std::string>{};
  const std::string fixed = facts ? facts->claude_session_id : std::string();
  std::string& followed = followed_[workspace_id];
  auto usable = [&](const std::string& conversation) {
    return !conversation.empty() && file_exists(file_of(conversation));
  };
  std::string conversation = live_conversation_cached(workspace_id, h, pid);
  if (!usable(conversation) && !fixed.empty()) {
    // Without word from the process only the conversations known to be
    // ours come into question.
    conversation = followed;
    if (!usable(conversation)) conversation = order.empty() ? std::string() : order.back();
    if (!usable(conversation)) conversation = fixed;
    if (!usable(conversation)) return {};
  } else if (!usable(conversation)) {
    // The project folder holds only this workspace's transcripts; the one
    // followed so far (or moved to last) stays until another is strictly
    // newer: the move to a new transcript touches the old one at the same
    // moment.
    std::string kept = followed;
    if (!usable(kept)) kept = order.empty() ? std::string() : order.back();
    std::string latest = latest_transcript(dir);
    if (latest.empty()) return {};
    if (usable(kept) && !modified_later(latest, file_of(kept))) {
      conversation = kept;
    } else {
      std::string name = files::base_name(latest);
      conversation = name.substr(0, name.size() - kTranscriptSuffix.size());
    }
  }
  if (!followed.empty() && conversation != followed) {
    order = note_move(workspace_id, facts, followed, conversation);
  }
  followed = conversation;
  int64_t base = 0;
  for (size_t i = order.size(); i-- > 0;) {
    if (order[i] == conversation) {
      base = static_cast<int64_t>(i) * kConversationIdStride;
      break;
    }
  }
  return {file_of(conversation), base};
}

void Transcripts::forget(const std::string& workspace_id) {
  std::lock_guard lock(mu_);
  followed_.erase(workspace_id);
  live_.erase(workspace_id);
}

}  // namespace ostrel::workspace
