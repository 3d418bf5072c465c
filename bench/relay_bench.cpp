// The desktop app's WebSocket relay measured against a direct WebSocket
// client of the same real agent, in the same run (the agent started by
// LocalOstrel on a private tmux server, a temporary root and home):
//   - keystroke echo through "/pty": p50/p99, relayed and direct (target:
//     relayed within 2 ms of direct);
//   - terminal throughput: a large file printed with `cat`, received through
//     the relay and directly (target: relayed at least 0.9x direct); tmux
//     sends screen updates, so the bytes on the stream are far fewer than
//     the bytes printed;
//   - event stream: records appended to a transcript reach a relayed
//     "events" socket complete and in order.
//
//   relay_bench [megabytes=50] [keys=200] [records=10000]
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "base/process.h"
#include "local_ostrel/identity.h"
#include "local_ostrel/relay.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using benchfixture::Clock;
using benchfixture::ms_since;
using benchfixture::percentile;
using benchfixture::write_print_file;
using namespace std::chrono_literals;
using ostrel::local_ostrel::LocalOstrel;

// Each measurement alternates direct and relayed this many times.
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

// Frames as they arrive, handed from a receiving thread to the bench.
class Frames {
 public:
  void push(std::string frame) {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frame));
    cv_.notify_one();
  }
  std::optional<std::string> next(Clock::duration timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !frames_.empty(); })) return std::nullopt;
    std::string f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
};

// One stream of the agent, relayed or direct.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void send(const std::string& text) = 0;
  virtual const char* name() const = 0;
  Frames frames;
};

// The relay: the page's channel receives SocketEvents, serialised as the
// real page channel does, and keeps the frames of "message" events.
class Relayed : public Stream {
 public:
  Relayed(LocalOstrel& state, const std::string& kind, const std::string& workspace) : state_(state) {
    auto channel = std::make_shared<Channel>(this);
    auto id = ostrel::local_ostrel::local_socket_open(state, kind, workspace, "p", std::nullopt, channel);
    if (!id) die("relay open: " + id.error());
    id_ = id->get<uint32_t>();
  }
  ~Relayed() override { ostrel::local_ostrel::local_socket_close(state_, id_); }
  void send(const std::string& text) override { (void)ostrel::local_ostrel::local_socket_send(state_, id_, text); }
  const char* name() const override { return "relayed"; }

 private:
  class Channel : public ostrel::lib::Channel {
   public:
    explicit Channel(Relayed* owner) : owner_(owner) {}
    bool send(const nlohmann::ordered_json& event) override {
      std::string text = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      auto parsed = nlohmann::json::parse(text);
      if (parsed["type"] == "message") owner_->frames.push(parsed["data"].get<std::string>());
      return true;
    }

   private:
    Relayed* owner_;  // outlives the socket: closed before it goes
  };
  LocalOstrel& state_;
  uint32_t id_ = 0;
};

// A plain WebSocket client of the agent with its own I/O thread.
class Direct : public Stream {
 public:
  Direct(const std::string& address, const std::string& target) {
    size_t colon = address.rfind(':');
    tcp::endpoint at(net::ip::make_address(address.substr(0, colon)),
                     static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    beast::error_code ec;
    ws_.next_layer().connect(at, ec);
    if (!ec) ws_.handshake(address, target, ec);
    if (ec) die("direct connect: " + ec.message());
    read_next();
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~Direct() override {
    net::post(io_, [this] {
      beast::error_code ignored;
      ws_.next_layer().close(ignored);
    });
    thread_.join();
  }
  void send(const std::string& text) override {
    std::promise<void> done;
    net::post(io_, [&] { ws_.async_write(net::buffer(text), [&](beast::error_code, size_t) { done.set_value(); }); });
    done.get_future().wait();
  }
  const char* name() const override { return "direct"; }

 private:
  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) return;
      frames.push(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      read_next();
    });
  }
  net::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer buffer_;
  std::jthread thread_;
};

// The agent started as the desktop app starts it, on private folders.
class Bench {
 public:
  Bench() {
    fs::create_directories(home_.path() / "config");
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    setenv("SHELL", "/bin/sh", 1);
    setenv("LUMARIS_ROOT", root_.path().c_str(), 1);
    setenv("LUMARIS_AGENT_BINARY", testsupport::agent_binary().c_str(), 1);
    unsetenv("TMUX");
    tmux_ = benchfixture::PrivateTmux(fmt::format("bench-relay-{}", getpid()), tmux_env());
    state_ = std::make_unique<LocalOstrel>(LocalOstrel::Options{.tmux_socket = tmux_.socket()});
    auto agent = state_->agent();
    if (!agent) die("agent: " + agent.error());
    address_ = agent->addr;
    secret_ = agent->secret;
    auto device = ostrel::local_ostrel::device_id();
    if (!device) die("device id: " + device.error());
    device_ = *device;
  }
  ~Bench() {
    state_->shutdown();
    tmux({"kill-server"});
  }

