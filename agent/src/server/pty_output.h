// The masking stage of a terminal connection's output: every batch passes
// the Redactor, and a multi-byte UTF-8 character that a batch or the masking
// cut split apart is carried over whole into the next message instead of
// reaching the client as two replacement characters.
//
// Not safe for concurrent use: the connection feeds it one batch at a time,
// in number order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ptyx/redactor.h"

namespace ostrel::server {

// The "t" values of the messages a terminal client receives.
inline constexpr std::string_view kPtyRole = "role";
inline constexpr std::string_view kPtyOutput = "output";
inline constexpr std::string_view kPtyPong = "pong";
inline constexpr std::string_view kPtyExit = "exit";

class PtyOutput {
 public:
  // The values to mask: the coding agent's keys and the agent secret.
  explicit PtyOutput(const std::vector<std::string>& secrets) : redactor_(secrets) {}

  // Takes one batch; returns the masked text that can be released now (empty
  // when everything is still held back).
  std::string take(std::string_view batch);

  // Everything still held back, masked; afterwards nothing is held.
  std::string flush();

  // What the masking holds back, let out after a quiet time without ending
  // the match in progress (see ptyx::Redactor::release_held).
  std::string release_held();
  bool holding() const { return redactor_.holding(); }

 private:
  // Puts the carried character before `released` and carries the new
  // incomplete one.
  std::string complete(std::string released);

  ptyx::Redactor redactor_;
  std::string carry_;  // the incomplete character at the end of the last release
};

}  // namespace ostrel::server
