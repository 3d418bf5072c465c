// A stand-in for the coding-agent tool's "setup-token" flow, for the sign-in
// tests. It switches its terminal to raw mode, prints a sign-in address cut
// apart by escape sequences, appends every byte it receives to DIR/input,
// prints a token once a code ending in a carriage return arrived, and ends on
// its own when its input ends (end-of-file character, end of file or error),
// writing DIR/ended. It also writes DIR/pid, DIR/term, DIR/cwd, DIR/size and
// DIR/ctty for the test to check how it was started.
//
//   fake-setup-token --dir=DIR [--mode=MODE] setup-token
//   MODE: code (default; token after the code), token-now (address and token
//   at once), silent (no address; a few lines, one holding a short token),
//   blank (only blank lines). With --exit it ends right after printing,
//   without reading any input.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string dir;

void put(const std::string& name, const std::string& content) {
  std::string path = dir + "/" + name;
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());  // readers never see half a file
}

void out(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

const std::string kUrlDrawn =
    "Browse to:\r\n\x1b[1mhttps://claude.ai/oauth/\x1b[0m\x1b]8;;x\x07"
    "authorize?code=true&client_id=abc\x1b[22m&state=xyz \"rest\r\n";
const std::string kToken = "sk-ant-oat01-" + std::string(30, 'T') + "_-9";

// Reads until the end of input or, when `stop_at_cr`, a carriage return.
// Every byte read is appended to DIR/input. True when a carriage return came.
bool exit_early = false;

bool take_input(int input_fd, bool stop_at_cr) {
  if (exit_early) return false;
  char buf[256];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return false;
    ::write(input_fd, buf, static_cast<size_t>(n));
    std::string got(buf, static_cast<size_t>(n));
    if (got.find('\x04') != std::string::npos) return false;
    if (stop_at_cr && got.find('\r') != std::string::npos) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "code";
  bool flow = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
    else if (a.rfind("--mode=", 0) == 0) mode = a.substr(7);
    else if (a == "--exit") exit_early = true;
    else if (a == "setup-token") flow = true;
  }
  if (dir.empty() || !flow) return 2;
  // Never outlive a test that forgot to end the sign-in.
  alarm(60);

  put("pid", std::to_string(getpid()));
  const char* term = getenv("TERM");
  put("term", term ? term : "");
  char cwd[4096];
  put("cwd", getcwd(cwd, sizeof cwd) ? cwd : "");
  struct winsize ws{};
  ioctl(0, TIOCGWINSZ, &ws);
  put("size", std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row));
  put("ctty", tcgetsid(0) == getsid(0) ? "yes" : "no");

  struct termios t{};
  tcgetattr(0, &t);
  cfmakeraw(&t);
  tcsetattr(0, TCSANOW, &t);
  int input_fd = ::open((dir + "/input").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  out("\x1b[?25l\x1b(B\x1b=Welcome\r\n");
  if (mode == "code") {
    out(kUrlDrawn + "Paste code here if prompted > ");
    if (take_input(input_fd, true)) {
      out("\r\nYour token: \x1b[32m" + kToken + "\x1b[0m\r\n");
      take_input(input_fd, false);
    }
  } else if (mode == "token-now") {
    out(kUrlDrawn + "token " + kToken + "\r\n");
    take_input(input_fd, false);
  } else if (mode == "silent") {
    for (int i = 1; i <= 7; i++) out("line " + std::to_string(i) + "\r\n");
    out("\r\n   \r\nkey sk-ant-oat01-abcdefghij12 end\r\n");
    take_input(input_fd, false);
  } else if (mode == "blank") {
    out("\r\n  \r\n\t\r\n");
    take_input(input_fd, false);
  }
  put("ended", "input-ended");
  return 0;
}
