// produce(): staging, checksums, the manifest and the uploads of an archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "snapshot/archive.h"
#include "snapshot/artifacts.h"
#include "workspace/files.h"

namespace ostrel::snapshot {

namespace {

namespace files = workspace::files;

constexpr unsigned kFileMode = 0644;
constexpr size_t kChunk = 64 * 1024;
constexpr std::string_view kStagingPrefix = "snapshot-";
constexpr std::string_view kUnknownVersion = "unknown";
constexpr std::string_view kSha256Prefix = "sha256:";
constexpr std::string_view kIndexFile = "index";
constexpr char kIndexVariable[] = "GIT_INDEX_FILE=";

bool regular_file(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file where it lies, or an empty stand-in written into the staging folder.
base::Result<std::string> stage_or_empty(const StagingDir& staging, const std::string& path,
                                         const Artifact& a) {
  if (regular_file(path)) return path;
  std::string empty = staging.file(a.file);
  if (auto st = files::write_file(empty, "", kFileMode); !st) return std::unexpected(st.error());
  return empty;
}

template <class T>
base::Status write_json(const std::string& path, const T& value) {
  return files::write_file(path, base::json::to_json(value), kFileMode);
}

base::Result<std::string> build_bundle(const base::ContextPtr& ctx,
                                       const std::vector<std::string>& env,
                                       const std::string& worktree, const std::string& path) {
  auto r = run_git(ctx, env, worktree, {"bundle", "create", path, "--all"}, true);
  if (!r.ok()) {
    return std::unexpected(git_failure("git bundle", r, r.out));
  }
  return path;
}

std::optional<std::string> last_commit(const base::ContextPtr& ctx,
                                       const std::vector<std::string>& env,
                                       const std::string& worktree) {
  auto r = run_git(ctx, env, worktree, {"rev-parse", "HEAD"}, false);
  std::string id(base::trim_ascii_space(r.out));
  if (!r.ok() || id.empty()) return std::nullopt;
  return id;
}

// The worktree's index copied to `copy`; where it has none, one read from HEAD.
base::Status copy_index(const base::ContextPtr& ctx, const std::vector<std::string>& env,
                        const std::vector<std::string>& private_env, const std::string& worktree,
                        const std::string& copy) {
  auto where = run_git(ctx, env, worktree, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (!where.ok()) return std::unexpected(git_failure("read index", where, where.err));
  std::string index(base::trim_ascii_space(where.out));
  std::error_code ec;
  if (std::filesystem::copy_file(index, copy, ec)) return {};
  if (ec != std::errc::no_such_file_or_directory) {
    return base::fail(base::errorf("read index: copy {}: {}", index, ec.message()));
  }
  auto read = run_git(ctx, private_env, worktree, {"read-tree", "HEAD"}, true);
  if (!read.ok()) return std::unexpected(git_failure("read index", read, read.out));
  return {};
}

// How the patch is written, whatever the user's configuration says: no
// external diff or text conversion, no colour, the prefixes and context
// `git apply` expects, no renames or copies, every path from the top, and
// submodules as one line that refuse_other_repositories() has already
// ruled out. Standard output is a file: git checks its own writes to it.
const std::vector<std::string> kPatchWords = {
    "diff",          "HEAD",           "--binary",        "--no-ext-diff",  "--no-textconv",
    "--no-color",    "--src-prefix=a/", "--dst-prefix=b/", "--no-renames",   "--no-relative",
    "--unified=3",   "--submodule=short", "--ignore-submodules=none", "-O/dev/null"};
// The runs on the private index: the two settings the patch's words can't
// pin, and the index read in full (git 2.39's `add --sparse -N` crashes on
// a sparse index).
constexpr workspace::GitSetting kPrivateIndexConfig[] = {
    {"diff.suppressBlankEmpty", "false"},
    {"diff.interHunkContext", "0"},
    {"index.sparse", "false"},
};
constexpr std::string_view kGitlinkMode = "160000";
constexpr std::string_view kNoMode = "000000";

// Another repository's work lies in the worktree as a gitlink: a nested
// repository that marking took in, or a submodule whose commit or files
// differ from HEAD's. A patch carries neither, so the archive names them
// and fails rather than answer without them.
base::Status refuse_other_repositories(const base::ContextPtr& ctx,
                                       const std::vector<std::string>& private_env,
                                       const std::string& worktree) {
  auto raw = run_git(ctx, private_env, worktree,
                     {"diff-index", "--raw", "-z", "--no-renames", "--ignore-submodules=none", "HEAD"});
  if (!raw.ok()) return std::unexpected(git_failure("git diff-index", raw, raw.err));
  // Records ":MODE MODE ID ID STATUS\0PATH\0".
  std::vector<std::string> refused;
  std::string_view rest = raw.out;
  while (!rest.empty()) {
    size_t head_end = rest.find('\0');
    if (head_end == std::string_view::npos) break;
    std::string_view head = rest.substr(0, head_end);
    rest.remove_prefix(head_end + 1);
    size_t path_end = rest.find('\0');
    std::string_view path = rest.substr(0, path_end);
    rest.remove_prefix(path_end == std::string_view::npos ? rest.size() : path_end + 1);
    if (head.size() < 14) continue;
    std::string_view from = head.substr(1, 6), to = head.substr(8, 6);
    if (from != kGitlinkMode && to != kGitlinkMode) continue;
    refused.push_back(fmt::format("{} ({})", base::quote(path),
                                  from == kNoMode ? "a git repository of its own, untracked"
                                                  : "changes inside a submodule"));
  }
  if (refused.empty()) return {};
  return base::fail(base::errorf("archive patch: another repository's work can't be archived: {}",
                                 fmt::join(refused, ", ")));
}

// The patch applies to the commit it was made against, checked in an index
// of that commit's own: restore would otherwise meet the fault with the
// archive long answered.
base::Status check_patch(const base::ContextPtr& ctx, const std::vector<std::string>& private_env,
                         const std::string& worktree, const std::string& patch_path) {
  struct stat st;
  if (::stat(patch_path.c_str(), &st) == 0 && st.st_size == 0) return {};
  auto read = run_git(ctx, private_env, worktree, {"read-tree", "HEAD"}, true);
  if (!read.ok()) return std::unexpected(git_failure("check patch", read, read.out));
  auto apply = run_git(ctx, private_env, worktree,
                       {"apply", "--cached", "--check", "--whitespace=nowarn", patch_path}, true);
  if (!apply.ok()) return std::unexpected(git_failure("check patch", apply, apply.out));
  return {};
}

base::Status upload_all(const base::ContextPtr& ctx,
                        const std::vector<protocol::ArchiveUpload>& uploads,
                        const std::array<std::string, kArtifacts.size()>& staged,
                        HttpClient& client) {
  std::map<std::string_view, std::string> urls;
  for (const auto& u : uploads) {
    auto a = artifact_by_key(u.artifact);
    if (!a) {
      return base::fail(base::errorf("upload requested for unknown artifact {}", base::quote(u.artifact)));
    }
    urls[a->key] = u.url;
  }
  for (const Artifact& a : kArtifacts) {
    if (urls[a.key].empty()) {
      return base::fail(base::errorf("archive request is missing the {} upload URL", a.key));
    }
  }
  // Every URL is checked before the first upload, so that none goes out of a
  // request that cannot be completed.
  for (const Artifact& a : kArtifacts) {
    if (auto st = check_url(urls[a.key]); !st) {
      return std::unexpected(base::wrapf(st.error(), "upload {}: {}", a.key, st.error().message()));
    }
  }
  for (size_t i = 0; i < kArtifacts.size(); i++) {
    const Artifact& a = kArtifacts[i];
    if (auto st = client.put_file(ctx, urls[a.key], staged[i]); !st) {
      return std::unexpected(base::wrapf(st.error(), "upload {}: {}", a.key, st.error().message()));
    }
  }
  return {};
}

}  // namespace

base::Status build_patch(const base::ContextPtr& ctx, const std::vector<std::string>& env,
                         const std::string& worktree, const std::string& private_index,
                         const std::string& patch_path) {
  auto private_env = workspace::with_git_config(base::env_with(env, {kIndexVariable + private_index}),
                                                kPrivateIndexConfig);
  if (auto st = copy_index(ctx, env, private_env, worktree, private_index); !st) {
    return std::unexpected(st.error());
  }
  // Marked intent-to-add, the untracked files show in the diff as new files.
  // One pathspec for the whole tree: a list of names costs git the square of
  // its length to match. With --sparse the files outside a sparse checkout's
  // cone are marked too.
  auto mark = run_git(ctx, private_env, worktree, {"add", "--sparse", "-N", "--", "."}, true);
  if (!mark.ok()) return std::unexpected(git_failure("git add", mark, mark.out));
  if (auto st = refuse_other_repositories(ctx, private_env, worktree); !st) return st;

  // git writes the patch straight into its file: a patch as large as the
  // worktree's untracked files is never held here.
  int fd = ::open(patch_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    auto cause = base::path_error("open", patch_path, errno);
    return std::unexpected(base::wrapf(cause, "write patch: {}", cause.message()));
  }
  base::Command cmd = workspace::git_command(private_env, worktree, kPatchWords);
  cmd.stdout_fd = fd;
  auto diff = base::run(ctx, cmd);
  ::close(fd);
  if (!diff.ok()) return std::unexpected(git_failure("git diff", diff, diff.err));
  return check_patch(ctx, private_env, worktree, patch_path);
}

base::Result<Checksum> checksum_file(const std::string& path) {
  std::string name = files::base_name(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto cause = base::path_error("open", path, errno);
    return std::unexpected(base::wrapf(cause, "open {}: {}", name, cause.message()));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::fail(base::errorf("checksum {}: sha256 unavailable", name));
  }
  std::vector<unsigned char> buf(kChunk);
  int64_t size = 0;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto cause = base::path_error("read", path, errno);
      return std::unexpected(base::wrapf(cause, "checksum {}: {}", name, cause.message()));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    size += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string text(kSha256Prefix);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; i++) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xf]);
  }
  return Checksum{std::move(text), size};
}

