// Archive and restore of a repository with 10,000 files and about 50 MB of
// history against the storage stand-in, compared with the git commands they
// run plus a plain-socket upload or download of the same bytes; an archive
// of a worktree with 100,000 untracked files against `git add -A` and
// `git diff --cached --binary` on a scratch copy; and the memory an upload
// of 500 MB adds to the process, and the memory the patch of a 400 MiB
// untracked file adds.
//
//   archive_bench [runs]   (default 3; medians are reported)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "bench/git_fixture.h"
#include "snapshot/archive.h"
#include "snapshot/artifacts.h"
#include "snapshot/restore.h"
#include "workspace/service.h"
#include "tests/storage/storage_stand_in.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using gitbench::die;
using gitbench::git;
using ostrel::snapshot::kArtifacts;

// Sizes are in binary units: `50u << 20` is 52,428,800 bytes, `500u << 20` and `400u << 20` are
// 500 MiB and 400 MiB.
constexpr int kFiles = 10000;
constexpr size_t kHistoryBytes = 50u << 20;
constexpr size_t kBigUpload = 500u << 20;
constexpr int kUntracked = 100000;
constexpr size_t kBigUntracked = 400u << 20;

// Fills the string one 64-bit word at a time, so only whole 8-byte words get random content and
// the last n % 8 bytes stay zero; every caller here asks for a multiple of 8.
std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    memcpy(&s[i], &v, 8);
  }
  return s;
}

// 10,000 files in one commit, then commits that rewrite a tenth of them
// with incompressible content until the history holds about 50 MB; then
// uncommitted edits, untracked files and an ignored one.
void make_big_repo(const fs::path& dir) {
  // A fixed seed gives the same repository content on every run, so figures from different runs
  // compare the same work.
  std::mt19937_64 rng(42);
  fs::create_directories(dir);
  git(dir.string(), {"init", "--quiet", "--initial-branch=main"});
  // File i lives in folder i % 100, e.g. i = 1234 becomes d34/f01234.bin, so the 10,000 files
  // spread evenly over 100 folders.
  auto path_of = [&](int i) { return dir / fmt::format("d{:02}/f{:05}.bin", i % 100, i); };
  for (int d = 0; d < 100; d++) fs::create_directories(dir / fmt::format("d{:02}", d));
  // Counts the bytes committed into history; the first commit adds 10,000 × 1024 = 10,240,000.
  size_t written = 0;
  for (int i = 0; i < kFiles; i++) {
    gitbench::write_text(path_of(i), random_bytes(rng, 1024));
    written += 1024;
  }
  gitbench::write_text(dir / ".gitignore", "*.log\n");
  git(dir.string(), {"add", "-A"});
  git(dir.string(), {"commit", "--quiet", "-m", "files"});
  // Each round rewrites the 1,000 files whose index is congruent to round mod 10, adding 4,096,000
  // bytes; 10 rounds reach 51,200,000, still under 52,428,800, so an eleventh round runs and the
  // history ends near 55 MB in 12 commits.
  for (int round = 1; written < kHistoryBytes; round++) {
    for (int i = round % 10; i < kFiles; i += 10) {
      gitbench::write_text(path_of(i), random_bytes(rng, 4096));
      written += 4096;
    }
    git(dir.string(), {"commit", "--quiet", "-a", "-m", fmt::format("round {}", round)});
  }
  // Files 0, 7, …, 693 are changed without committing, so the archive has tracked edits to put
  // into its patch.
  for (int i = 0; i < 100; i++) gitbench::write_text(path_of(i * 7), random_bytes(rng, 2048));
  for (int i = 0; i < 100; i++) gitbench::write_text(dir / fmt::format("new{:03}.txt", i), "new\n");
  // Matches the `*.log` rule written above, so this file is ignored and neither side should carry
  // it.
  gitbench::write_text(dir / "build.log", "ignored\n");
}

