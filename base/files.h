// File-system steps shared by the packages, with error texts in the form the
// agent prints ("mkdir /x: permission denied").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// "op path: reason" for the errno value `err` (reason in lower case).
Error path_error(std::string_view op, std::string_view path, int err);

// Creates `path` and any missing parents with `mode` (before the umask);
// existing folders are left as they are, and one made by someone else at the
// same moment counts as made. Something other than a folder in the way is an
// error ("mkdir /x: not a directory").
Status mkdir_all(const std::string& path, mode_t mode);

}  // namespace base
