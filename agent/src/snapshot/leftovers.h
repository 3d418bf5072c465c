// What an agent started again does with the staging folders a crashed
// archive or restore of its data root left behind.
#pragma once

#include <string>

namespace ostrel::snapshot {

// Removes this data root's staging folders from $TMPDIR (those of other
// data roots are not its own), logging each. Only one agent runs on a data
// root, so at its start no archive or restore of its own is under way.
// Everything else a crash left is settled from the journal (see
// workspace::Service::settle_all). Blocks: call it before serving.
void clear_leftovers(const std::string& data_root);

}  // namespace ostrel::snapshot