int connect_to(const std::string& address) {
  size_t colon = address.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect " + address);
  return fd;
}

// Reads an answer's head and its Content-Length body into `out` (or nowhere).
int read_answer(int fd, int out_fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  size_t at = head.find("Content-Length: ");
  // Without a Content-Length header the body is taken as empty.
  size_t left = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  std::vector<char> buf(1 << 20);
  while (left > 0) {
    // The body is read in chunks of at most 1 MiB and never past `left`, so bytes of a later
    // answer are not consumed.
    ssize_t n = ::read(fd, buf.data(), std::min(left, buf.size()));
    if (n <= 0) die("short answer");
    if (out_fd >= 0 && ::write(out_fd, buf.data(), static_cast<size_t>(n)) != n) die("write");
    left -= static_cast<size_t>(n);
  }
  // The status is the three digits after "HTTP/1.1 ", e.g. "HTTP/1.1 200 OK" gives 200.
  return std::stoi(head.substr(9, 3));
}

// The baseline transfers: one request per connection, the file sent with sendfile.
void raw_put(const std::string& address, const std::string& path, const std::string& file) {
  // The size from fstat becomes the Content-Length, so the head can be sent before any file bytes.
  int in = ::open(file.c_str(), O_RDONLY);
  struct stat st;
  fstat(in, &st);
  int fd = connect_to(address);
  std::string head = fmt::format(
      "PUT {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
      path, address, st.st_size);
  if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) die("write");
  off_t off = 0;
  while (off < st.st_size) {
    // sendfile may send fewer bytes than asked and advances `off` itself, so the loop repeats
    // until the whole file is out.
    if (::sendfile(fd, in, &off, static_cast<size_t>(st.st_size - off)) <= 0) die("sendfile");
  }
  if (read_answer(fd, -1) != 200) die("raw put " + path);
  ::close(fd);
  ::close(in);
}

void raw_get(const std::string& address, const std::string& path, const std::string& file) {
  int fd = connect_to(address);
  std::string head = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", path, address);
  if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) die("write");
  // The download target is created or truncated, so a file left from an earlier run cannot pad the
  // result.
  int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (read_answer(fd, out) != 200) die("raw get " + path);
  ::close(out);
  ::close(fd);
}

// `key` includes its colon, e.g. "VmRSS:"; stol skips the spaces after it and stops at " kB", and
// -1 means the key was not found.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(strlen(key)));
  }
  return -1;
}

// Milliseconds for one run: `ours` is the code under test, `raw` the equivalent git commands and
// plain transfers.
struct Figures {
  double ours = 0;
  double raw = 0;
};

void report(const char* what, const std::vector<Figures>& runs) {
  std::vector<double> ours, raw;
  for (const auto& f : runs) {
    ours.push_back(f.ours);
    raw.push_back(f.raw);
  }
  // Each side's median is taken on its own and the ratio is of the medians; a ratio above 1 means
  // ours is slower.
  double o = gitbench::median(ours), r = gitbench::median(raw);
  fmt::print("{:<8} ours {:8.1f} ms   raw git + plain socket {:8.1f} ms   ratio {:.2f}\n", what, o,
             r, o / r);
}

// A small committed tree and 100,000 untracked files beside it, as an
// un-ignored dependency folder brings.
void make_untracked_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir.string(), {"init", "--quiet", "--initial-branch=main"});
  gitbench::write_text(dir / "README.md", "hello\n");
  git(dir.string(), {"add", "-A"});
  git(dir.string(), {"commit", "--quiet", "-m", "start"});
  // 1,000 folders of 100 files each make the 100,000 untracked files.
  for (int d = 0; d < kUntracked / 100; d++) {
    fs::path sub = dir / "node_modules" / fmt::format("p{:04}", d);
    fs::create_directories(sub);
    for (int i = 0; i < 100; i++) gitbench::write_text(sub / fmt::format("f{:02}.js", i), fmt::format("x{}\n", i));
  }
}

