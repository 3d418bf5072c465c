// Where transcripts lie and counting their user turns: the path rules, and a
// workspace's transcripts found through its facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  // User turns of the workspace's transcript(s), read through `counter`.
  int64_t user_turns(const std::string& workspace_id, TurnCounter& counter);
  // The current transcript: the conversation id's file for a fixed id, else
  // the latest-modified ".jsonl" of the project folder; empty when none or
  // the home folder is unknown.
  std::string current(const std::string& workspace_id);

 private:
  Store& store_;
  const std::optional<std::string> home_;
};

}  // namespace ostrel::workspace