  LocalOstrel& state() { return *state_; }
  const testsupport::TempDir& home() const { return home_; }

  std::unique_ptr<Stream> open(bool relayed, const std::string& kind, const std::string& workspace) {
    if (relayed) return std::make_unique<Relayed>(*state_, kind, workspace);
    std::string token = ostrel::local_ostrel::mint_token(secret_, workspace, "p", device_);
    std::string path = kind == "pty" ? "/pty" : "/events-ws";
    return std::make_unique<Direct>(address_, path + "?token=" + token);
  }

  bool tmux(const std::vector<std::string>& words) const { return tmux_.run(words); }

  // Where the agent looks for the transcript of `workspace`.
  fs::path transcript(const std::string& workspace) const {
    return benchfixture::transcript_path(root_.str(), home_.str(), workspace);
  }

 private:
  // The environment as the agent gets it, once the constructor has set it.
  static std::vector<std::string> tmux_env() {
    auto env = base::environ_list();
    env.push_back("TERM=xterm-256color");
    return env;
  }

  testsupport::TempDir home_;
  testsupport::TempDir root_;
  benchfixture::PrivateTmux tmux_{"", {}};
  std::unique_ptr<LocalOstrel> state_;
  std::string address_, secret_, device_;
};

// Waits until `marker` shows in the terminal output of `s` received from now
// on; counts the output's bytes.
bool wait_for_output(Stream& s, const std::string& marker, Clock::duration timeout, uint64_t* received = nullptr) {
  auto until = Clock::now() + timeout;
  std::string tail;
  while (Clock::now() < until) {
    auto frame = s.frames.next(until - Clock::now());
    if (!frame) return false;
    auto m = nlohmann::json::parse(*frame);
    if (m["t"] != "output") continue;
    const std::string& data = m["data"].get_ref<const std::string&>();
    if (received) *received += data.size();
    tail += data;
    if (tail.find(marker) != std::string::npos) return true;
    if (tail.size() > 256) tail.erase(0, tail.size() - 256);
  }
  return false;
}

void settle(Stream& s) { wait_for_output(s, "\x01never\x01", 400ms); }

void type(Stream& s, const std::string& keys) {
  s.send(nlohmann::json({{"t", "input"}, {"data", keys}}).dump());
}

void echo_latency(Bench& bench, int keys) {
  bench.tmux({"new-session", "-d", "-s", "ws-echo", "-x", "200", "-y", "50", "cat"});
  fmt::print("keystroke echo through /pty: {} keys typed into `cat`, one at a time at random moments\n", keys);
  // Letters that begin no secret, so the agent's masking holds none back.
  const std::string letters = "qwrtyuiopz";
  std::vector<double> all[2];
  for (int rep = 0; rep < kRounds; rep++) {
    for (int relayed = 0; relayed < 2; relayed++) {
      std::mt19937 rng(7 + rep);
      auto s = bench.open(relayed, "pty", "echo");
      settle(*s);
      std::vector<double> lat;
      int missed = 0;
      for (int i = 0; i < keys; i++) {
        std::string k(1, letters[i % letters.size()]);
        // A pause of random length, so that keys do not fall in step with the
        // agent's 16 ms batching.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
        auto t0 = Clock::now();
        type(*s, k);
        if (wait_for_output(*s, k, 2s)) {
          lat.push_back(ms_since(t0));
        } else {
          missed++;
        }
        if (i % 40 == 39) {
          type(*s, "\r");
          settle(*s);
        }
      }
      all[relayed].insert(all[relayed].end(), lat.begin(), lat.end());
      fmt::print("  {:8} p50 {:6.2f} ms  p90 {:6.2f} ms  p99 {:6.2f} ms  max {:6.2f} ms{}\n", s->name(),
                 percentile(lat, 50), percentile(lat, 90), percentile(lat, 99), percentile(lat, 100),
                 missed ? fmt::format("  ({} not seen)", missed) : "");
    }
  }
  for (int relayed = 0; relayed < 2; relayed++) {
    fmt::print("  {:8} all rounds: p50 {:6.2f} ms  p99 {:6.2f} ms\n", relayed ? "relayed" : "direct",
               percentile(all[relayed], 50), percentile(all[relayed], 99));
  }
  fmt::print("  relay overhead: p50 {:+.2f} ms, p99 {:+.2f} ms (target: within 2 ms)\n\n",
             percentile(all[1], 50) - percentile(all[0], 50), percentile(all[1], 99) - percentile(all[0], 99));
  bench.tmux({"kill-session", "-t", "=ws-echo"});
}

