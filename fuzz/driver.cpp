// Runs a fuzz target without libFuzzer (g++ has none): every file of the
// given corpus folders, then inputs made by mutating them, until a number of
// runs or seconds is reached. The same seed gives the same inputs, so a run
// in the test suite is repeatable; scripts/fuzz.sh varies the seed.
//
//   fuzz_NAME [--runs N] [--seconds S] [--seed N] [--max-len N] FOLDER...
//
// A crash leaves its input in "fuzz-crash-input" in the working folder.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The input being run, for the crash handler.
const std::string* g_current = nullptr;

void on_crash(int sig) {
  if (g_current) {
    int fd = open("fuzz-crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ssize_t ignored = write(fd, g_current->data(), g_current->size());
      (void)ignored;
      close(fd);
    }
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void run_one(const std::string& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  g_current = nullptr;
}

// Bytes that mean something to the readers under test.
constexpr std::string_view kTokens[] = {
    "%",  "%2", "%zz", "%41", "#",  "?",    "&",     "=",      "+",    "/",     "\r\n", "\r\n\r\n",
    ":",  " ",  "{",   "}",   "[",  "]",    "\"",    "\\",     "\\u",  "null",  ",",    "0",
    "-1", "1e9", "\xEF\xBB\xBF", "\xff", "workspaceId", "exp", "Content-Length: ", "Transfer-Encoding: chunked",
};

class Mutator {
 public:
  Mutator(uint64_t seed, size_t max_len) : rng_(seed), max_len_(max_len) {}

  std::string mutate(const std::vector<std::string>& corpus) {
    std::string s = corpus.empty() ? std::string() : corpus[pick(corpus.size())];
    int steps = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < steps; i++) step(s, corpus);
    if (s.size() > max_len_) s.resize(max_len_);
    return s;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void step(std::string& s, const std::vector<std::string>& corpus) {
    switch (pick(7)) {
      case 0:  // flip a byte
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // a random byte
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), static_cast<char>(pick(256)));
        break;
      case 2: {  // a meaningful token
        auto t = kTokens[pick(std::size(kTokens))];
        s.insert(pick(s.size() + 1), t);
        break;
      }
      case 3:  // cut a range
        if (!s.empty()) {
          size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<size_t>(s.size() - at, 16)));
        }
        break;
      case 4:  // repeat a range, which also builds deep nesting
        if (!s.empty()) {
          size_t at = pick(s.size());
          std::string part = s.substr(at, 1 + pick(8));
          size_t times = 1 + pick(64);
          std::string rep;
          for (size_t i = 0; i < times; i++) rep += part;
          s.insert(at, rep);
        }
        break;
      case 5:  // splice with another entry
        if (!corpus.empty()) {
          const std::string& other = corpus[pick(corpus.size())];
          s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        }
        break;
      default:  // truncate
        s.resize(pick(s.size() + 1));
    }
  }

  std::mt19937_64 rng_;
  size_t max_len_;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t runs = 10000;
  double seconds = 0;  // no limit
  uint64_t seed = 1;
  size_t max_len = 4096;
  std::vector<std::filesystem::path> folders;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fuzz: %s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--runs") {
      runs = std::strtoull(value(), nullptr, 10);
    } else if (a == "--seconds") {
      seconds = std::strtod(value(), nullptr);
    } else if (a == "--seed") {
      seed = std::strtoull(value(), nullptr, 10);
    } else if (a == "--max-len") {
      max_len = std::strtoull(value(), nullptr, 10);
    } else {
      folders.emplace_back(a);
    }
  }
  signal(SIGSEGV, on_crash);
  signal(SIGABRT, on_crash);
  signal(SIGBUS, on_crash);

  std::vector<std::string> corpus;
  for (const auto& folder : folders) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    if (ec) {
      std::fprintf(stderr, "fuzz: read %s: %s\n", folder.c_str(), ec.message().c_str());
      return 2;
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (const auto& input : corpus) run_one(input);

  Mutator mutator(seed, max_len);
  auto start = std::chrono::steady_clock::now();
  uint64_t done = 0;
  for (; done < runs; done++) {
    if (seconds > 0 && done % 256 == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds) {
      break;
    }
    run_one(mutator.mutate(corpus));
  }
  std::printf("fuzz: %zu corpus inputs, %llu mutated, seed %llu\n", corpus.size(),
              static_cast<unsigned long long>(done), static_cast<unsigned long long>(seed));
  return 0;
}
