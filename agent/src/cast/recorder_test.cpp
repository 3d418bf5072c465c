// Tests of the recorder with a fake pane, its pane helpers, and recordings of a real tmux pane.
#include "cast/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "base/json.h"
#include "tests/support/support.h"

namespace ostrel::cast {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::poll_until;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::TmuxSocket;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "last line has no line feed: " << text.substr(pos);
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Checks the cast file's form and answers the header and the concatenated output.
struct Cast {
  base::json::Value header;
  std::string output;
  size_t events = 0;
};
Cast read_cast(const fs::path& path) {
  Cast c;
  auto lines = split_lines(read_file(path));
  if (lines.empty()) {
    ADD_FAILURE() << "empty cast file " << path;
    return c;
  }
  auto header = base::json::parse(lines[0], base::json::Extent::kWholeText);
  EXPECT_TRUE(header.has_value()) << lines[0];
  if (header) c.header = *header;
  double last = 0;
  for (size_t i = 1; i < lines.size(); i++) {
    auto ev = base::json::parse(lines[i], base::json::Extent::kWholeText);
    EXPECT_TRUE(ev && ev->is_array() && ev->size() == 3) << lines[i];
    if (!ev || !ev->is_array() || ev->size() != 3) continue;
    EXPECT_TRUE((*ev)[0].is_number()) << lines[i];
    EXPECT_EQ((*ev)[1], "o") << lines[i];
    double t = (*ev)[0].get<double>();
    EXPECT_GE(t, last) << "event times never decrease";
    last = t;
    c.output += (*ev)[2].get<std::string>();
    c.events++;
  }
  return c;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_fifo(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Stands in for tmux: records the calls; the test writes the "pane output"
// into the FIFO itself.
class FakePane final : public Pane {
 public:
  base::Status arm(const base::ContextPtr&, const std::string& fifo_path) override {
    std::lock_guard lock(mu);
    arms++;
    armed_path = fifo_path;
    if (arm_error) return base::fail(*arm_error);
    return {};
  }
  base::Status disarm(const base::ContextPtr&) override {
    disarms++;
    return {};
  }
  base::Result<std::pair<int, int>> size(const base::ContextPtr&) override {
    if (size_error) return base::fail(*size_error);
    return size_answer;
  }

  std::mutex mu;
  int arms = 0;
  std::atomic<int> disarms{0};
  std::string armed_path;
  std::optional<std::string> arm_error;
  std::optional<std::string> size_error;
  std::pair<int, int> size_answer{0, 0};
};

void write_fifo(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

const auto kCtx = base::Context::background;

TEST(PaneHelpers, PipeCommandQuotesForTheShellAndEscapesFormats) {
  const std::pair<std::string, std::string> cases[] = {
      {"/d/session.cast.pipe", "cat >> '/d/session.cast.pipe'"},
      {"/d/it's/x.pipe", "cat >> '/d/it'\\''s/x.pipe'"},
      {"/d/'; touch x; '/p", "cat >> '/d/'\\''; touch x; '\\''/p'"},
      {"/d/#{pane_id}/#(id)/p", "cat >> '/d/##{pane_id}/##(id)/p'"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(pipe_command(path), want) << path;
}

TEST(PaneHelpers, SizeOutputIsTwoIntegers) {
  auto ok = parse_pane_size("200 50\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::pair{200, 50}));
  ok = parse_pane_size("  7\t\t9  ");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::pair{7, 9}));

  const std::pair<std::string, std::string> bad[] = {
      {"80\n", R"(unexpected pane size output "80\n")"},
      {" \n", R"(unexpected pane size output " \n")"},
      {"1 2 3", R"(unexpected pane size output "1 2 3")"},
      {"80 x", R"(parsing "x": invalid syntax)"},
      {"99999999999 1", R"(parsing "99999999999": value out of range)"},
  };
  for (const auto& [out, want] : bad) {
    auto r = parse_pane_size(out);
    ASSERT_FALSE(r.has_value()) << out;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(Recorder, HeaderSizeComesFromThePaneElseOptionsElseDefault) {
  struct Case {
    std::optional<std::string> size_error;
    Options opts;
    int width, height;
  };
  const Case cases[] = {
      {std::nullopt, {}, 200, 50},
      {"tmux display-message failed", {}, 80, 24},
      {"unexpected pane size output \"80\"", Options{.width = 100, .height = 40}, 100, 40},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto pane = std::make_shared<FakePane>();
    pane->size_answer = {200, 50};
    pane->size_error = c.size_error;
    std::string path = (dir.path() / "deep" / "er" / "session.cast").string();
    Recorder rec(pane, path, c.opts);
    ASSERT_TRUE(rec.start(kCtx()).has_value());
    ASSERT_TRUE(rec.stop(kCtx()).has_value());
    auto lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 1u) << "a session that printed nothing leaves the header alone";
    auto header = base::json::parse(lines[0], base::json::Extent::kWholeText);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ((*header)["version"], 2);
    EXPECT_EQ((*header)["width"], c.width);
    EXPECT_EQ((*header)["height"], c.height);
    auto now = std::chrono::system_clock::now().time_since_epoch() / 1s;
    EXPECT_LE(std::abs((*header)["timestamp"].get<int64_t>() - now), 5);
    EXPECT_EQ(lines[0].rfind(R"({"version":2,"width":)", 0), 0u) << lines[0];
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The recording holds what the session printed: secrets are masked as the
// terminal stream masks them (across the sequences a program puts between
// their characters, and across reads), and the file is private even where an
// older recording left it open.
TEST(Recorder, MasksSecretsAndKeepsTheFilePrivate) {
  const std::string key = "sk-ant-api03-RECORDED-7f3e9a";
  TempDir dir;
  fs::path old_folder = dir.path() / "old";
  fs::create_directories(old_folder);
  ::chmod(old_folder.c_str(), 0755);
  testsupport::write_file(old_folder / "session.cast", "from an older run\n");
  ::chmod((old_folder / "session.cast").c_str(), 0644);
  fs::path new_folder = dir.path() / "casts" / "ws";

  for (const fs::path& folder : {old_folder, new_folder}) {
    SCOPED_TRACE(folder.string());
    auto pane = std::make_shared<FakePane>();
    std::string path = (folder / "session.cast").string();
    Recorder rec(pane, path, Options{.secrets = {key, "other-secret-value"}});
    ASSERT_TRUE(rec.start(kCtx()).has_value());
    write_fifo(path + ".pipe", "key=" + key.substr(0, 10));
    write_fifo(path + ".pipe", "\x1b[1m" + key.substr(10) + "\x1b[0m\r\n$ sk-a");
    ASSERT_TRUE(rec.stop(kCtx()).has_value());

    std::string text = read_file(path);
    EXPECT_EQ(text.find(key.substr(0, 10)), std::string::npos) << text;
    EXPECT_EQ(text.find(key.substr(10)), std::string::npos) << text;
    EXPECT_EQ(read_cast(path).output,
              "key=" + std::string(10, '*') + "\x1b[1m" + std::string(key.size() - 10, '*') + "\x1b[0m\r\n$ sk-a")
        << "each character of the key keeps its cell; the held-back end is written at the stop";
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
  }
  EXPECT_EQ(mode_of(dir.path() / "casts"), 0700u) << "folders made on the way are private too";
}

TEST(Recorder, OutputInTheFifoBeforeStopReachesTheFile) {
  TempDir dir;
  auto pane = std::make_shared<FakePane>();
  std::string path = (dir.path() / "session.cast").string();
  Recorder rec(pane, path, {});
  ASSERT_TRUE(rec.start(kCtx()).has_value());
  EXPECT_EQ(pane->armed_path, path + ".pipe");
  EXPECT_TRUE(is_fifo(path + ".pipe"));

  write_fifo(path + ".pipe", "hello \xe2\x82");
  write_fifo(path + ".pipe", "\xac world\r\n");
  ASSERT_TRUE(rec.stop(kCtx()).has_value());
  EXPECT_EQ(pane->disarms, 1);
  EXPECT_FALSE(exists(path + ".pipe"));
  EXPECT_EQ(read_cast(path).output, "hello \xe2\x82\xac world\r\n");
}

TEST(Recorder, StartAndStopAreIdempotent) {
  TempDir dir;
  auto pane = std::make_shared<FakePane>();
  std::string path = (dir.path() / "session.cast").string();
  Recorder rec(pane, path, {});
  EXPECT_TRUE(rec.stop(kCtx()).has_value());
  EXPECT_EQ(pane->disarms, 0) << "stopping what never started touches nothing";
  EXPECT_FALSE(exists(path));

  ASSERT_TRUE(rec.start(kCtx()).has_value());
  write_fifo(path + ".pipe", "once");
  EXPECT_TRUE(rec.start(kCtx()).has_value());
  EXPECT_EQ(pane->arms, 1);
  ASSERT_TRUE(rec.stop(kCtx()).has_value());
  EXPECT_TRUE(rec.stop(kCtx()).has_value());
  EXPECT_EQ(pane->disarms, 1);
  EXPECT_EQ(read_cast(path).output, "once") << "the second start did not truncate the file";
}

TEST(Recorder, FailedArmLeavesNoFifoAndNoTask) {
  TempDir dir;
  auto pane = std::make_shared<FakePane>();
  pane->arm_error = "tmux pipe-pane arm: exit status 1: can't find session: =ws-x\n";
  std::string path = (dir.path() / "session.cast").string();
  Recorder rec(pane, path, {});
  auto st = rec.start(kCtx());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), *pane->arm_error);
  EXPECT_FALSE(exists(path + ".pipe"));
  EXPECT_EQ(split_lines(read_file(path)).size(), 1u) << "the header was flushed by the clean-up";
  EXPECT_EQ(pane->disarms, 1);

  // Not started: a stop does nothing; a later start may succeed.
  EXPECT_TRUE(rec.stop(kCtx()).has_value());
  EXPECT_EQ(pane->disarms, 1);
  pane->arm_error.reset();
  ASSERT_TRUE(rec.start(kCtx()).has_value());
  ASSERT_TRUE(rec.stop(kCtx()).has_value());
}

TEST(Recorder, StartFailuresAreAnswered) {
  TempDir dir;
  testsupport::write_file(dir.path() / "file", "not a folder");
  Recorder under_file(std::make_shared<FakePane>(), (dir.path() / "file" / "session.cast").string(), {});
  auto st = under_file.start(kCtx());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mkdir " + (dir.path() / "file").string() + ": not a directory");

  // A folder where the FIFO belongs cannot be removed by unlink: mkfifo fails.
  fs::create_directories(dir.path() / "session.cast.pipe" / "x");
  auto pane = std::make_shared<FakePane>();
  Recorder blocked(pane, (dir.path() / "session.cast").string(), {});
  st = blocked.start(kCtx());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "mkfifo " + (dir.path() / "session.cast.pipe").string() + ": file exists");
  EXPECT_EQ(pane->arms, 0);
  EXPECT_EQ(read_file(dir.path() / "session.cast"), "") << "the header stays in the buffer";
}

TEST(Recorder, AFullDiskStopsTheRecordingAndStopReportsIt) {
  TempDir dir;
  std::string path = (dir.path() / "session.cast").string();
  fs::create_symlink("/dev/full", path);
  auto pane = std::make_shared<FakePane>();
  Recorder rec(pane, path, {});
  ASSERT_TRUE(rec.start(kCtx()).has_value());

  // The first batch is emitted by a write a window later; 5000 bytes overflow
  // the buffer, so that emit reaches the full disk.
  write_fifo(path + ".pipe", std::string(5000, 'a'));
  std::this_thread::sleep_for(30ms);
  write_fifo(path + ".pipe", "b");
  ASSERT_TRUE(poll_until([&] { return pane->disarms.load() >= 1; }))
      << "the failed write disarms the pane";
  write_fifo(path + ".pipe", "dropped");

  auto st = rec.stop(kCtx());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "write " + path + ": no space left on device");
  EXPECT_EQ(pane->disarms, 2);
  EXPECT_FALSE(exists(path + ".pipe"));
}

// The recorder against a real tmux server on a private socket.
class TmuxRecorder : public ::testing::Test {
 protected:

  // A session whose pane prints a numbered line of 200 bytes every 20 ms.
  void start_ticking(const std::string& name) {
    ASSERT_TRUE(socket_.run({"new-session", "-d", "-s", name, "-x", "100", "-y", "30",
                             "p=$(printf '%0190d' 0); i=0; while [ $i -lt 2000 ]; do i=$((i+1)); echo tick-$i-$p; sleep 0.02; done"}));
  }

  // Starts a recorder of `session` under `root`, waits for ticks in the file
  // (the buffer reaches the file every 4 KiB), stops it and reads the cast.
  Cast record_ticks(const std::string& session, const fs::path& folder) {
    auto rec = new_session_recorder(session, settings(), folder.string(), {});
    std::string path = (folder / "session.cast").string();
    EXPECT_EQ(rec->cast_path(), path);
    auto st = rec->start(kCtx());
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    EXPECT_TRUE(is_fifo(path + ".pipe"));
    EXPECT_TRUE(poll_until([&] { return read_file(path).find("tick-") != std::string::npos; }))
        << "no output reached " << path;
    st = rec->stop(kCtx());
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    EXPECT_FALSE(exists(path + ".pipe"));
    return read_cast(path);
  }

  tmux::Settings settings() const { return {socket_.name(), "/dev/null"}; }

  TmuxSocket socket_;
  TempDir dir_;
};

TEST_F(TmuxRecorder, RecordsThePaneWithItsSize) {
  start_ticking("ws-rec1");
  auto cast = record_ticks("ws-rec1", dir_.path() / "casts" / "rec1");
  EXPECT_EQ(cast.header["version"], 2);
  EXPECT_EQ(cast.header["width"], 100);
  EXPECT_EQ(cast.header["height"], 30);
  EXPECT_GE(cast.events, 1u);
  EXPECT_NE(cast.output.find(std::string(190, '0') + "\r\ntick-"), std::string::npos) << cast.output;
}

TEST_F(TmuxRecorder, AStaleFifoIsReplaced) {
  start_ticking("ws-rec2");
  fs::path folder = dir_.path() / "casts" / "rec2";
  fs::create_directories(folder);
  std::string fifo = (folder / "session.cast.pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto cast = record_ticks("ws-rec2", folder);
  EXPECT_NE(cast.output.find("tick-"), std::string::npos);
}

TEST_F(TmuxRecorder, AFolderWithQuotesAndFormatsRecordsIntoThatFolder) {
  start_ticking("ws-rec3");
  // Unquoted, the shell would run the touch; unescaped, tmux would expand the
  // formats and run #(...) itself. Either way the file would be elsewhere.
  fs::path folder = dir_.path() / "it's #{session_name} #(touch x) '; touch pwned; '" / "rec3";
  auto cast = record_ticks("ws-rec3", folder);
  EXPECT_NE(cast.output.find("tick-"), std::string::npos);
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    entries.push_back(e.path().lexically_relative(dir_.path()).string());
  }
  EXPECT_EQ(entries.size(), 3u) << "only the two folders and the cast: " << ::testing::PrintToString(entries);
}

TEST_F(TmuxRecorder, TargetsTheExactSession) {
  start_ticking("ws-rec41");
  fs::path folder = dir_.path() / "casts" / "rec4";
  auto rec = new_session_recorder("ws-rec4", settings(), folder.string(), {});
  auto st = rec->start(kCtx());
  ASSERT_FALSE(st.has_value()) << "ws-rec4 does not exist; ws-rec41 must not be recorded instead";
  EXPECT_EQ(st.error().message().rfind("tmux pipe-pane arm: exit status 1: ", 0), 0u)
      << st.error().message();
  EXPECT_FALSE(exists((folder / "session.cast.pipe").string()));
  auto cast = read_cast(folder / "session.cast");
  EXPECT_EQ(cast.header["width"], 80) << "no size for a missing session";
  EXPECT_EQ(cast.events, 0u);
}

}  // namespace
}  // namespace ostrel::cast
