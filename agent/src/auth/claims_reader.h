// Reads the payload of an access token as OstrelTokenClaims by the JSON
// reading rules of the records (base/json.h), without building a document:
// every request with a token passes through here.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/protocol.h"

namespace ostrel::auth {

// The claims, or nullopt when the text is not exactly one JSON value that
// reads as the record (wrong types included).
std::optional<protocol::OstrelTokenClaims> read_claims(std::string_view json);

}  // namespace ostrel::auth