void untracked_figures(testsupport::StorageStandIn& storage, const fs::path& tmp, int runs) {
  auto ctx = base::Context::background();
  auto env = gitbench::git_env();
  fs::path repo = tmp / "untracked";
  make_untracked_repo(repo);
  std::vector<Figures> figures;
  std::vector<double> patch_only;
  for (int i = 0; i < runs; i++) {
    Figures f;
    ostrel::snapshot::ArchiveInput in;
    in.workspace_id = "bench";
    in.worktree = repo.string();
    in.archived_at = "now";
    in.env = env;
    std::string prefix = fmt::format("/untracked{}", i);
    for (const auto& art : kArtifacts) {
      in.uploads.push_back({std::string(art.key), storage.url(prefix + "/" + std::string(art.file))});
    }
    f.ours = gitbench::time_ms([&] {
      auto m = ostrel::snapshot::produce(ctx, in);
      if (!m) die(m.error().message());
    });
    fs::path index = tmp / "private-index";
    fs::path patch = tmp / "patch";
    // The patch is timed again on its own, with its own index and output files, to show how much
    // of the archive time it takes.
    patch_only.push_back(gitbench::time_ms([&] {
      auto p = ostrel::snapshot::build_patch(ctx, env, repo.string(), index.string(), patch.string());
      if (!p) die(p.error().message());
    }));
    fs::remove(index);
    fs::remove(patch);
    fs::path scratch = tmp / "scratch";
    // The baseline works on a copy because `git add -A` stages into the index; on the real
    // repository the files would be tracked from then on and later runs would measure a different
    // worktree. The copy itself is not timed.
    base::Command copy{{"cp", "-a", repo.string(), scratch.string()}, env};
    if (!base::run(ctx, copy).ok()) die("cp -a");
    f.raw = gitbench::time_ms([&] {
      git(scratch.string(), {"add", "-A"});
      git(scratch.string(), {"diff", "--cached", "--binary"});
    });
    fs::remove_all(scratch);
    figures.push_back(f);
  }
  fmt::print("{} untracked files: patch alone {:.1f} ms; whole archive against add -A + diff --cached:\n",
             kUntracked, gitbench::median(patch_only));
  report("archive", figures);
  // The size reported is that of the first run's patch.
  fmt::print("uncommitted.patch {} bytes\n", fs::file_size(storage.stored("/untracked0/uncommitted.patch")));
  fs::remove_all(repo);
}

// Memory of the patch of a worktree with one untracked file of 400 MiB of
// noise (a patch larger still): the peak resident size is reset before the
// patch is made and read after.
void big_untracked_figures(const fs::path& tmp, const base::ContextPtr& ctx,
                           const std::vector<std::string>& env) {
  fs::path repo = tmp / "big-untracked";
  fs::create_directories(repo);
  git(repo.string(), {"init", "--quiet", "--initial-branch=main"});
  gitbench::write_text(repo / "README.md", "big\n");
  git(repo.string(), {"add", "-A"});
  git(repo.string(), {"commit", "--quiet", "-m", "one"});
  {
    std::mt19937_64 rng(9);
    std::ofstream out(repo / "big.bin", std::ios::binary);
    // 400 blocks of 1 MiB of random bytes, which compress poorly, so the patch grows with the
    // file.
    for (size_t i = 0; i < (kBigUntracked >> 20); i++) out << random_bytes(rng, 1 << 20);
  }
  fs::path index = tmp / "big-index", patch = tmp / "big.patch";
  // Resident size is read before the peak is reset, as the base for the growth figure.
  long idle = status_kb("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  double ms = gitbench::time_ms([&] {
    auto p = ostrel::snapshot::build_patch(ctx, env, repo.string(), index.string(), patch.string());
    if (!p) die(p.error().message());
  });
  long peak = status_kb("VmHWM:");
  fmt::print("patch of a {} MiB untracked file: {} bytes in {:.0f} ms, resident before {} kB, "
             "peak during {} kB, growth {} kB\n",
             kBigUntracked >> 20, fs::file_size(patch), ms, idle, peak, peak - idle);
  fs::remove_all(repo);
  fs::remove(index);
  fs::remove(patch);
}

