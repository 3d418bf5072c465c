// The check of an access token: a compact JSON Web Token signed with
// HMAC-SHA256 under the agent secret, whose payload is OstrelTokenClaims.
// Pure functions without state; scope rules belong to the callers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/protocol.h"

namespace ostrel::auth {

// The three outcomes besides success; compare with Error::is. The HTTP layer
// maps all of them to one answer, so these texts never reach a client.
const base::Error& malformed_token_error();    // "malformed token"
const base::Error& invalid_signature_error();  // "invalid token signature"
const base::Error& token_expired_error();      // "token expired"

// Checks `token` against `secret` (its bytes are the HMAC key) and the
// current time, read once.
base::Result<protocol::OstrelTokenClaims> verify(std::string_view token, std::string_view secret);
// The same check at a given time in Unix seconds.
base::Result<protocol::OstrelTokenClaims> verify(std::string_view token, std::string_view secret,
                                                 int64_t now_unix);

// Makes a token the way the desktop app does: header {"alg":"HS256","typ":"JWT"},
// the claims with their keys in sorted order. For tests and benchmarks.
std::string mint(const protocol::OstrelTokenClaims& claims, std::string_view secret);

}  // namespace ostrel::auth
