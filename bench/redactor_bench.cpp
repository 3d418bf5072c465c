// Masking throughput of the terminal output Redactor: 50 MB of output in
// 4096-byte batches through a connection's usual three secrets, for plain
// terminal output, for output dense with beginnings of the secrets, and with
// a hundred secrets. Prints MB/s per case; the terminal stream needs well
// over 100 MB/s.
#include <fmt/format.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "ptyx/redactor.h"

namespace {

constexpr size_t kTotal = 50u << 20;
constexpr size_t kBatch = 4096;

std::string random_token(std::mt19937_64& rng, std::string prefix, size_t len) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  while (prefix.size() < len) prefix += kAlphabet[rng() % 64];
  return prefix;
}

// Terminal-like text: printable lines with colour escapes.
std::string terminal_output(std::mt19937_64& rng, size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    s += "\x1b[32m";
    for (int i = 0, len = 20 + static_cast<int>(rng() % 100); i < len; ++i) {
      s += static_cast<char>(' ' + rng() % 95);
    }
    s += "\x1b[0m\r\n";
  }
  s.resize(n);
  return s;
}

void run_case(const char* name, const std::vector<std::string>& secrets, const std::string& data) {
  ostrel::ptyx::Redactor r(secrets);
  size_t out_bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < data.size(); i += kBatch) {
    out_bytes += r.redact(std::string_view(data).substr(i, kBatch)).size();
  }
  out_bytes += r.flush().size();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{:<44} {:>8.1f} MB/s  ({} MB in {:.3f} s, {} bytes out)\n", name,
             static_cast<double>(data.size()) / (1 << 20) / secs, data.size() >> 20, secs,
             out_bytes);
}

}  // namespace

int main() {
  std::mt19937_64 rng(42);
  std::vector<std::string> secrets = {
      random_token(rng, "sk-ant-api03-", 108),
      random_token(rng, "sk-ant-oat01-", 108),
      random_token(rng, "", 64),
  };

  std::string plain = terminal_output(rng, kTotal);
  // Every few hundred bytes a secret, split wherever the batches fall.
  for (size_t at = 1000; at + 200 < plain.size(); at += 777) {
    const auto& s = secrets[at % secrets.size()];
    plain.replace(at, s.size(), s);
  }
  run_case("3 secrets, terminal output", secrets, plain);

  std::string dense;
  dense.reserve(kTotal);
  while (dense.size() < kTotal) dense += secrets[0].substr(0, 1 + rng() % 100) + " ";
  dense.resize(kTotal);
  run_case("3 secrets, output of secret beginnings", secrets, dense);

  std::vector<std::string> many = secrets;
  while (many.size() < 100) many.push_back(random_token(rng, "", 40 + rng() % 80));
  run_case("100 secrets, terminal output", many, plain);

  run_case("no secrets (pass-through)", {}, plain);
  fmt::print("(the stream needs well over 100 MB/s)\n");
  return 0;
}
