// Masking a terminal connection's batches without splitting characters.
#include "server/pty_output.h"

#include "base/utf8.h"

namespace ostrel::server {

std::string PtyOutput::take(std::string_view batch) {
  std::string text = std::move(carry_);
  carry_.clear();
  text += redactor_.redact(batch);
  size_t complete = base::utf8_complete_prefix(text);
  carry_.assign(text, complete);
  text.resize(complete);
  return text;
}

std::string PtyOutput::flush() {
  std::string text = std::move(carry_);
  carry_.clear();
  text += redactor_.flush();
  return text;
}

}  // namespace ostrel::server
