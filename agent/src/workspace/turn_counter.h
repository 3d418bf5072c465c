// Counting user turns in transcripts by byte offset, so that a delivery that
// asks again after every Enter reads only what was appended meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ostrel::workspace {

// Whether one transcript line is a user turn: a JSON object whose "type" is
// "user". Any other line, valid JSON or not, is not.
bool is_user_turn(std::string_view line);

// Remembers, per file, how far it has read. Each file's cursor moves only
// past complete lines; the unterminated tail stays in memory and counts when
// it is a user turn on its own. A file that shrank or was replaced (another
// inode) is read again from the start. Not safe for concurrent use: one
// counter belongs to one delivery.
class TurnCounter {
 public:
  // User turns in the file; 0 when it cannot be read.
  int64_t file_turns(const std::string& path);
  // file_turns summed over the folder's ".jsonl" files (0 when it cannot be
  // listed).
  int64_t folder_turns(const std::string& folder);

 private:
  struct Cursor {
    ino_t inode = 0;
    int64_t read = 0;   // bytes read: the counted lines and `tail`
    int64_t turns = 0;  // user turns among the complete lines
    std::string tail;   // the bytes after the last newline
  };
  std::map<std::string, Cursor> cursors_;
};

}  // namespace ostrel::workspace
