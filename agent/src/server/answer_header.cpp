// Writing a plain answer's header block in one pass.
#include "server/answer_header.h"

#include "base/strings.h"

namespace ostrel::server {

std::optional<std::string> answer_header(int status, std::string_view reason, bool http10,
                                         const Headers& headers, size_t content_length, bool keep_alive) {
  // The base of 64 allows for the status line's fixed text plus the Content-Length and Connection
  // lines added at the end. Each field adds its name, its value and 4 bytes for ": " and CRLF, so
  // "x-lower: v" adds 7 + 1 + 4 = 12.
  size_t size = 64 + reason.size();
  for (const auto& [name, value] : headers.entries()) {
    if (base::equal_fold_ascii(name, "Content-Length") || base::equal_fold_ascii(name, "Transfer-Encoding") ||
        base::equal_fold_ascii(name, "Connection")) {
      // The match ignores ASCII case, so "transfer-encoding" is refused too. A caller that gets
      // nullopt writes the answer some other way.
      return std::nullopt;
    }
    size += name.size() + value.size() + 4;
  }
  std::string out;
  // Sized from that estimate, so most answers are built without the string regrowing.
  out.reserve(size);
  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : headers.entries()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(content_length);
  out += "\r\n";
  // HTTP/1.1 keeps a connection unless told; HTTP/1.0 closes it unless told.
  if (!http10 && !keep_alive) out += "Connection: close\r\n";
  // Only the two combinations that go against the version's default get a Connection line; the
  // other two write none.
  if (http10 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

}  // namespace ostrel::server
