// The worktree's changed files and one file's diff, read from git status and git diff.
#include "workspace/changes.h"

#include "base/utf8.h"
#include "workspace/git.h"
#include "workspace/service.h"
#include "workspace/store.h"

namespace ostrel::workspace {

const base::Error& invalid_path_error() {
  static const base::Error e("invalid changed file path");
  return e;
}

const base::Error& not_in_change_set_error() {
  static const base::Error e("file is not part of this workspace change set");
  return e;
}

std::vector<protocol::ChangedFile> parse_changed_files(std::string_view output) {
  std::vector<protocol::ChangedFile> files;
  bool skip_next = false;
  size_t start = 0;
  // The `<=` lets the record after the last NUL be read; it is empty and ends the loop. Records
  // past kMaxChangedFiles are never read.
  while (start <= output.size() && files.size() < kMaxChangedFiles) {
    size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view entry = output.substr(start, end - start);
    start = end + 1;
    if (skip_next) {
      skip_next = false;
      continue;
    }
    // A record of three bytes or fewer has no path after its two codes and the space, so it is
    // skipped. At the end of the output it ends the loop.
    if (entry.size() <= 3) {
      if (end == output.size()) break;
      continue;
    }
    std::string_view xy = entry.substr(0, 2);
    auto has = [&](char c) { return xy.find(c) != std::string_view::npos; };
    std::string status;
    // The order of checks decides mixed codes. "AD" counts as added and "RD" as deleted, because A
    // and D are tested before R and C.
    if (xy == "??") {
      status = "untracked";
    } else if (has('A')) {
      status = "added";
    } else if (has('D')) {
      status = "deleted";
    } else if (!has('R') && !has('C')) {
      status = "modified";
    } else {
      status = "renamed";
    }
    files.push_back(protocol::ChangedFile{std::string(entry.substr(3)), status, 0, 0});
    // With -z, a rename or copy is followed by a separate record holding its source path. That
    // record is consumed here so it is never listed; this still happens for "RD", whose status
    // came out as deleted.
    if (has('R') || has('C')) skip_next = true;
  }
  return files;
}

// Rejects empty paths, embedded NULs, a leading '/' or ':', and doubled slashes. Each piece
// between '/' or '\' separators must not be exactly "." or "..". So "a\..\b" fails, and "..."
// passes.
bool safe_relative_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '/' || path.front() == ':') return false;
  if (path.find("//") != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece == "." || piece == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string limit_text(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The longest prefix that is valid as a whole: up to the first invalid
  // sequence, and never through a character that the limit cuts apart.
  std::string_view head = text.substr(0, limit);
  size_t valid = 0;
  while (valid < head.size()) {
    auto c = static_cast<unsigned char>(head[valid]);
    if (c < 0x80) {
      valid++;
      continue;
    }
    // Non-ASCII bytes go through utf8_decode on the rest of the head. A length of 0 ends the
    // prefix. With 3-byte characters and a limit of 200000, 66666 whole characters fill 199998
    // bytes. The next character has only two bytes inside the head, so the cut falls at 199998.
    auto [cp, len] = base::utf8_decode(head.substr(valid));
    if (len == 0) break;
    valid += len;
  }
  std::string out(head.substr(0, valid));
  // The note is added after the cut, so a truncated result is longer than `limit` by the note's
  // size.
  out.append(kDiffTruncatedNote);
  return out;
}

base::Result<std::vector<protocol::ChangedFile>> Service::changes(
    const base::ContextPtr& ctx, const std::string& workspace_id) {
  auto facts = store_->load(workspace_id);
  if (!facts) return std::unexpected(facts.error());
  // An in-place workspace reports no changes without running git. Facts that are missing (an empty
  // optional) still lead to git status in the worktree path.
  if (*facts && (*facts)->in_place) return std::vector<protocol::ChangedFile>{};
  // -z keeps paths unquoted and unescaped, so names with quotes or newlines arrive as they are.
  // --untracked-files=all lists each untracked file rather than its folder.
  auto out = git_->raw(ctx, worktree_path(workspace_id),
                     {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  if (!out) return std::unexpected(out.error());
  return parse_changed_files(*out);
}

base::Result<std::string> Service::file_diff(const base::ContextPtr& ctx,
                                             const std::string& workspace_id,
                                             const std::string& path) {
  // The path is checked before any git runs. It must then also match a listed path exactly, so
  // only files git reports as changed can be diffed.
  if (!safe_relative_path(path)) return base::fail(invalid_path_error());
  auto files = changes(ctx, workspace_id);
  if (!files) return std::unexpected(files.error());
  const protocol::ChangedFile* found = nullptr;
  for (const auto& f : *files) {
    if (f.path == path) {
      found = &f;
      break;
    }
  }
  if (found == nullptr) return base::fail(not_in_change_set_error());
  if (found->status == "untracked") return std::string(kUntrackedDiffText);

  const std::string wt = worktree_path(workspace_id);
  auto diff = [&](std::optional<std::string> against) {
    // --literal-pathspecs is a global option, so it comes before "diff" and makes the path match
    // literally. --no-ext-diff and --no-textconv keep configured diff drivers and converters from
    // running.
    std::vector<std::string> words = {"--literal-pathspecs", "diff", "--no-ext-diff",
                                      "--no-textconv"};
    if (against) words.push_back(*against);
    words.push_back("--");
    words.push_back(path);
    return git_->raw(ctx, wt, words);
  };
  auto head = diff("HEAD");
  if (!head) return std::unexpected(head.error());
  // A non-empty diff against HEAD covers staged and unstaged changes together and is returned
  // alone.
  if (!head->empty()) return limit_text(*head, kMaxDiffBytes);
  auto staged = diff("--cached");
  if (!staged) return std::unexpected(staged.error());
  auto unstaged = diff(std::nullopt);
  if (!unstaged) return std::unexpected(unstaged.error());
  // With nothing against HEAD, the index can still differ in one direction and the worktree in the
  // other. The staged diff comes first, then the worktree diff, and the joined text is limited as
  // one.
  return limit_text(*staged + *unstaged, kMaxDiffBytes);
}

}  // namespace ostrel::workspace
