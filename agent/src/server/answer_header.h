// The header block of a plain answer (a body of known length), written in
// one pass. Beast's serializer gives the same bytes but walks a composed
// buffer sequence field by field, which costs more than the rest of a small
// request's own work.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace ostrel::server {

// `reason` is the status text to write (Beast's for the status). nullopt
// when the handler set a framing field itself (Content-Length,
// Transfer-Encoding, Connection): such answers keep Beast's merging rules.
// The fields follow in the handler's order, then Content-Length, then the
// Connection field that keep-alive needs in the request's HTTP version.
std::optional<std::string> answer_header(int status, std::string_view reason, bool http10,
                                         const Headers& headers, size_t content_length, bool keep_alive);

}  // namespace ostrel::server
