// Where transcripts lie and counting their user turns: the path rules, and a
// workspace's transcripts found through its facts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "conversation/watcher.h"
#include "workspace/store.h"

namespace ostrel::workspace {

// The project folder's name for a path: every UTF-16 unit that is not an
// ASCII letter or digit becomes "-"; past 200 units the name is cut to 200
// and followed by "-" and a base-36 hash of the whole path.
std::string claude_slug(std::string_view path);
// home/.claude/projects/ + claude_slug(folder with symbolic links resolved,
// or as given when that fails).
std::string claude_project_dir(const std::string& home, const std::string& folder);
// Lines of the file that are JSON objects whose "type" is "user" (0 when the
// file cannot be read).
int64_t file_user_turns(const std::string& path);
// file_user_turns summed over the folder's ".jsonl" files (0 when it cannot
// be listed).
int64_t user_turn_count(const std::string& folder);

// The event ids of the k-th conversation a session moved through start at k
// times this; a transcript stays far below it.
inline constexpr int64_t kConversationIdStride = int64_t{1} << 40;

// The conversation that the coding-agent process `pid` works on now, as it
// notes it in home/.claude/sessions/PID.json ("sessionId"); "" when there is
// no such note or it names no plain id.
std::string live_conversation(const std::string& home, int pid);

class TurnCounter;

// A workspace's `claude` transcripts: its project folder follows its working
// folder (from the facts), and a fixed conversation id names one file.
class Transcripts {
 public:
  // `home`: the folder under which transcripts lie; nullopt: $HOME at each use.
  Transcripts(Store& store, std::optional<std::string> home)
      : store_(store), home_(std::move(home)) {}

  // The home folder; "" when it is unknown.
  std::string home() const;
  // The project folder of the workspace's working folder (the data root
  // stands in for an unknown home folder).
  std::string project_dir(const std::string& workspace_id);
  // User turns of the workspace's transcript(s), read through `counter`:
  // for a fixed conversation id those of the current transcript (see
  // current(), with the session's process `pid`).
  int64_t user_turns(const std::string& workspace_id, TurnCounter& counter, int pid = 0);
  // The current transcript and the id of its first byte; an empty path when
  // there is none or the home folder is unknown. The transcript is that of
  // the conversation the session's process `pid` (0: unknown) works on,
  // once it exists; else the one answered last; else the last conversation
  // the session moved to; else the fixed conversation id's file, or for
  // other workspaces the latest-modified ".jsonl" of the project folder.
  //
  // A session that moves to another conversation (`claude` goes on in a new
  // transcript when the user clears the conversation) has the move noted in
  // the facts: the conversations in order, and, for a fixed id, the new id,
  // so that delivery counts and a resume continues the new conversation.
  // Each conversation's ids start at its place in that order times
  // kConversationIdStride.
  conversation::Transcript current(const std::string& workspace_id, int pid = 0);
  // Drops what is kept in memory of the workspace's transcripts.
  void forget(const std::string& workspace_id);

 private:
  // What the process of a session noted last (read again when its note changes).
  struct LiveNote {
    int pid = 0;
    int64_t mtime_ns = -1;
    int64_t size = -1;
    std::string conversation;
  };
  std::string live_conversation_cached(const std::string& workspace_id, const std::string& home,
                                       int pid);
  // Notes the move from `from` to `to` in the facts; the conversations in
  // their order afterwards.
  std::vector<std::string> note_move(const std::string& workspace_id,
                                     const std::optional<WorkspaceFacts>& facts,
                                     const std::string& from, const std::string& to);

  Store& store_;
  const std::optional<std::string> home_;
  // Guards the maps below; held across the facts' read and a move's write.
  std::mutex mu_;
  // Per workspace: the conversation current() answered last.
  std::map<std::string, std::string> followed_;
  std::map<std::string, LiveNote> live_;
};

}  // namespace ostrel::workspace
