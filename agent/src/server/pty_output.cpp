// Masking a terminal connection's batches without splitting characters.
#include "server/pty_output.h"

#include "base/utf8.h"

namespace ostrel::server {

// Runs each batch through the redactor, then keeps the bytes past base::utf8_complete_prefix in
// carry_ for the next call, so take and release_held return only whole characters; flush empties
// both without trimming.
std::string PtyOutput::take(std::string_view batch) { return complete(redactor_.redact(batch)); }

std::string PtyOutput::release_held() { return complete(redactor_.release_held()); }

std::string PtyOutput::complete(std::string released) {
  std::string text = std::move(carry_);
  // A moved-from string is valid but unspecified, so it is cleared before being reused.
  carry_.clear();
  text += released;
  size_t whole = base::utf8_complete_prefix(text);
  carry_.assign(text, whole);
  text.resize(whole);
  return text;
}

// Last call: the carry goes out even if it ends mid-character.
std::string PtyOutput::flush() {
  std::string text = std::move(carry_);
  carry_.clear();
  text += redactor_.flush();
  return text;
}

}  // namespace ostrel::server
