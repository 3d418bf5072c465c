// Transcript watcher: how fast a large transcript is turned into events, and
// what idle watchers cost while their transcript does not change.
//
//   watcher_bench [megabytes=50] [idle-watchers=100] [idle-seconds=10]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "conversation/watcher.h"
#include "tests/support/support.h"

namespace {

using ostrel::conversation::EventQueue;
using ostrel::conversation::kQueueCapacity;
using ostrel::conversation::Watcher;
using Clock = std::chrono::steady_clock;

// Text that looks like source code, escaped for a JSON string.
std::string code_text(std::mt19937& rng, size_t bytes) {
  static const char* kWords[] = {"int",    "return", "const",  "auto",     "std::string", "value",
                                 "if",     "for",    "while",  "\\\"key\\\"", "\\n",     "\\t",
                                 "buffer", "size_t", "=",      "{",        "}",           "();"};
  std::string s;
  while (s.size() < bytes) {
    s += kWords[rng() % std::size(kWords)];
    s += ' ';
  }
  return s;
}

// A transcript of about `target` bytes in the coding agent's usual mix:
// prompts, replies with thinking and text, tool calls, large tool results,
// and records that are not messages.
std::string make_transcript(size_t target) {
  std::mt19937 rng(42);
  std::string out;
  out.reserve(target + 16384);
  std::string parent = "null";
  int n = 0;
  const char* kTs = R"("timestamp":"2026-01-02T03:04:05.678Z")";
  const char* kCommon = R"("isSidechain":false,"userType":"external","cwd":"/home/u/src/project","sessionId":"0b4d3c7e-1111-2222-3333-444455556666","version":"1.0.0","gitBranch":"main")";
  while (out.size() < target) {
    std::string uuid = fmt::format("{:08x}-aaaa-bbbb-cccc-{:012x}", n, n * 7919);
    std::string line;
    switch (n % 6) {
      case 0:
        line = fmt::format(
            R"({{"parentUuid":{},{},"type":"user","message":{{"role":"user","content":"{}"}},"uuid":"{}",{}}})",
            parent, kCommon, code_text(rng, 200), uuid, kTs);
        break;
      case 1:
        line = fmt::format(
            R"({{"parentUuid":{},{},"message":{{"id":"msg_{}","type":"message","role":"assistant","model":"model-x","content":[{{"type":"thinking","thinking":"{}","signature":"c2lnbmF0dXJl"}},{{"type":"text","text":"{}"}}],"stop_reason":null,"usage":{{"input_tokens":4,"cache_creation_input_tokens":1200,"cache_read_input_tokens":45000,"output_tokens":310,"service_tier":"standard"}}}},"type":"assistant","uuid":"{}",{}}})",
            parent, kCommon, n, code_text(rng, 600), code_text(rng, 400), uuid, kTs);
        break;
      case 2:
        line = fmt::format(
            R"({{"parentUuid":{},{},"message":{{"id":"msg_{}","role":"assistant","model":"model-x","content":[{{"type":"tool_use","id":"toolu_{}","name":"Read","input":{{"file_path":"/home/u/src/project/src/file{}.cpp","limit":2000}}}}],"usage":{{"input_tokens":4,"output_tokens":90}}}},"type":"assistant","uuid":"{}",{}}})",
            parent, kCommon, n, n, n, uuid, kTs);
        break;
      case 3:
        line = fmt::format(
            R"({{"parentUuid":{},{},"type":"user","message":{{"role":"user","content":[{{"tool_use_id":"toolu_{}","type":"tool_result","content":"{}"}}]}},"uuid":"{}",{},"toolUseResult":{{"type":"text","file":{{"filePath":"/home/u/src/project/src/file{}.cpp","numLines":200}}}}}})",
            parent, kCommon, n - 1, code_text(rng, 2000 + rng() % 8000), uuid, kTs, n);
        break;
      case 4:
        line = fmt::format(R"({{"type":"summary","summary":"Refactoring the parser","leafUuid":"{}"}})", uuid);
        break;
      default:
        line = fmt::format(
            R"({{"parentUuid":{},{},"type":"system","subtype":"info","content":"{}","uuid":"{}",{}}})",
            parent, kCommon, code_text(rng, 100), uuid, kTs);
    }
    out += line;
    out += '\n';
    parent = "\"" + uuid + "\"";
    n++;
  }
  return out;
}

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

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 50;
  int watchers = argc > 2 ? std::stoi(argv[2]) : 100;
  int seconds = argc > 3 ? std::stoi(argv[3]) : 10;
  bench_decode(megabytes);
  bench_idle(watchers, seconds);
  std::fflush(stdout);
  return 0;
}
