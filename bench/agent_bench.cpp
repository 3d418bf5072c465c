// Figures of the agent's start-up and HTTP frame, measured on the real binary:
//   start:  exec to address line, median of many starts (target <= 10 ms)
//   health: GET /health, keep-alive, 4 connections (target >= 50,000 req/s);
//           64 connections (reported)
//   token:  a token-checked route (a 400 answer after the check), 4 and 64
//           connections (target: at least half the bare server's rate);
//           the same route with a body, refused by its handler on a worker
//           (reported: the cost of the hand-off)
//   verify: one access-token check (target <= 2 us)
// Throughput and verify are repeated and reported as median and range: on a
// shared virtual machine a single run swings with the host's other load.
//   rss:    resident memory of an idle agent (target <= 8 MB)
// Build with optimisation (a Release build folder) for meaningful numbers.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "auth/auth.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_connection.h"
#include "tests/support/local_server.h"
#include "tests/support/support.h"

namespace {

using benchfixture::cpu_us;
using benchfixture::rss_kb;
using Clock = std::chrono::steady_clock;
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::vector<std::string> agent_env(const std::string& root) {
  return {std::string("OSTREL_AGENT_SECRET=") + kSecret, "OSTREL_AGENT_ROOT=" + root,
          "HOST=127.0.0.1", "PORT=0", "HOME=" + root};
}

double median_start_ms(const std::string& root, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    auto t0 = Clock::now();
    testsupport::AgentProcess agent(agent_env(root));
    auto t1 = Clock::now();
    if (agent.addr().empty()) {
      std::fprintf(stderr, "agent did not start: %s\n", agent.stderr_text().c_str());
      return -1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// One request after another on a kept-alive connection, with only as much
// parsing as framing needs (status line and Content-Length), so that the
// load generator spends little of each round trip itself.
class LeanClient {
 public:
  LeanClient(const std::string& addr, std::string request) : conn_(addr), request_(std::move(request)) {}

  // The status of the next answer, or 0 when the connection failed.
  int round_trip() {
    if (!conn_.send_raw(request_)) return 0;
    size_t header_end;
    while ((header_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    int status = buf_.size() > 12 ? std::atoi(buf_.c_str() + 9) : 0;
    size_t length = 0;
    size_t cl = buf_.find("Content-Length: ");
    if (cl != std::string::npos && cl < header_end) length = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
    while (buf_.size() < header_end + 4 + length) {
      if (!fill()) return 0;
    }
    buf_.erase(0, header_end + 4 + length);
    return status;
  }

 private:
  bool fill() {
    char tmp[4096];
    ssize_t n = ::recv(conn_.fd(), tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  testsupport::HttpConnection conn_;
  std::string request_;
  std::string buf_;
};

// Requests per second over `conns` keep-alive connections for `seconds`.
double load(const std::string& addr, int conns, double seconds, const std::string& request, int want_status) {
  std::atomic<long> done{0};
  std::atomic<bool> bad{false};
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int c = 0; c < conns; c++) {
    threads.emplace_back([&] {
      LeanClient client(addr, request);
      long n = 0;
      while (Clock::now() < until) {
        if (client.round_trip() != want_status) {
          bad = true;
          break;
        }
        n++;
      }
      done += n;
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  if (bad) std::fprintf(stderr, "unexpected answer to %s", request.c_str());
  return done / elapsed;
}

// A server that does nothing but answer each request with fixed bytes, one
// thread per connection: what this machine's loopback and scheduler allow,
// to read the agent's figure against at the same moment.
class BareServer {
 public:
  BareServer() {
    auto server = testsupport::LocalServer::tcp(0, testsupport::LocalServer::Threads::kPerConnection, serve);
    if (!server) {
      std::fprintf(stderr, "bare server: %s\n", server.error().message().c_str());
      std::exit(1);
    }
    server_ = std::move(*server);
  }
  std::string addr() const { return server_->address(); }

 private:
  static void serve(int c) {
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"status\":\"ok\"}\n";
    std::string got;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = got.find("\r\n\r\n")) != std::string::npos) {
        got.erase(0, end + 4);
        if (::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
  }

  std::unique_ptr<testsupport::LocalServer> server_;
};

struct Spread {
  double median, low, high;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Requests per second and the agent's CPU time per request over `conns`
// connections, in several runs; each run of the agent is followed by one of
// the bare server.
void report_load(const char* label, int conns, pid_t pid, const std::string& addr, const std::string& request,
                 int want_status, const char* target) {
  constexpr int kRuns = 5;
  constexpr double kSeconds = 2.0;
  BareServer bare;
  std::vector<double> rates, cpu, bare_rates, ratios;
  for (int i = 0; i < kRuns; i++) {
    double cpu0 = cpu_us(pid);
    double rate = load(addr, conns, kSeconds, request, want_status);
    double cpu1 = cpu_us(pid);
    double bare_rate = load(bare.addr(), conns, kSeconds, "GET / HTTP/1.1\r\n\r\n", 200);
    rates.push_back(rate);
    cpu.push_back((cpu1 - cpu0) / (rate * kSeconds));
    bare_rates.push_back(bare_rate);
    ratios.push_back(rate / bare_rate);
  }
  Spread r = spread(rates), c = spread(cpu), b = spread(bare_rates), q = spread(ratios);
  std::printf("%s, %d keep-alive connections, median of %d runs of %.0f s: %.0f req/s (%.0f-%.0f)%s;"
              " agent CPU %.1f us/req; bare socket server %.0f req/s, agent/bare %.2f (%.2f-%.2f); load %s\n",
              label, conns, kRuns, kSeconds, r.median, r.low, r.high, target, c.median, b.median, q.median, q.low,
              q.high, benchfixture::load_average().c_str());
}

// Nanoseconds per call in each of many short runs: the median, and the
// fastest run as what the code costs when nothing else interferes.
Spread verify_ns() {
  ostrel::protocol::OstrelTokenClaims c{.workspace_id = "w1", .project_id = "p", .computer_id = "device",
                                        .user_id = "desktop", .exp = std::time(nullptr) + 3600};
  std::string token = ostrel::auth::mint(c, kSecret);
  constexpr int kRuns = 200;
  constexpr int kCalls = 5000;
  std::vector<double> ns;
  int ok = 0;
  for (int r = 0; r < kRuns; r++) {
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; i++) ok += ostrel::auth::verify(token, kSecret).has_value();
    auto t1 = Clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kCalls);
  }
  if (ok != kRuns * kCalls) std::fprintf(stderr, "verify failed\n");
  return spread(ns);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  testsupport::TempDir tmp;
  std::string root = tmp.str() + "/root";

  double start = median_start_ms(root, 41);
  std::printf("start: exec to address line, median of 41: %.2f ms (target <= 10)\n", start);

  testsupport::AgentProcess agent(agent_env(root));
  if (agent.addr().empty()) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("rss: idle after start: %.1f MB (target <= 8)\n", rss_kb(agent.pid()) / 1024.0);

  const std::string health = "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n";
  report_load("health: GET /health", 4, agent.pid(), agent.addr(), health, 200, " (target >= 50000)");
  report_load("health: GET /health", 64, agent.pid(), agent.addr(), health, 200, "");

  std::string token = ostrel::auth::mint({.workspace_id = "w1", .project_id = "p", .computer_id = "device",
                                          .user_id = "desktop", .exp = std::time(nullptr) + 3600},
                                         kSecret);
  // Token checked, scope checked, then the missing body refused: the whole
  // frame without a workspace operation.
  const std::string head = "POST /workspaces/w1/message HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token;
  const std::string checked = head + "\r\nContent-Length: 0\r\n\r\n";
  for (int conns : {4, 64}) {
    report_load("token: POST /workspaces/w1/message (verified, 400)", conns, agent.pid(), agent.addr(), checked, 400,
                " (target: agent/bare >= 0.5)");
  }
  // The same with a body the handler refuses ("message requires content"):
  // the worker hand-off and back.
  const std::string handed = head + "\r\nContent-Length: 2\r\n\r\n{}";
  for (int conns : {4, 64}) {
    report_load("token: POST /workspaces/w1/message {} (verified, 400 on a worker)", conns, agent.pid(),
                agent.addr(), handed, 400, "");
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("rss: idle after the load: %.1f MB\n", rss_kb(agent.pid()) / 1024.0);

  Spread v = verify_ns();
  std::printf("verify: %.0f ns per call, median of 200 runs (fastest %.0f, slowest %.0f) (target <= 2000)\n",
              v.median, v.low, v.high);
  return 0;
}
