// The agent's streams, measured against the real agent binary and a private
// tmux server:
//   - terminal throughput: a large file printed in the pane with `cat`, as
//     received by one "GET /pty" client and by a raw `tmux attach` client in
//     a pseudo-terminal of its own (target: /pty at least 0.9x the raw client);
//   - the agent's CPU time per MB a /pty viewer receives, flat out and with
//     output paced so that tmux skips none (target: at most 25 ms), and its
//     threads per open viewer (target: at most one);
//   - keystroke echo latency through "GET /pty" (target: p50 at most 20 ms),
//     with the raw client as reference;
//   - event streams: 10,000 records appended at once reach a "GET /events"
//     client, and then a "GET /events-ws" client, complete and in order
//     (target: within 0.35 s); delivery latency; the agent's memory per
//     open stream of each kind (target: at most 32 kB).
//
//   stream_bench [megabytes=50] [streams=100] [records=10000]
//   stream_bench events [streams=100] [records=10000]   (event streams only)
//   stream_bench large-transcript [megabytes=100] [streams=10]
//   stream_bench pty [megabytes=50] [paced runs=5]   (terminal figures only)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "tests/support/net/stream_client.h"
#include "tests/support/support.h"
#include "agent_fixture.h"
#include "transcript_fixture.h"

namespace {

namespace fs = std::filesystem;
using benchfixture::Clock;
using benchfixture::cpu_us;
using benchfixture::load_average;
using benchfixture::ms_since;
using benchfixture::percentile;
using benchfixture::rss_kb;
using benchfixture::write_print_file;
using namespace std::chrono_literals;
using testsupport::SseClient;
using testsupport::WsClient;

const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kApiKey = "sk-ant-api03-BENCHKEY-9a8b7c6d5e";

// CPU time (user and system) the process has used so far.
double cpu_ms(pid_t pid) { return cpu_us(pid) / 1000.0; }

size_t thread_count(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) n++;
  return n;
}

// The agent binary on a private tmux server, a temporary root and home.
class Agent {
 public:
  Agent() : tmux_(socket_name(), agent_env(root_, home_, socket_name())) {
    base::Command cmd;
    cmd.argv = {testsupport::agent_binary()};
    cmd.env = tmux_.env();
    int out = -1;
    auto child = base::spawn_piped(cmd, nullptr, &out, nullptr);
    if (!child) {
      fmt::print(stderr, "start agent: {}\n", child.error().message());
      std::exit(1);
    }
    child_ = std::move(*child);
    std::string seen;
    char buf[256];
    while (seen.find('\n') == std::string::npos) {
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, n);
    }
    close(out);
    const std::string prefix = "OSTREL_AGENT_ADDR=";
    if (!seen.starts_with(prefix)) {
      fmt::print(stderr, "agent said: {}\n", seen);
      std::exit(1);
    }
    address_ = seen.substr(prefix.size(), seen.find('\n') - prefix.size());
    // An idle session keeps the private tmux server up from case to case: a
    // server whose last session was just killed exits, and an attach that
    // reaches it meanwhile finds "no sessions" and shows nothing.
    tmux({"new-session", "-d", "-s", "keep", "cat"});
  }
  ~Agent() {
    tmux({"kill-server"});
    child_.signal(SIGKILL);
    child_.wait();
  }

  const std::string& address() const { return address_; }
  pid_t pid() const { return child_.pid(); }
  const std::string& socket() const { return tmux_.socket(); }
  const std::vector<std::string>& env() const { return tmux_.env(); }
  const testsupport::TempDir& home() const { return home_; }

  bool tmux(const std::vector<std::string>& words) const { return tmux_.run(words); }

  // The transcript that the agent reports for `workspace_id`.
  fs::path transcript(const std::string& workspace_id) const {
    return benchfixture::transcript_path(root_.str(), home_.str(), workspace_id);
  }

  static std::string token(const std::string& workspace_id) {
    ostrel::protocol::OstrelTokenClaims c;
    c.workspace_id = workspace_id;
    c.project_id = "p";
    c.computer_id = "c";
    c.user_id = "u";
    c.exp = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count() +
            86400;
    return ostrel::auth::mint(c, kSecret);
  }

 private:
  static std::string socket_name() { return fmt::format("bench-{}", getpid()); }
  static std::vector<std::string> agent_env(const testsupport::TempDir& root, const testsupport::TempDir& home,
                                            const std::string& socket) {
    auto env = base::env_with(base::environ_list(),
                              {"HOME=" + home.str(), "TERM=xterm-256color", "OSTREL_AGENT_ROOT=" + root.str(),
                               "OSTREL_AGENT_SECRET=" + kSecret, "ANTHROPIC_API_KEY=" + kApiKey, "HOST=127.0.0.1",
                               "PORT=0", "OSTREL_TMUX_SOCKET=" + socket, "OSTREL_TMUX_CONFIG=/dev/null"});
    std::erase_if(env, [](const std::string& e) { return e.starts_with("TMUX="); });
    return env;
  }

  testsupport::TempDir root_;
  testsupport::TempDir home_;
  benchfixture::PrivateTmux tmux_;
  base::Child child_;
  std::string address_;
};

