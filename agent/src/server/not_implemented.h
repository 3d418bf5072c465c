// Placeholder answer of routes whose handlers are not written yet.
#pragma once

#include "server/server.h"

namespace ostrel::server {

inline constexpr std::string_view kMsgNotImplemented = "not implemented";

inline void not_implemented(ResponseWriter& w) {
  write_error(w, 500, kCodeInternal, kMsgNotImplemented);
}

}  // namespace ostrel::server
