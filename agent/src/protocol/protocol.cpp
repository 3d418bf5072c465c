// Validity of the terminal client messages.
#include "protocol/protocol.h"

namespace ostrel::protocol {

bool PtyClientMessage::valid() const {
  if (t == "ping" || t == "input") return true;
  if (t != "resize") return false;
  return cols >= 1 && cols <= kMaxTerminalSize && rows >= 1 && rows <= kMaxTerminalSize;
}

}  // namespace ostrel::protocol