// A terminal viewer, either kind, that counts what it receives and tells
// when a marker has been seen.
class Viewer {
 public:
  virtual ~Viewer() = default;
  // Waits until `marker` shows in the output received from now on.
  virtual bool wait_for(const std::string& marker, std::chrono::milliseconds timeout) = 0;
  virtual void type(const std::string& keys) = 0;
  virtual const char* name() const = 0;
  uint64_t received = 0;
};

// `tmux attach` in a pseudo-terminal of its own, read directly.
class RawViewer : public Viewer {
 public:
  RawViewer(const Agent& agent, const std::string& session) {
    base::Command cmd;
    cmd.argv = {"tmux", "-L", agent.socket(), "-f", "/dev/null", "attach", "-t", "=" + session};
    cmd.env = agent.env();
    auto child = base::spawn_in_pty(cmd, 200, 50, &master_);
    if (!child) {
      fmt::print(stderr, "raw attach: {}\n", child.error().message());
      std::exit(1);
    }
    child_ = std::move(*child);
  }
  ~RawViewer() override {
    child_.signal(SIGKILL);
    child_.wait();
    close(master_);
  }
  bool wait_for(const std::string& marker, std::chrono::milliseconds timeout) override {
    auto until = Clock::now() + timeout;
    std::string tail;
    std::vector<char> buf(65536);
    while (Clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(master_, buf.data(), buf.size());
      if (n <= 0) return false;
      received += n;
      tail.append(buf.data(), n);
      if (tail.find(marker) != std::string::npos) return true;
      if (tail.size() > 256) tail.erase(0, tail.size() - 256);
    }
    return false;
  }
  void type(const std::string& keys) override { (void)!write(master_, keys.data(), keys.size()); }
  const char* name() const override { return "raw tmux attach"; }

 private:
  base::Child child_;
  int master_ = -1;
};

