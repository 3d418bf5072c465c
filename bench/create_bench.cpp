// Workspace creation and removal against a repository of 10,000 files: time
// per Service::create (a worktree from a folder on this machine, no base
// branch) and per Service::destroy, each next to the one git run that does the
// real work (`worktree add -b B WT HEAD`, `worktree remove --force WT`), run
// alternately so that both see the same disk and cache state. Target: at most
// 1.1 times the git run. A breakdown of the extra runs follows.
//
//   create_bench [rounds=10] [files=10000] [folders=300]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git_fixture.h"
#include "tests/support/support.h"
#include "workspace/git.h"
#include "workspace/service.h"
#include "workspace/store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using gitbench::die;
using gitbench::median;
using gitbench::time_ms;
using ostrel::workspace::Service;
using ostrel::workspace::ServiceOptions;

// posix_spawn and waitpid with nothing else: what starting a process costs
// before any runner work.
double bare_spawn_ms(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  double ms = time_ms([&] {
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("spawn");
    int status;
    waitpid(pid, &status, 0);
  });
  posix_spawn_file_actions_destroy(&actions);
  return ms;
}

template <class F>
double median_of(int n, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < n; i++) t.push_back(time_ms(f));
  return median(t);
}

}  // namespace

int bench(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int folders = argc > 3 ? std::atoi(argv[3]) : 300;

  testsupport::TempDir tmp;
  testsupport::TmuxSocket socket;  // never started by create/destroy; killed at the end anyway
  const fs::path repo = tmp.path() / "repo";
  const fs::path raw = tmp.path() / "raw";
  const std::string root = (tmp.path() / "root").string();
  fs::create_directories(raw);

  double made = time_ms([&] { gitbench::make_repo(repo, files, folders); });
  fmt::print("repository: {} files in {} folders, one commit (made in {:.0f} ms)\n", files,
             folders, made);

  ServiceOptions options;
  options.tmux = ostrel::tmux::Settings{socket.name(), "/dev/null"};
  Service svc(root, options);
  auto ctx = base::Context::background();

  auto service_create = [&](int i) {
    std::string id = fmt::format("s{:03}", i);
    auto r = svc.create(ctx, id, "bench/s" + std::to_string(i), "", repo.string(), "acceptEdits",
                        "bench");
    if (!r) die("create: " + r.error().message());
    if (!fs::exists(fs::path(*r) / "pkg00/mod000/file00000.txt")) die("create: files missing");
  };
  auto service_destroy = [&](int i) {
    std::string id = fmt::format("s{:03}", i);
    auto r = svc.destroy(ctx, id);
    if (!r) die("destroy: " + r.error().message());
    if (fs::exists(svc.worktree_path(id))) die("destroy: worktree left");
  };
  auto raw_wt = [&](int i) { return (raw / fmt::format("r{:03}", i)).string(); };
  auto raw_create = [&](int i) {
    gitbench::git(repo.string(),
                  {"worktree", "add", "-b", "bench/r" + std::to_string(i), raw_wt(i), "HEAD"});
  };
  auto raw_destroy = [&](int i) {
    gitbench::git(repo.string(), {"worktree", "remove", "--force", raw_wt(i)});
  };

  // One untimed round fills the caches.
  service_create(999);
  raw_create(999);
  service_destroy(999);
  raw_destroy(999);

  std::vector<double> sc, rc, sd, rd;
  for (int i = 0; i < rounds; i++) {
    if (i % 2 == 0) {
      sc.push_back(time_ms([&] { service_create(i); }));
      rc.push_back(time_ms([&] { raw_create(i); }));
      sd.push_back(time_ms([&] { service_destroy(i); }));
      rd.push_back(time_ms([&] { raw_destroy(i); }));
    } else {
      rc.push_back(time_ms([&] { raw_create(i); }));
      sc.push_back(time_ms([&] { service_create(i); }));
      rd.push_back(time_ms([&] { raw_destroy(i); }));
      sd.push_back(time_ms([&] { service_destroy(i); }));
    }
  }
  // The ratio of each round's pair as well: a busy machine slows whole
  // rounds, which the ratio of the medians does not cancel.
  auto pair_ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size(); i++) r.push_back(a[i] / b[i]);
    return median(r);
  };
  auto lowest = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  double msc = median(sc), mrc = median(rc), msd = median(sd), mrd = median(rd);
  fmt::print("{} rounds, medians (target: ratio <= 1.10)\n", rounds);
  fmt::print("  Service::create   {:8.2f} ms   git worktree add     {:8.2f} ms   ratio {:.3f}  "
             "(+{:.2f} ms; median of per-round ratios {:.3f}; fastest {:.2f} vs {:.2f} ms)\n",
             msc, mrc, msc / mrc, msc - mrc, pair_ratio(sc, rc), lowest(sc), lowest(rc));
  fmt::print("  Service::destroy  {:8.2f} ms   git worktree remove  {:8.2f} ms   ratio {:.3f}  "
             "(+{:.2f} ms; median of per-round ratios {:.3f}; fastest {:.2f} vs {:.2f} ms)\n",
             msd, mrd, msd / mrd, msd - mrd, pair_ratio(sd, rd), lowest(sd), lowest(rd));

  // Where the difference goes: the runs and file work each operation does
  // besides its git worktree run, each timed alone.
  constexpr int kSteps = 30;
  const std::string top = repo.string();
  const ostrel::workspace::GitRunner git(svc.env());  // as the service runs git
  auto step = [&](const std::vector<std::string>& words) {
    return median_of(kSteps, [&] { (void)git.trimmed(ctx, top, words); });
  };
  double toplevel = step({"rev-parse", "--show-toplevel"});
  double verify = step({"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  double abbrev = step({"rev-parse", "--abbrev-ref", "HEAD"});
  service_create(1000);
  const std::string wt = svc.worktree_path("s1000");
  double common = median_of(kSteps, [&] {
    (void)git.trimmed(ctx, wt, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  });
  double kill = median_of(kSteps, [&] { (void)svc.tmux().kill_session(ctx, "ws-s1000"); });
  auto facts = ostrel::workspace::Store(root).get("s1000");
  double write_facts = median_of(kSteps, [&] { (void)svc.set_facts("s1000", *facts); });
  service_destroy(1000);

  base::Command true_cmd;
  true_cmd.argv = {"true"};
  double run_true = median_of(kSteps, [&] { (void)base::run(ctx, true_cmd); });
  std::vector<double> bare;
  for (int i = 0; i < kSteps; i++) bare.push_back(bare_spawn_ms({"true"}));
  base::Command version;
  version.argv = {"git", "--version"};
  double run_version = median_of(kSteps, [&] { (void)base::run(ctx, version); });
  std::vector<double> bare_version;
  for (int i = 0; i < kSteps; i++) bare_version.push_back(bare_spawn_ms({"git", "--version"}));

  fmt::print("extra work, medians of {}:\n", kSteps);
  fmt::print("  create:  rev-parse --show-toplevel {:.2f} ms, --verify HEAD^{{commit}} {:.2f} ms (twice), "
             "--abbrev-ref HEAD {:.2f} ms, facts write {:.2f} ms; sum {:.2f} ms\n",
             toplevel, verify, abbrev, write_facts, toplevel + 2 * verify + abbrev + write_facts);
  fmt::print("  destroy: tmux kill-session (no server) {:.2f} ms, rev-parse --git-common-dir {:.2f} ms; "
             "sum {:.2f} ms\n",
             kill, common, kill + common);
  fmt::print("  process start: base::run(true) {:.2f} ms vs posix_spawn {:.2f} ms; "
             "base::run(git --version) {:.2f} ms vs posix_spawn {:.2f} ms\n",
             run_true, median(bare), run_version, median(bare_version));

  // The runner starts children with fork, whose cost grows with what this
  // process has resident; a larger agent pays more per git or tmux run.
  {
    std::vector<char> heap(size_t{256} << 20, 1);
    double run_big = median_of(kSteps, [&] { (void)base::run(ctx, true_cmd); });
    std::vector<double> bare_big;
    for (int i = 0; i < kSteps; i++) bare_big.push_back(bare_spawn_ms({"true"}));
    fmt::print("  with 256 MB resident: base::run(true) {:.2f} ms vs posix_spawn {:.2f} ms "
               "(heap byte {})\n",
               run_big, median(bare_big), static_cast<int>(heap[heap.size() / 2]));
  }
  return 0;
}

int main(int argc, char** argv) {
  return gitbench::guarded_main([&] { return bench(argc, argv); });
}
