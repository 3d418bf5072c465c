// Transcript watcher: how fast a large transcript is turned into events, what
// a watcher holds in memory while it reads one, what idle watchers cost
// while their transcript does not change, and how long a record appended on
// its own takes to become an event.
//
//   watcher_bench [megabytes=50] [idle-watchers=100] [idle-seconds=10] [memory-watchers=10]
//                 [latency-records=100]
#include <malloc.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "conversation/watcher.h"
#include "tests/support/support.h"
#include "transcript_fixture.h"

namespace {

using ostrel::conversation::EventQueue;
using ostrel::conversation::kQueueCapacity;
using ostrel::conversation::Watcher;
using Clock = std::chrono::steady_clock;
using benchfixture::make_transcript;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

void bench_decode(size_t megabytes) {
  testsupport::TempDir dir;
  auto path = (dir.path() / "transcript.jsonl").string();
  std::string text = make_transcript(megabytes << 20);
  testsupport::write_file(path, text);
  const int64_t end = static_cast<int64_t>(text.size());

  for (int round = 0; round < 3; round++) {
    auto ctx = base::Context::with_cancel(base::Context::background());
    EventQueue queue(kQueueCapacity);
    Watcher w([&] { return path; }, 0);
    auto start = Clock::now();
    std::thread t([&] { w.run(ctx, queue); });
    int64_t events = 0;
    int64_t last = 0;
    while (last != end) {
      auto ev = queue.pop(ctx);
      if (!ev) break;
      events++;
      last = ev->id;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    ctx->cancel();
    t.join();
    fmt::print("decode: {:.1f} MB transcript, {} events, {:.3f} s, {:.1f} MB/s (target >= 100)\n",
               text.size() / 1048576.0, events, secs, text.size() / 1048576.0 / secs);
  }
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Watchers whose owners do not read: each reads until its queue is full and
// then waits, as the watcher of a stream behind a slow client does. What the
// process grew by then is what a reader of a large transcript costs, read
// from its start and from a resume point past its end.
void bench_memory(size_t megabytes, int watchers) {
  testsupport::TempDir dir;
  auto path = (dir.path() / "transcript.jsonl").string();
  std::string text = make_transcript(megabytes << 20);
  testsupport::write_file(path, text);
  const int64_t size = static_cast<int64_t>(text.size());
  text.clear();
  text.shrink_to_fit();
  for (bool past_end : {false, true}) {
    malloc_trim(0);
    long before = rss_kb();
    auto ctx = base::Context::with_cancel(base::Context::background());
    std::vector<std::unique_ptr<EventQueue>> queues;
    std::vector<std::thread> threads;
    for (int i = 0; i < watchers; i++) queues.push_back(std::make_unique<EventQueue>(kQueueCapacity));
    for (int i = 0; i < watchers; i++) {
      threads.emplace_back([&, i] {
        Watcher w([&] { return path; }, past_end ? size + 4096 : 0);
        w.run(ctx, *queues[i]);
      });
    }
    bool full = testsupport::poll_until(
        [&] {
          for (auto& q : queues) {
            if (q->size() < q->capacity()) return false;
          }
          return true;
        },
        std::chrono::seconds(120));
    long after = rss_kb();
    ctx->cancel();
    for (auto& t : threads) t.join();
    fmt::print("memory: {} watchers on a {:.1f} MB transcript, {}: RSS {} kB -> {} kB, {:.0f} kB per watcher{}\n",
               watchers, size / 1048576.0, past_end ? "resumed past its end" : "read from the start",
               before, after, static_cast<double>(after - before) / watchers,
               full ? "" : " (queues not full)");
  }
}

void bench_idle(int watchers, int seconds) {
  testsupport::TempDir dir;
  auto path = (dir.path() / "transcript.jsonl").string();
  testsupport::write_file(path, make_transcript(64 << 10));
  auto ctx = base::Context::with_cancel(base::Context::background());
  std::vector<std::unique_ptr<EventQueue>> queues;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Watcher>> ws;
  std::vector<std::thread> drains;
  for (int i = 0; i < watchers; i++) {
    queues.push_back(std::make_unique<EventQueue>(kQueueCapacity));
    ws.push_back(std::make_unique<Watcher>([&] { return path; }, 0));
    threads.emplace_back([&, i] { ws[i]->run(ctx, *queues[i]); });
    // Each owner's consumer waits on its queue, as the owners do.
    drains.emplace_back([&, i] {
      while (queues[i]->pop(ctx)) {
      }
    });
  }
  // Let every watcher read the file once; from then on nothing changes.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = cpu_seconds() - cpu0;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  ctx->cancel();
  for (auto& t : threads) t.join();
  for (auto& t : drains) t.join();
  fmt::print("idle: {} watchers (250 ms polls) for {:.1f} s: {:.3f} s CPU, {:.3f}% of one core (target <= 1%)\n",
             watchers, wall, cpu, 100.0 * cpu / wall);
}

// Records appended one at a time at random moments, each read back from the
// queue before the next: the delay an event stream's client sees in ordinary
// use, against the 250 ms poll.
void bench_latency(int records) {
  testsupport::TempDir dir;
  auto path = (dir.path() / "transcript.jsonl").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  auto ctx = base::Context::with_cancel(base::Context::background());
  EventQueue queue(kQueueCapacity);
  Watcher w([&] { return path; }, 0);
  std::thread t([&] { w.run(ctx, queue); });
  std::mt19937 rng(7);
  std::vector<double> ms;
  for (int i = 0; i < records; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 250));
    std::string line = fmt::format(
        R"({{"type":"user","uuid":"r{}","timestamp":"t","message":{{"role":"user","content":"x"}}}})"
        "\n",
        i);
    auto t0 = Clock::now();
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    auto ev = queue.pop(base::Context::with_timeout(ctx, std::chrono::seconds(5)));
    if (!ev) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ctx->cancel();
  t.join();
  ::close(fd);
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p / 100 * ms.size()))]; };
  fmt::print("latency: {} records appended one at a time: p50 {:.2f} ms  p99 {:.2f} ms  max {:.2f} ms (target p50 <= 20)\n",
             ms.size(), pct(50), pct(99), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 50;
  int watchers = argc > 2 ? std::stoi(argv[2]) : 100;
  int seconds = argc > 3 ? std::stoi(argv[3]) : 10;
  int memory_watchers = argc > 4 ? std::stoi(argv[4]) : 10;
  int latency_records = argc > 5 ? std::stoi(argv[5]) : 100;
  bench_decode(megabytes);
  bench_memory(megabytes, memory_watchers);
  bench_idle(watchers, seconds);
  bench_latency(latency_records);
  std::fflush(stdout);
  return 0;
}