// A "GET /pty" client of the agent.
class PtyViewer : public Viewer {
 public:
  PtyViewer(const Agent& agent, const std::string& workspace_id) {
    auto ws = WsClient::connect(agent.address(), "/pty?token=" + Agent::token(workspace_id));
    if (!ws) {
      fmt::print(stderr, "pty connect: {}\n", ws.error().message());
      std::exit(1);
    }
    ws_ = std::move(*ws);
    (void)ws_->write_text(R"({"t":"resize","cols":200,"rows":50})");
  }
  bool wait_for(const std::string& marker, std::chrono::milliseconds timeout) override {
    auto until = Clock::now() + timeout;
    std::string tail;
    while (Clock::now() < until) {
      auto frame = ws_->read(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (!frame) return false;
      auto m = nlohmann::json::parse(*frame);
      if (m["t"] != "output") continue;
      const std::string& data = m["data"].get_ref<const std::string&>();
      received += data.size();
      tail += data;
      if (tail.find(marker) != std::string::npos) return true;
      if (tail.size() > 256) tail.erase(0, tail.size() - 256);
    }
    return false;
  }
  void type(const std::string& keys) override {
    (void)ws_->write_text(nlohmann::json({{"t", "input"}, {"data", keys}}).dump());
  }
  const char* name() const override { return "/pty"; }

 private:
  std::unique_ptr<WsClient> ws_;
};

void settle(Viewer& v) { v.wait_for("\x01never\x01", 400ms); }

// ---- terminal throughput ----------------------------------------------------

void terminal_throughput(const Agent& agent, size_t megabytes) {
  fs::path file = agent.home().path() / "print.txt";
  write_print_file(file, megabytes);
  agent.tmux({"new-session", "-d", "-s", "ws-tp", "-x", "200", "-y", "50", "sh"});
  fmt::print("terminal throughput: {} MB printed with cat in a 200x50 pane\n", megabytes);
  double times[2] = {0, 0};
  int round = 0;
  for (int rep = 0; rep < 2; rep++) {
    for (int kind = 0; kind < 2; kind++) {
      std::unique_ptr<Viewer> v;
      if (kind == 0) v = std::make_unique<RawViewer>(agent, "ws-tp");
      else v = std::make_unique<PtyViewer>(agent, "tp");
      settle(*v);
      v->received = 0;
      round++;
      int n = 1000 + round;
      auto t0 = Clock::now();
      double cpu0 = cpu_ms(agent.pid());
      agent.tmux({"send-keys", "-t", "=ws-tp:", "-l", fmt::format("clear; cat {}; echo END_$(({}+1))", file.string(), n)});
      agent.tmux({"send-keys", "-t", "=ws-tp:", "Enter"});
      bool ok = v->wait_for(fmt::format("END_{}", n + 1), 300s);
      double ms = ms_since(t0);
      times[kind] += ms;
      double mb = static_cast<double>(v->received) / 1e6;
      fmt::print("  {:16} {:8.0f} ms  {:7.1f} MB/s of file  {:6.1f} MB received{}", v->name(), ms,
                 static_cast<double>(megabytes) / (ms / 1000.0), mb, ok ? "" : "  (marker not seen)");
      // With the raw client the agent relays nothing: its CPU then is the
      // baseline of an agent whose session prints.
      fmt::print("  agent CPU {:6.0f} ms, {:5.1f} ms per MB received", cpu_ms(agent.pid()) - cpu0,
                 (cpu_ms(agent.pid()) - cpu0) / mb);
      fmt::print("\n");
    }
  }
  fmt::print("  /pty speed relative to raw tmux attach: {:.2f}x (target >= 0.9x)\n\n", times[0] / times[1]);
  agent.tmux({"kill-session", "-t", "=ws-tp"});
}

// The agent's CPU per MB relayed when every byte is: output paced so that
// tmux never skips any for a viewer that keeps up (flat out, how much it
// skips varies from run to run, and so would the figure).
void relay_cpu(const Agent& agent, int run = 0) {
  fs::path chunk = agent.home().path() / "chunk.txt";
  {
    std::ofstream out(chunk, std::ios::binary);
    for (int i = 0; i < 512; i++) out << fmt::format("\x1b[3{}mline {:4} of the paced output\x1b[0m {:>80}\n", i % 8, i, i);
  }
  agent.tmux({"new-session", "-d", "-s", "ws-cpu", "-x", "200", "-y", "50", "sh"});
  PtyViewer v(agent, "cpu");
  settle(v);
  v.received = 0;
  std::string load = load_average();
  double cpu0 = cpu_ms(agent.pid());
  // The marker differs per run, and is not in the echoed command line.
  agent.tmux({"send-keys", "-t", "=ws-cpu:", "-l",
              fmt::format("for i in $(seq 100); do cat {}; sleep 0.01; done; echo END_$((4+{}))", chunk.string(), run + 5)});
  agent.tmux({"send-keys", "-t", "=ws-cpu:", "Enter"});
  bool ok = v.wait_for(fmt::format("END_{}", 9 + run), 120s);
  double mb = static_cast<double>(v.received) / 1e6;
  fmt::print("paced terminal output: {:.1f} MB relayed, agent CPU {:.1f} ms per MB (target <= 25), load {}{}\n\n", mb,
             (cpu_ms(agent.pid()) - cpu0) / mb, load, ok ? "" : "  (marker not seen)");
  agent.tmux({"kill-session", "-t", "=ws-cpu"});
}

// Agent threads per open "GET /pty" viewer: the growth from `viewers` to
// twice as many open viewers of an idle session, so that threads a first
// viewer may find idle do not count.
void viewer_threads(const Agent& agent, int viewers) {
  agent.tmux({"new-session", "-d", "-s", "ws-thr", "-x", "200", "-y", "50", "cat"});
  std::vector<std::unique_ptr<Viewer>> open;
  size_t counts[2] = {0, 0};
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < viewers; i++) {
      open.push_back(std::make_unique<PtyViewer>(agent, "thr"));
      settle(*open.back());
    }
    counts[round] = thread_count(agent.pid());
  }
  fmt::print("terminal viewers: {} agent threads with {} viewers, {} with {}: {:.2f} threads per viewer (target <= 1)\n\n",
             counts[0], viewers, counts[1], 2 * viewers,
             static_cast<double>(counts[1] - counts[0]) / static_cast<double>(viewers));
  open.clear();
  agent.tmux({"kill-session", "-t", "=ws-thr"});
}

