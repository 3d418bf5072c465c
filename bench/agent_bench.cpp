// Figures of the agent's start-up and HTTP frame, measured on the real binary:
//   start:  exec to address line, median of many starts (target <= 10 ms)
//   health: GET /health, keep-alive, 4 connections (target >= 50,000 req/s)
//   token:  a token-checked route (401/400 answers), same load (same target)
//   verify: one access-token check (target <= 2 us)
//   rss:    resident memory of an idle agent (target <= 8 MB)
// Build with optimisation (a Release build folder) for meaningful numbers.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_connection.h"
#include "tests/support/support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::vector<std::string> agent_env(const std::string& root) {
  return {std::string("OSTREL_AGENT_SECRET=") + kSecret, "OSTREL_AGENT_ROOT=" + root,
          "HOST=127.0.0.1", "PORT=0", "HOME=" + root};
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// CPU time (user and system) the process has used so far, in microseconds.
double cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return (utime + stime) * 1e6 / sysconf(_SC_CLK_TCK);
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

// Requests per second over `conns` keep-alive connections for `seconds`.
double load(const std::string& addr, int conns, double seconds, const std::string& method,
            const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers, int want_status) {
  std::atomic<long> done{0};
  std::atomic<bool> bad{false};
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int c = 0; c < conns; c++) {
    threads.emplace_back([&] {
      testsupport::HttpConnection conn(addr);
      long n = 0;
      while (Clock::now() < until) {
        auto r = conn.request(method, target, headers);
        if (!r || r->status != want_status) {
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
  if (bad) std::fprintf(stderr, "unexpected answer on %s %s\n", method.c_str(), target.c_str());
  return done / elapsed;
}

double verify_ns() {
  ostrel::protocol::OstrelTokenClaims c{.workspace_id = "w1", .project_id = "p", .computer_id = "device",
                                        .user_id = "desktop", .exp = std::time(nullptr) + 3600};
  std::string token = ostrel::auth::mint(c, kSecret);
  constexpr int kCalls = 200000;
  int ok = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < kCalls; i++) ok += ostrel::auth::verify(token, kSecret).has_value();
  auto t1 = Clock::now();
  if (ok != kCalls) std::fprintf(stderr, "verify failed\n");
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / kCalls;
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
  std::printf("rss: idle after start: %.1f MB (target <= 8)\n", rss_kib(agent.pid()) / 1024.0);

  double cpu0 = cpu_us(agent.pid());
  double health = load(agent.addr(), 4, 3.0, "GET", "/health", {}, 200);
  double cpu1 = cpu_us(agent.pid());
  std::printf("health: GET /health, 4 keep-alive connections: %.0f req/s (target >= 50000); agent CPU %.1f us/req\n",
              health, (cpu1 - cpu0) / (health * 3.0));

  std::string token = ostrel::auth::mint({.workspace_id = "w1", .project_id = "p", .computer_id = "device",
                                          .user_id = "desktop", .exp = std::time(nullptr) + 3600},
                                         kSecret);
  // Token checked, scope checked, then the empty body refused: the whole
  // frame and a worker hop, without a workspace operation.
  double cpu2 = cpu_us(agent.pid());
  double checked = load(agent.addr(), 4, 3.0, "POST", "/workspaces/w1/message",
                        {{"Authorization", "Bearer " + token}}, 400);
  double cpu3 = cpu_us(agent.pid());
  std::printf("token: POST /workspaces/w1/message (verified, 400), 4 connections: %.0f req/s (target >= 50000);"
              " agent CPU %.1f us/req\n",
              checked, (cpu3 - cpu2) / (checked * 3.0));

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("rss: idle after the load: %.1f MB\n", rss_kib(agent.pid()) / 1024.0);

  std::printf("verify: %.0f ns per call (target <= 2000)\n", verify_ns());
  return 0;
}
