// How `claude` records a message typed at its prompt in its transcript, so
// that a delivery is confirmed by the message itself and not by whatever
// record comes next (the result of a tool is a "user" record too).
//
// `claude` writes a typed message as a "user" record whose content is the
// text; a bracketed paste of several lines or a long one as the text inside
// "<pasted_content id=…>" tags; a "!" command as "<bash-input>…</bash-input>"
// and a "/" command as "<command-name>/…</command-name>…". A message typed
// while it is busy is first queued (a "queue-operation" record "enqueue"
// holding the text) and later either sent as a user record or folded into
// the running turn (an "attachment" record of type "queued_command").
#pragma once

#include <string>
#include <string_view>

namespace ostrel::claude {

// Whether one transcript line records `message` as taken by `claude`.
bool records_message(std::string_view line, std::string_view message);

// The text with every "<pasted_content id=…>" block replaced by what it
// holds.
std::string unwrap_pasted(std::string_view text);

}  // namespace ostrel::claude
