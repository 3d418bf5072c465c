// jcode engine adapter: how many engine events per second reach the engine
// transcript on disk, and what rewriting the whole turn at every write costs
// as a turn grows.
//
//   jcode_bench [turns=1000] [deltas-per-turn=100]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "jcode/adapter.h"
#include "jcode/client.h"
#include "jcode/conversation.h"
#include "tests/fake_jcode/fake_jcode.h"
#include "tests/support/support.h"

namespace {

using namespace ostrel::jcode;
using Clock = std::chrono::steady_clock;
using Value = base::json::Value;

constexpr size_t kDeltaBytes = 40;  // a few words of model output

std::string tail(const std::string& path, size_t bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "";
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  long from = size > static_cast<long>(bytes) ? size - static_cast<long>(bytes) : 0;
  fseek(f, from, SEEK_SET);
  std::string out(static_cast<size_t>(size - from), '\0');
  size_t got = fread(out.data(), 1, out.size(), f);
  out.resize(got);
  fclose(f);
  return out;
}

long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Events from the engine socket through the client and the adapter into the
// transcript: from the first byte sent until the last turn's record is on disk.
void throughput(int turns, int deltas) {
  testsupport::TempDir tmp;
  testsupport::FakeJcode fake((tmp.path() / "jcode.sock").string());
  auto client = Client::dial(base::Context::background(), fake.path(), kDefaultClientName);
  if (!client) {
    fmt::print("dial: {}\n", client.error().message());
    return;
  }
  EngineAdapter engine(*client, (tmp.path() / "root").string());
  if (auto st = engine.start_session(base::Context::background(), "w", "/w"); !st) {
    fmt::print("start: {}\n", st.error().message());
    return;
  }
  const std::string path = engine.transcript_path("w");
  const std::string text(kDeltaBytes - 1, 'x');

  auto start = Clock::now();
  for (int t = 0; t < turns; t++) {
    std::string batch;  // one turn per send, as a busy engine would fill the socket
    for (int d = 0; d < deltas; d++) {
      batch += R"({"ev":"text_delta","session_id":"jc-1","text":")" + text + " \"}\n";
    }
    batch += R"({"ev":"turn_done","session_id":"jc-1"})" "\n";
    fake.send(batch);
  }
  const std::string last = fmt::format("\"uuid\":\"jc-1-{}\"", turns - 1);
  const size_t full_turn = static_cast<size_t>(deltas) * kDeltaBytes;
  bool done = testsupport::poll_until(
      [&] {
        std::string t = tail(path, full_turn + 4096);
        size_t at = t.rfind(last);
        // The turn_done record holds the whole turn.
        return at != std::string::npos && t.size() - at > full_turn;
      },
      std::chrono::minutes(5));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  long events = static_cast<long>(turns) * (deltas + 1);
  long payload = static_cast<long>(turns) * static_cast<long>(full_turn);
  long written = file_size(path);
  fmt::print("throughput: {} turns x {} text deltas ({} B each) {}\n", turns, deltas, kDeltaBytes,
             done ? "" : "(DID NOT FINISH)");
  fmt::print("  {:.3f} s, {:.0f} events/s; transcript {:.1f} MB for {:.1f} MB of text ({:.2f}x)\n", secs,
             events / secs, written / 1e6, payload / 1e6, static_cast<double>(written) / payload);
}

// One turn growing by 1 KiB text deltas: the size of the record line and the
// time to build it at each size. Every write of a turn repeats all of it.
void rewrite_cost() {
  Conversation conv("jc-1", [] { return std::chrono::system_clock::now(); });
  const std::string piece(1023, 'y');
  auto delta = decode_frame(R"({"ev":"text_delta","session_id":"jc-1","text":")" + piece + " \"}").value();
  fmt::print("rewrite of one record as the turn grows (1 KiB deltas):\n");
  fmt::print("  {:>10} {:>12} {:>12}\n", "turn text", "line bytes", "build us");
  size_t text = 0;
  for (size_t target : {size_t{1} << 10, size_t{10} << 10, size_t{100} << 10, size_t{1} << 20, size_t{4} << 20}) {
    while (text < target) {
      conv.apply(delta);
      text += piece.size() + 1;
    }
    constexpr int kReps = 20;
    size_t bytes = 0;
    auto start = Clock::now();
    for (int i = 0; i < kReps; i++) bytes = conv.record()->size();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kReps;
    fmt::print("  {:>10} {:>12} {:>12.0f}\n", text, bytes, us);
  }
  // A turn that streams evenly for `secs` is rewritten once per flush tick:
  // the bytes written add up to about ticks * final size / 2.
  for (double secs : {10.0, 60.0, 300.0}) {
    double ticks = secs / (kFlushInterval.count() / 1000.0);
    fmt::print("  a 1 MB turn streamed over {:.0f} s: ~{:.0f} rewrites, ~{:.0f} MB written\n", secs, ticks,
               ticks * 1.0 / 2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int turns = argc > 1 ? std::stoi(argv[1]) : 1000;
  int deltas = argc > 2 ? std::stoi(argv[2]) : 100;
  throughput(turns, deltas);
  rewrite_cost();
  return 0;
}