base::Result<Manifest> produce(const base::ContextPtr& ctx, const ArchiveInput& in,
                               HttpClient& client) {
  auto staging = StagingDir::create(kStagingPrefix, in.data_root);
  if (!staging) {
    return std::unexpected(
        base::wrapf(staging.error(), "snapshot staging dir: {}", staging.error().message()));
  }
  // Staged paths in artefact order.
  std::array<std::string, kArtifacts.size()> staged;

  auto conversation = stage_or_empty(*staging, in.transcript_path, kConversation);
  if (!conversation) return std::unexpected(conversation.error());
  staged[0] = *conversation;
  auto cast = stage_or_empty(*staging, in.cast_path, kCast);
  if (!cast) return std::unexpected(cast.error());
  staged[1] = *cast;
  auto bundle = build_bundle(ctx, in.env, in.worktree, staging->file(kBundle.file));
  if (!bundle) return std::unexpected(bundle.error());
  staged[2] = *bundle;
  staged[3] = staging->file(kPatch.file);
  if (auto st = build_patch(ctx, in.env, in.worktree, staging->file(kIndexFile), staged[3]); !st) {
    return std::unexpected(st.error());
  }
  staged[4] = staging->file(kSummary.file);
  if (auto st = write_json(staged[4], in.summary); !st) return std::unexpected(st.error());

  // Checksums and sizes keyed by file name, written in the names' byte order.
  std::map<std::string, Checksum> sums;
  for (size_t i = 0; i < kChecksummed; i++) {
    auto sum = checksum_file(staged[i]);
    if (!sum) return std::unexpected(sum.error());
    sums.emplace(kArtifacts[i].file, std::move(*sum));
  }

  Manifest m;
  m.workspace_id = in.workspace_id;
  m.ostrel_version = kOstrelVersion;
  std::string version(base::trim_ascii_space(in.claude_version));
  m.claude_version = version.empty() ? std::string(kUnknownVersion) : version;
  m.session_id = in.session_id;
  m.conversation = kConversation.file;
  m.cast = kCast.file;
  m.tree = Tree{std::string(kTreeKind), std::string(kBundle.file), std::string(kPatch.file)};
  m.summary = kSummary.file;
  for (const auto& [name, sum] : sums) {
    m.checksums[name] = sum.text;
    m.sizes[name] = sum.size;
  }
  m.started_at = in.summary.started_at;
  m.archived_at = in.archived_at;
  m.last_commit = last_commit(ctx, in.env, in.worktree);
  m.last_message = in.summary.last_assistant_message;
  m.token_usage = SortedTokenUsage::of(in.summary.token_usage);
  m.changed_files = in.summary.changed_files;

  staged[5] = staging->file(kManifest.file);
  if (auto st = write_json(staged[5], m); !st) return std::unexpected(st.error());
  if (auto st = upload_all(ctx, in.uploads, staged, client); !st) return std::unexpected(st.error());
  return m;
}

}  // namespace ostrel::snapshot