int run(int runs) {
  testsupport::TempDir tmp;
  // Temporary files made by this process and its git children go under the benchmark's own folder.
  setenv("TMPDIR", tmp.str().c_str(), 1);
  testsupport::StorageStandIn storage;
  if (!storage.ok()) die("storage stand-in did not start");
  fs::path repo = tmp.path() / "repo";
  make_big_repo(repo);
  // Both 1 MiB side files go into every archive run, and the same bytes are uploaded by the
  // baseline.
  gitbench::write_text(tmp.path() / "transcript.jsonl", std::string(1 << 20, 't'));
  gitbench::write_text(tmp.path() / "session.cast", std::string(1 << 20, 'c'));
  auto ctx = base::Context::background();
  auto env = gitbench::git_env();

  std::vector<Figures> archives, restores;
  for (int i = 0; i < runs; i++) {
    Figures a;
    ostrel::snapshot::ArchiveInput in;
    in.workspace_id = "bench";
    in.worktree = repo.string();
    in.cast_path = (tmp.path() / "session.cast").string();
    in.transcript_path = (tmp.path() / "transcript.jsonl").string();
    in.archived_at = "now";
    in.env = env;
    in.claude_version = "bench";
    std::string prefix = fmt::format("/ours{}", i);
    for (const auto& art : kArtifacts) {
      in.uploads.push_back({std::string(art.key), storage.url(prefix + "/" + std::string(art.file))});
    }
    a.ours = gitbench::time_ms([&] {
      auto m = ostrel::snapshot::produce(ctx, in);
      if (!m) die(m.error().message());
    });
    fs::path raw_dir = tmp.path() / fmt::format("raw{}", i);
    fs::create_directories(raw_dir);
    a.raw = gitbench::time_ms([&] {
      git(repo.string(), {"bundle", "create", (raw_dir / "worktree.bundle").string(), "--all"});
      // The private index starts as a copy of the real one, and GIT_INDEX_FILE points git at it,
      // so `add -N` below marks untracked files as intent-to-add without changing the repository's
      // own index for later runs.
      fs::copy_file(repo / ".git" / "index", raw_dir / "index");
      auto private_env = base::env_with(env, {"GIT_INDEX_FILE=" + (raw_dir / "index").string()});
      base::Command add{{"git", "-C", repo.string(), "add", "-N", "--", "."}, private_env};
      base::run(ctx, add);
      // With the untracked files marked intent-to-add, `diff HEAD --binary` includes them as new
      // files beside the tracked edits.
      base::Command diff{{"git", "-C", repo.string(), "diff", "HEAD", "--binary"}, private_env};
      gitbench::write_text(raw_dir / "uncommitted.patch", base::run(ctx, diff).out);
      git(repo.string(), {"rev-parse", "HEAD"});
      raw_put(storage.address(), fmt::format("/raw{}/conversation.jsonl", i), in.transcript_path);
      raw_put(storage.address(), fmt::format("/raw{}/session.cast", i), in.cast_path);
      raw_put(storage.address(), fmt::format("/raw{}/worktree.bundle", i), (raw_dir / "worktree.bundle").string());
      raw_put(storage.address(), fmt::format("/raw{}/uncommitted.patch", i), (raw_dir / "uncommitted.patch").string());
    });
    archives.push_back(a);

    // Restore into a fresh mirror each time, so that no run finds the
    // objects of the one before.
    Figures r;
    fs::path mine = tmp.path() / fmt::format("mine{}", i);
    git(tmp.str(), {"init", "--quiet", "--bare", (mine / "repo.git").string()});
    ostrel::workspace::ServiceOptions options;
    options.environment = env;
    options.home = (mine / "home").string();
    ostrel::workspace::Service service(mine.string(), options);
    std::vector<ostrel::protocol::RestoreDownload> downloads;
    for (const auto& art : kArtifacts) {
      // Restore reads what this run's archive uploaded under the same prefix.
      downloads.push_back({std::string(art.key), storage.url(prefix + "/" + std::string(art.file))});
    }
    r.ours = gitbench::time_ms([&] {
      auto st = ostrel::snapshot::rebuild(service, ctx, "bench", "main", "main", "sess", downloads);
      if (!st) die(st.error().message());
    });
    fs::path theirs = tmp.path() / fmt::format("theirs{}", i);
    git(tmp.str(), {"init", "--quiet", "--bare", (theirs / "repo.git").string()});
    fs::create_directories(theirs / "home");
    // The baseline restore fetches the bundle into a fresh bare mirror, adds a worktree on main,
    // applies the patch and fetches the transcript, then checks both refs resolve.
    r.raw = gitbench::time_ms([&] {
      raw_get(storage.address(), prefix + "/worktree.bundle", (theirs / "b").string());
      raw_get(storage.address(), prefix + "/uncommitted.patch", (theirs / "p").string());
      git((theirs / "repo.git").string(), {"fetch", (theirs / "b").string(), "+refs/heads/main:refs/heads/main"});
      git((theirs / "repo.git").string(), {"worktree", "add", (theirs / "wt").string(), "main"});
      git((theirs / "wt").string(), {"apply", "--whitespace=nowarn", (theirs / "p").string()});
      raw_get(storage.address(), prefix + "/conversation.jsonl", (theirs / "home/sess.jsonl").string());
      git((theirs / "repo.git").string(), {"rev-parse", "--verify", "refs/heads/main"});
      git((theirs / "wt").string(), {"rev-parse", "--verify", "HEAD"});
    });
    restores.push_back(r);
    fs::remove_all(mine);
    fs::remove_all(theirs);
    fs::remove_all(raw_dir);
  }
  // The bundle size is taken from the first run's upload.
  fmt::print("repository: {} files, history {} MB, bundle {} bytes\n", kFiles, kHistoryBytes >> 20,
             fs::file_size(storage.stored("/ours0/worktree.bundle")));
  report("archive", archives);
  report("restore", restores);

  untracked_figures(storage, tmp.path(), runs);

  // Memory of a 500 MB upload: the peak resident size is reset once the
  // client is warm, then read after the upload.
  fs::path big = tmp.path() / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, 'b');
    for (size_t i = 0; i < (kBigUpload >> 20); i++) out << block;
  }
  storage.rule("/big", 200, "", "PUT");  // read and dropped, not stored
  auto& client = ostrel::snapshot::HttpClient::shared();
  // A 1 MiB upload first, so the client's one-time allocations are already made when the resident
  // baseline is read.
  if (auto st = client.put_file(ctx, storage.url("/big"), (tmp.path() / "transcript.jsonl").string()); !st) {
    die(st.error().message());
  }
  long idle = status_kb("VmRSS:");
  // The peak reached so far is kept only for the printout, since the reset below discards it.
  long earlier_peak = status_kb("VmHWM:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  double ms = gitbench::time_ms([&] {
    if (auto st = client.put_file(ctx, storage.url("/big"), big.string()); !st) die(st.error().message());
  });
  long peak = status_kb("VmHWM:");
  fmt::print("upload of {} MB: {:.0f} ms, resident before {} kB (peak so far {} kB, then reset), "
             "peak during {} kB, growth {} kB\n",
             kBigUpload >> 20, ms, idle, earlier_peak, peak, peak - idle);
  big_untracked_figures(tmp.path(), ctx, env);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or missing count gives 0 from atoi or the default of 3; anything below 1 is
  // raised to 1 on the next line.
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  return gitbench::guarded_main([&] { return run(runs < 1 ? 1 : runs); });
}