// ---- keystroke echo latency ----------------------------------------------------

void echo_latency(const Agent& agent, int keys) {
  agent.tmux({"new-session", "-d", "-s", "ws-echo", "-x", "200", "-y", "50", "cat"});
  fmt::print("keystroke echo latency: {} keys typed into `cat`, one at a time at random moments\n", keys);
  std::mt19937 rng(7);
  // Letters that begin no secret, so the masking holds none of them back.
  const std::string letters = "qwrtyuiopz";
  for (int kind = 0; kind < 2; kind++) {
    std::unique_ptr<Viewer> v;
    if (kind == 0) v = std::make_unique<RawViewer>(agent, "ws-echo");
    else v = std::make_unique<PtyViewer>(agent, "echo");
    settle(*v);
    std::vector<double> lat;
    int missed = 0;
    for (int i = 0; i < keys; i++) {
      std::string k(1, letters[i % letters.size()]);
      // A pause of random length, so that keys do not fall in step with the
      // batching interval.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
      auto t0 = Clock::now();
      v->type(k);
      if (v->wait_for(k, 2s)) {
        lat.push_back(ms_since(t0));
      } else {
        missed++;
      }
      if (i % 40 == 39) {
        v->type("\r");
        settle(*v);
      }
    }
    fmt::print("  {:16} p50 {:6.2f} ms  p90 {:6.2f} ms  p99 {:6.2f} ms  max {:6.2f} ms{}\n", v->name(),
               percentile(lat, 50), percentile(lat, 90), percentile(lat, 99), percentile(lat, 100),
               missed ? fmt::format("  ({} not seen)", missed) : "");
  }
  fmt::print("  target: /pty p50 <= 20 ms\n\n");
  agent.tmux({"kill-session", "-t", "=ws-echo"});
}

// ---- event stream ---------------------------------------------------------------

std::string record(int i, int64_t sent_ns) {
  return fmt::format(
      R"({{"type":"assistant","uuid":"r{}","timestamp":"2026-01-02T03:04:05Z",)"
      R"("message":{{"role":"assistant","model":"m","content":[{{"type":"text","text":"{}"}}]}}}})"
      "\n",
      i, sent_ns);
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One event stream of the agent, either kind, read as (id, event JSON) pairs.
class EventReader {
 public:
  virtual ~EventReader() = default;
  // The next event; nothing when none came in time or the stream ended.
  virtual std::optional<std::pair<int64_t, std::string>> next(std::chrono::milliseconds timeout) = 0;
  virtual const char* name() const = 0;
};

// "GET /events": keepalive comments are skipped.
class SseEvents : public EventReader {
 public:
  explicit SseEvents(std::unique_ptr<SseClient> c) : c_(std::move(c)) {}
  std::optional<std::pair<int64_t, std::string>> next(std::chrono::milliseconds timeout) override {
    auto block = c_->next_block(timeout);
    while (block && block->starts_with(":")) block = c_->next_block(timeout);
    if (!block) return std::nullopt;
    size_t data_at = block->find("\ndata: ");
    return std::pair{std::stoll(block->substr(4, data_at - 4)), block->substr(data_at + 7)};
  }
  const char* name() const override { return "GET /events"; }

 private:
  std::unique_ptr<SseClient> c_;
};

// "GET /events-ws": one {"id":"ID","data":EVENT} text message per event.
class WsEvents : public EventReader {
 public:
  explicit WsEvents(std::unique_ptr<WsClient> c) : c_(std::move(c)) {}
  std::optional<std::pair<int64_t, std::string>> next(std::chrono::milliseconds timeout) override {
    auto frame = c_->read(timeout);
    if (!frame) return std::nullopt;
    // The frame's form is fixed; the event is cut out rather than parsed
    // twice.
    const std::string_view prefix = R"({"id":")";
    size_t id_end = frame->find('"', prefix.size());
    size_t data_at = id_end + std::string_view(R"(","data":)").size();
    return std::pair{std::stoll(frame->substr(prefix.size(), id_end - prefix.size())),
                     frame->substr(data_at, frame->rfind('}') - data_at)};
  }
  const char* name() const override { return "GET /events-ws"; }

 private:
  std::unique_ptr<WsClient> c_;
};

