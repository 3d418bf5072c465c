// What an agent started again does with what a crashed archive or restore of
// its data root left behind.
#pragma once

#include <string>
#include <vector>

namespace ostrel::snapshot {

// Removes this data root's staging folders from $TMPDIR (those of other data
// roots are not its own) and the restore's folders beside the worktrees. An
// old worktree that a restore had set aside when the new one never took its
// place goes back to its folder. Drops the references a restore imports
// under and the mirror's registrations of the removed folders. `env` is that
// of the git runs. Logs each thing it moves or removes. Blocks: call it
// before serving.
void clear_leftovers(const std::string& data_root, const std::vector<std::string>& env);

}  // namespace ostrel::snapshot