void terminal_throughput(Bench& bench, size_t megabytes) {
  fs::path file = bench.home().path() / "print.txt";
  write_print_file(file, megabytes);
  bench.tmux({"new-session", "-d", "-s", "ws-tp", "-x", "200", "-y", "50", "sh"});
  fmt::print("terminal throughput: {} MB printed with cat in a 200x50 pane\n", megabytes);
  double times[2] = {0, 0};
  int round = 0;
  for (int rep = 0; rep < kRounds; rep++) {
    for (int relayed = 0; relayed < 2; relayed++) {
      auto s = bench.open(relayed, "pty", "tp");
      (void)s->frames.next(5s);  // the role
      s->send(R"({"t":"resize","cols":200,"rows":50})");
      settle(*s);
      uint64_t received = 0;
      int n = 1000 + ++round;
      auto t0 = Clock::now();
      bench.tmux({"send-keys", "-t", "=ws-tp:", "-l",
                  fmt::format("clear; cat {}; echo END_$(({}+1))", file.string(), n)});
      bench.tmux({"send-keys", "-t", "=ws-tp:", "Enter"});
      bool ok = wait_for_output(*s, fmt::format("END_{}", n + 1), 300s, &received);
      double ms = ms_since(t0);
      times[relayed] += ms;
      fmt::print("  {:8} {:8.0f} ms  {:7.1f} MB/s of file  {:6.1f} MB of output received{}\n", s->name(), ms,
                 static_cast<double>(megabytes) / (ms / 1000.0), static_cast<double>(received) / 1e6,
                 ok ? "" : "  (marker not seen)");
    }
  }
  fmt::print("  relayed speed relative to direct: {:.2f}x (target >= 0.9x)\n\n", times[0] / times[1]);
  bench.tmux({"kill-session", "-t", "=ws-tp"});
}

std::string record(int i) {
  return fmt::format(
      R"({{"type":"assistant","uuid":"r{}","timestamp":"2026-01-02T03:04:05Z",)"
      R"("message":{{"role":"assistant","model":"m","content":[{{"type":"text","text":"record {}"}}]}}}})"
      "\n",
      i, i);
}

void event_stream(Bench& bench, int records) {
  fs::path path = bench.transcript("ev");
  { std::ofstream touch(path); }
  fmt::print("event stream: {} records appended as fast as possible, read on both kinds of socket at once\n", records);
  std::unique_ptr<Stream> streams[2] = {bench.open(false, "events", "ev"), bench.open(true, "events", "ev")};
  for (auto& s : streams) (void)s->frames.next(10s);  // the state event

  auto t0 = Clock::now();
  struct Result {
    int received = 0;
    bool in_order = true;
    double ms = 0;
  } results[2];
  std::vector<std::jthread> readers;
  for (int k = 0; k < 2; k++) {
    readers.emplace_back([&, k] {
      int64_t last_id = 0;
      while (results[k].received < records) {
        auto frame = streams[k]->frames.next(60s);
        if (!frame) break;
        auto m = nlohmann::json::parse(*frame);
        if (m["data"]["t"] != "message") continue;
        int64_t id = std::stoll(m["id"].get<std::string>());
        if (m["data"]["uuid"] != fmt::format("r{}", results[k].received) || id <= last_id) results[k].in_order = false;
        last_id = id;
        results[k].received++;
      }
      results[k].ms = ms_since(t0);
    });
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (int i = 0; i < records; i++) {
      out << record(i);
      out.flush();
    }
  }
  readers.clear();
  for (int k = 0; k < 2; k++) {
    fmt::print("  {:8} {} of {} received, {}, all after {:.0f} ms\n", streams[k]->name(), results[k].received, records,
               results[k].in_order ? "in order" : "OUT OF ORDER", results[k].ms);
  }
  fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 50;
  int keys = argc > 2 ? std::stoi(argv[2]) : 200;
  int records = argc > 3 ? std::stoi(argv[3]) : 10000;
  signal(SIGPIPE, SIG_IGN);
  Bench bench;
  echo_latency(bench, keys);
  terminal_throughput(bench, megabytes);
  event_stream(bench, records);
  return 0;
}