std::unique_ptr<EventReader> open_events(const Agent& agent, bool websocket, const std::string& workspace_id) {
  if (websocket) {
    auto c = WsClient::connect(agent.address(), "/events-ws?token=" + Agent::token(workspace_id));
    if (!c) return nullptr;
    return std::make_unique<WsEvents>(std::move(*c));
  }
  auto c = SseClient::open(agent.address(), "/events?token=" + Agent::token(workspace_id));
  if (!c || (*c)->answer().status != 200) return nullptr;
  return std::make_unique<SseEvents>(std::move(*c));
}

struct Delivery {
  int received = 0;
  bool in_order = true;
  std::vector<double> latency_ms;
  Clock::time_point first;  // when the first event arrived
};

// Reads `n` message events from `events`.
Delivery receive(EventReader& events, int n) {
  Delivery d;
  int64_t last_id = 0;
  while (d.received < n) {
    auto ev = events.next(30s);
    if (!ev) break;
    auto m = nlohmann::json::parse(ev->second);
    if (m["t"] != "message") continue;
    if (d.received == 0) d.first = Clock::now();
    int64_t sent = std::stoll(m["content"][0]["text"].get<std::string>());
    d.latency_ms.push_back(static_cast<double>(now_ns() - sent) / 1e6);
    if (m["uuid"] != fmt::format("r{}", d.received) || ev->first <= last_id) d.in_order = false;
    last_id = ev->first;
    d.received++;
  }
  return d;
}

// A burst of `records` appended as fast as possible, then single records at
// random moments, on a transcript of its own read by one stream of the kind.
void event_stream(const Agent& agent, bool websocket, int records) {
  const std::string workspace_id = websocket ? "ev-ws" : "ev";
  fs::path path = agent.transcript(workspace_id);
  { std::ofstream touch(path); }
  auto events = open_events(agent, websocket, workspace_id);
  if (!events) {
    fmt::print(stderr, "events: open failed\n");
    return;
  }
  (void)events->next(10s);  // the state event

  fmt::print("event stream, {}: {} records appended as fast as possible (load {})\n", events->name(), records,
             load_average());
  Delivery burst;
  double cpu0 = cpu_us(agent.pid());
  auto t0 = Clock::now();
  std::thread reader([&] { burst = receive(*events, records); });
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (int i = 0; i < records; i++) {
      out << record(i, now_ns());
      out.flush();
    }
  }
  double append_ms = ms_since(t0);
  reader.join();
  double total_ms = ms_since(t0);
  double cpu_ms = (cpu_us(agent.pid()) - cpu0) / 1000;
  fmt::print("  appended in {:.0f} ms; all delivered after {:.0f} ms: {} of {} received, {}\n", append_ms,
             total_ms, burst.received, records, burst.in_order ? "in order" : "OUT OF ORDER");
  // The wait for the watcher to notice the file grew, apart from the
  // stream's own pace once it has.
  double first_ms = std::chrono::duration<double, std::milli>(burst.first - t0).count();
  fmt::print("  first event after {:.0f} ms; first to last {:.0f} ms; agent CPU {:.0f} ms\n", first_ms,
             total_ms - first_ms, cpu_ms);
  fmt::print("  latency under the burst: p50 {:.1f} ms  p99 {:.1f} ms\n", percentile(burst.latency_ms, 50),
             percentile(burst.latency_ms, 99));

  // One record at a time: the latency a client sees in ordinary use.
  const int paced = 100;
  std::mt19937 rng(11);
  std::vector<double> lat;
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (int i = 0; i < paced; i++) {
      out << record(records + i, now_ns());
      out.flush();
      auto ev = events->next(5s);
      if (!ev) break;
      auto m = nlohmann::json::parse(ev->second);
      lat.push_back(static_cast<double>(now_ns() - std::stoll(m["content"][0]["text"].get<std::string>())) / 1e6);
      // A pause of random length, so that records fall anywhere in a poll.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 250));
    }
  }
  fmt::print("  latency of single records: p50 {:.1f} ms  p99 {:.1f} ms\n\n", percentile(lat, 50),
             percentile(lat, 99));
}

