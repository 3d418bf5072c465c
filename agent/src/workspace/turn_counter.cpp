// Counting user turns in transcripts by byte offset.
#include "workspace/turn_counter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "base/strings.h"
#include "workspace/files.h"

namespace ostrel::workspace {

namespace {

constexpr std::string_view kTranscriptSuffix = ".jsonl";
constexpr std::string_view kUserType = "user";
// Each read() pulls the appended bytes through a stack buffer of this size, chunk after chunk,
// until pread reports the end.
constexpr size_t kReadChunk = 64 * 1024;

// The one field of a transcript line that tells a user turn.
struct LineType {
  std::string type;
  static constexpr auto fields() { return std::tuple{base::json::field("type", &LineType::type)}; }
};

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool is_user_turn(std::string_view line) {
  // Trimming lets a line such as "  {...}\r" count and turns a blank line into an empty one, which
  // is rejected before parsing.
  line = base::trim_ascii_space(line);
  if (line.empty()) return false;
  // The whole line must be one JSON value, so two objects side by side on one line are not a user
  // turn.
  auto v = base::json::parse(line, base::json::Extent::kWholeText);
  if (!v || !v->is_object()) return false;
  auto rec = base::json::from_value<LineType>(*v);
  // A "type" that is not a string, such as 7, fails the conversion and is not a user turn.
  return rec && rec->type == kUserType;
}

bool AppendedLines::read(const std::string& path, const std::function<void(std::string_view)>& line,
                         std::string_view* tail, bool* restarted) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st;
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
    // Forgetting the cursor makes a file that reappears be read from its start.
    cursors_.erase(path);
    return false;
  }
  auto [it, fresh_file] = cursors_.try_emplace(path);
  Cursor& c = it->second;
  // A read restarts for a new entry, a replaced file (other inode), or a truncated one: after 100
  // bytes read, a file now 40 bytes long restarts.
  const bool anew = fresh_file || c.inode != st.st_ino || st.st_size < c.read;
  if (anew) {
    c = Cursor();
    c.inode = st.st_ino;
  }
  if (restarted) *restarted = anew;
  // Read what was appended, then pass on the lines it completed.
  std::string fresh;
  char buf[kReadChunk];
  while (true) {
    // The offset adds what this call has already gathered; an error other than EINTR stops the
    // loop, keeping what was read.
    ssize_t n = ::pread(f.fd, buf, sizeof buf, c.read + static_cast<int64_t>(fresh.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    fresh.append(buf, static_cast<size_t>(n));
  }
  // `read` counts the kept tail too, so the next pread begins after it.
  c.read += static_cast<int64_t>(fresh.size());
  c.tail += fresh;
  size_t start = 0;
  for (size_t nl; (nl = c.tail.find('\n', start)) != std::string::npos; start = nl + 1) {
    line(std::string_view(c.tail).substr(start, nl - start));
  }
  c.tail.erase(0, start);
  // The view points into the cursor's own string and lasts only until that cursor next changes.
  if (tail) *tail = c.tail;
  return true;
}

void AppendedLines::skip(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    cursors_.erase(path);
    return;
  }
  // A line being written now is cut: its rest is no whole record.
  cursors_[path] = Cursor{.inode = st.st_ino, .read = static_cast<int64_t>(st.st_size)};
}

std::vector<std::string> transcript_files(const std::string& folder) {
  std::vector<std::string> out;
  auto entries = files::list_dir(folder);
  if (!entries) return out;
  for (const files::DirEntry& e : *entries) {
    // Directories named like transcripts are skipped.
    if (!e.folder && e.name.ends_with(kTranscriptSuffix)) out.push_back(files::join(folder, e.name));
  }
  return out;
}

int64_t TurnCounter::file_turns(const std::string& path) {
  int64_t& turns = turns_[path];
  std::string_view tail;
  bool restarted = false;
  int64_t counted = 0;
  if (!lines_.read(path, [&](std::string_view line) { counted += is_user_turn(line) ? 1 : 0; }, &tail,
                   &restarted)) {
    turns_.erase(path);
    return 0;
  }
  // After a restart, the stored count of complete lines begins again at zero.
  if (restarted) turns = 0;
  turns += counted;
  // The tail is added only to the answer and never stored, so it is not counted twice once its
  // line is complete.
  return turns + (is_user_turn(tail) ? 1 : 0);
}

int64_t TurnCounter::folder_turns(const std::string& folder) {
  int64_t turns = 0;
  for (const std::string& path : transcript_files(folder)) turns += file_turns(path);
  return turns;
}

}  // namespace ostrel::workspace
