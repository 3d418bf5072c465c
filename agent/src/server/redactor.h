// Masks secrets in a terminal's output stream before it leaves the agent.
//
// Output arrives in arbitrary pieces, so a secret can be split across two
// pieces or typed one character at a time. The Redactor holds back only the
// tail of the output that could still grow into a secret (the longest tail
// that is a proper beginning of one); everything before it is final and is
// released at once, with every byte that belongs to an occurrence of any
// secret replaced. Occurrences that overlap (or nest) are masked together as
// one "***"; separate occurrences, even adjacent ones, get one "***" each.
//
// The scan is a single pass of a multi-secret automaton, so the cost per byte
// does not grow with the number or length of the secrets.
//
// Not safe for concurrent use: one connection masks its pieces one at a time,
// in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::server {

inline constexpr std::string_view kRedactedText = "***";

class Redactor {
 public:
  // Empty secrets and repeats are ignored. With no secrets left, output passes
  // unchanged and nothing is ever held back.
  explicit Redactor(const std::vector<std::string>& secrets);

  // Takes the next piece of output; returns the masked text that is final now.
  std::string redact(std::string_view bytes);

  // Releases the held-back rest, masked; a rest that is only the beginning of
  // a secret is released as it is. Afterwards nothing is held and the stream
  // starts afresh.
  std::string flush();

 private:
  // An occurrence (or several overlapping ones) of secrets, as offsets in the
  // whole stream, end exclusive. A span that begins before base_ has already
  // had its "***" written.
  struct Span {
    uint64_t begin;
    uint64_t end;
  };

  void add_span(uint64_t begin, uint64_t end);
  std::string release(uint64_t upto);

  bool enabled_ = false;
  // Automaton over byte classes. A state is the offset of its row in table_:
  // the next state per byte class, then the length of the longest secret that
  // ends in this state (0 for none), then the length of the longest suffix
  // that is a proper beginning of a secret. State 0 is the start.
  uint32_t classes_ = 1;
  uint32_t stride_ = 0;
  uint16_t byte_class_[256] = {};
  bool stays_at_start_[256] = {};
  std::vector<uint32_t> table_;

  uint32_t state_ = 0;
  uint64_t base_ = 0;     // stream offset of pending_[0]
  std::string pending_;   // output not yet released
  std::vector<Span> spans_;  // sorted, disjoint, within or straddling pending_
};

}  // namespace ostrel::server
