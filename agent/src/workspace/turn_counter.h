// Counting user turns in transcripts by byte offset, so that a delivery that
// asks again after every Enter reads only what was appended meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::workspace {

// Whether one transcript line is a user turn: a JSON object whose "type" is
// "user". Any other line, valid JSON or not, is not.
bool is_user_turn(std::string_view line);

// Reads what files gained since the last look, line by line. Each file's
// cursor moves only past complete lines; the unterminated tail stays in
// memory. A file that shrank or was replaced (another inode) is read again
// from the start. Not safe for concurrent use.
class AppendedLines {
 public:
  // Calls `line` for each complete line `path` gained since the last call
  // (from its start the first time); gives the unterminated tail. False when
  // the file cannot be read (its cursor is then forgotten). `restarted`
  // tells whether this read began at the file's start.
  bool read(const std::string& path, const std::function<void(std::string_view)>& line,
            std::string_view* tail = nullptr, bool* restarted = nullptr);
  // Moves the cursor to the file's end now, without reading; a file that
  // does not exist is then read from its start once it appears.
  void skip(const std::string& path);

 private:
  struct Cursor {
    ino_t inode = 0;
    int64_t read = 0;  // bytes read: the lines passed and `tail`
    std::string tail;  // the bytes after the last newline
  };
  std::map<std::string, Cursor> cursors_;
};

// The ".jsonl" files of a folder (empty when it cannot be listed).
std::vector<std::string> transcript_files(const std::string& folder);

// Counts user turns, reading only what was appended since the last count.
// The unterminated tail counts when it is a user turn on its own. One
// counter belongs to one delivery.
class TurnCounter {
 public:
  // User turns in the file; 0 when it cannot be read.
  int64_t file_turns(const std::string& path);
  // file_turns summed over the folder's ".jsonl" files (0 when it cannot be
  // listed).
  int64_t folder_turns(const std::string& folder);

 private:
  AppendedLines lines_;
  std::map<std::string, int64_t> turns_;  // user turns among the complete lines
};

}  // namespace ostrel::workspace
