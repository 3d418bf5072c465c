// Where a workspace's transcripts lie, and counting user turns in them.
#include "workspace/transcript_location.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "base/utf8.h"
#include "workspace/files.h"
#include "workspace/turn_counter.h"

namespace ostrel::workspace {

namespace {

constexpr std::string_view kProjectsDir = ".claude/projects";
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

int64_t Transcripts::user_turns(const std::string& workspace_id, TurnCounter& counter) {
  std::string dir = project_dir(workspace_id);
  auto facts = store_.get(workspace_id);
  if (facts && !facts->claude_session_id.empty()) {
    return counter.file_turns(
        files::join(dir, facts->claude_session_id + std::string(kTranscriptSuffix)));
  }
  return counter.folder_turns(dir);
}

std::string Transcripts::current(const std::string& workspace_id) {
  // Unlike project_dir, no stand-in for an unknown home: no transcript.
  std::string h = home();
  if (h.empty()) return "";
  std::string dir = claude_project_dir(h, store_.worktree_path(workspace_id));
  auto facts = store_.get(workspace_id);
  if (facts && !facts->claude_session_id.empty()) {
    std::string path = files::join(dir, facts->claude_session_id + std::string(kTranscriptSuffix));
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? path : "";
  }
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

}  // namespace ostrel::workspace