// The agent's RSS growth per open stream, `streams` of each kind in turn;
// each stream reads its state event and the 20 records before the figure
// is taken. A first round of streams, opened and closed, pays what the
// process spends once (malloc arenas for the new threads, code paged in).
void stream_memory(const Agent& agent, int streams) {
  fs::path path = agent.transcript("mem");
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 20; i++) out << record(i, now_ns());
  }
  std::this_thread::sleep_for(500ms);
  fmt::print("open streams: {} of each kind, each has read 21 events (load {})\n", streams, load_average());
  for (int round = 0; round < 3; round++) {
    bool websocket = round == 2;
    long before = rss_kb(agent.pid());
    std::vector<std::unique_ptr<EventReader>> open;
    for (int i = 0; i < streams; i++) {
      auto e = open_events(agent, websocket, "mem");
      if (!e) continue;
      for (int k = 0; k < 21; k++) (void)e->next(5s);
      open.push_back(std::move(e));
    }
    std::this_thread::sleep_for(1s);
    long after = rss_kb(agent.pid());
    fmt::print("  {:30} {} open: agent RSS {} kB -> {} kB: {:.1f} kB per stream{}\n",
               round == 0 ? "GET /events, the first ones" : websocket ? "GET /events-ws" : "GET /events", open.size(),
               before, after,
               static_cast<double>(after - before) / static_cast<double>(std::max<size_t>(open.size(), 1)),
               round == 0 ? "" : " (target <= 32 kB)");
    open.clear();
    std::this_thread::sleep_for(1s);
  }
  fmt::print("  agent RSS {} kB after they closed\n\n", rss_kb(agent.pid()));
}

// ---- event streams on a large transcript ------------------------------------

// A "GET /events" client that sends its request and reads nothing, with a
// small receive buffer: the stream's writes soon block, its queue fills and
// its watcher waits, holding whatever it read.
int open_silent_stream(const std::string& address, const std::string& target) {
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  return fd;
}

// The agent's RSS once it has stopped growing (sampled every half second).
long settled_rss_kb(pid_t pid) {
  long last = rss_kb(pid);
  for (int i = 0; i < 120; i++) {
    std::this_thread::sleep_for(500ms);
    long now = rss_kb(pid);
    if (std::labs(now - last) * 100 <= last) return now;
    last = now;
  }
  return last;
}

void large_transcript_memory(const Agent& agent, size_t megabytes, int streams) {
  fs::path path = agent.transcript("big");
  int64_t size = 0;
  {
    std::string text = benchfixture::make_transcript(megabytes << 20);
    size = static_cast<int64_t>(text.size());
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  const std::string token = Agent::token("big");
  fmt::print("event streams on a {:.1f} MB transcript, {} clients that read nothing\n",
             static_cast<double>(size) / 1048576.0, streams);
  for (bool past_end : {false, true}) {
    long before = settled_rss_kb(agent.pid());
    std::string target = "/events?token=" + token;
    if (past_end) target += fmt::format("&lastEventId={}", size + 4096);
    std::vector<int> fds;
    for (int i = 0; i < streams; i++) {
      int fd = open_silent_stream(agent.address(), target);
      if (fd >= 0) fds.push_back(fd);
    }
    long after = settled_rss_kb(agent.pid());
    fmt::print("  {:28} agent RSS {} kB -> {} kB: {:.0f} kB per stream (target <= 1024 kB)\n",
               past_end ? "resumed past the end:" : "read from the start:", before, after,
               static_cast<double>(after - before) / std::max<size_t>(fds.size(), 1));
    for (int fd : fds) close(fd);
  }
  fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string(argv[1]) == "large-transcript") {
    size_t transcript_mb = argc > 2 ? std::stoul(argv[2]) : 100;
    int streams = argc > 3 ? std::stoi(argv[3]) : 10;
    Agent agent;
    large_transcript_memory(agent, transcript_mb, streams);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "pty") {
    size_t megabytes = argc > 2 ? std::stoul(argv[2]) : 50;
    int runs = argc > 3 ? std::stoi(argv[3]) : 5;
    Agent agent;
    fmt::print("agent at {} (pid {})\n\n", agent.address(), agent.pid());
    terminal_throughput(agent, megabytes);
    for (int run = 0; run < runs; run++) relay_cpu(agent, run);
    echo_latency(agent, 200);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "events") {
    int streams = argc > 2 ? std::stoi(argv[2]) : 100;
    int records = argc > 3 ? std::stoi(argv[3]) : 10000;
    Agent agent;
    event_stream(agent, false, records);
    event_stream(agent, true, records);
    stream_memory(agent, streams);
    return 0;
  }
  size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 50;
  int streams = argc > 2 ? std::stoi(argv[2]) : 100;
  int records = argc > 3 ? std::stoi(argv[3]) : 10000;
  Agent agent;
  fmt::print("agent at {}\n\n", agent.address());
  viewer_threads(agent, 8);
  terminal_throughput(agent, megabytes);
  relay_cpu(agent);
  echo_latency(agent, 200);
  event_stream(agent, false, records);
  event_stream(agent, true, records);
  stream_memory(agent, streams);
  return 0;
}
