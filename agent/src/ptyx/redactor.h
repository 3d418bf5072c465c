// Masks secrets in a terminal's output stream before it leaves the agent,
// whether to a viewer or into a recording.
//
// A terminal draws a secret in pieces: tmux wraps a long line into rows with
// "\r\n" or a cursor move between them, and a program may change colour or
// weight between two characters. So secrets are matched on the characters
// the output draws: escape sequences (CSI, OSC and the other strings, the
// short ESC forms) and C0 controls between them are skipped. Each character
// of an occurrence becomes as many "*" as the cells it takes (one, two for a
// wide character) in its own place, and the sequences between them are kept,
// so the screen keeps tmux's layout: the rest of the row, the rows below and
// later partial redraws land where tmux put them. A secret's own control
// bytes, if it has any, are not part of what is matched.
//
// A view can also cut a secret short: a viewer whose terminal is smaller than
// tmux's window sees each row cropped, and a redraw may begin mid-secret. So
// any run of kMinPiece or more characters of a secret is masked as if it
// were a whole secret; a secret shorter than that is matched whole.
//
// Output arrives in arbitrary pieces, so a secret can be split across two
// pieces or typed one character at a time. The Redactor holds back only the
// tail of the output that could still grow into a secret: from the first
// character of the longest drawn tail that is a proper beginning of one, at
// most kMinPiece - 1 characters (a longer beginning is masked already).
// Everything before it is final and is released at once. So the last
// character typed shows at once unless a secret begins with it; the price
// is that a piece that does not begin its secret and arrives split between
// two pieces of output may show up to kMinPiece - 1 characters before its
// mask. The owner lets out the held tail when no output has come for a
// short while (release_held()): the match in progress goes on, so what
// follows is still masked and no more than kMinPiece - 1 characters of a
// secret ever show. More than kMaxGap bytes of sequences
// after a character end any secret in progress, so the held tail stays short
// whatever a program prints.
//
// The scan is a single pass of a multi-secret automaton: one table look-up
// per drawn byte, whatever the number or length of the secrets (though more
// secrets make a larger table, which costs cache).
//
// Not safe for concurrent use: one stream masks its pieces one at a time, in
// order.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ptyx {

// How long output must have been quiet before what the masking holds back
// goes out: long enough that a secret printed in pieces arrives whole,
// short enough that the last character typed or printed is not missed.
inline constexpr std::chrono::milliseconds kHeldRelease{60};

// What each cell of a masked character shows.
inline constexpr char kMaskCell = '*';

class Redactor {
 public:
  // Bytes of escape sequences and controls that may lie between two
  // characters of one secret.
  static constexpr uint32_t kMaxGap = 256;
  // The shortest piece of a longer secret, in characters, that is masked on
  // its own.
  static constexpr size_t kMinPiece = 8;

  // Empty secrets and repeats are ignored. With no secrets left, output passes
  // unchanged and nothing is ever held back.
  explicit Redactor(const std::vector<std::string>& secrets);

  // Takes the next piece of output; returns the masked text that is final now.
  std::string redact(std::string_view bytes);

  // Releases the held-back rest, masked; a rest that is only the beginning of
  // a secret is released as it is. Afterwards nothing is held and the stream
  // starts afresh.
  std::string flush();

  // Releases the held-back rest, masked as far as it is known to be a secret,
  // without ending the stream: a match in progress goes on, so a secret that
  // continues in later output is masked from there on.
  std::string release_held();
  // Whether output is held back.
  bool holding() const { return !pending_.empty(); }

  // Tells whether each byte draws a character, following the escape
  // sequences of a terminal's output across pieces.
  class Lexer {
   public:
    bool draws(unsigned char b);
    bool in_ground() const { return state_ == kGround; }

   private:
    enum State : uint8_t { kGround, kEsc, kEscIntermediate, kCsi, kString, kStringEsc };
    State state_ = kGround;
  };

 private:
  // An occurrence (or several overlapping ones) of secrets, as offsets in the
  // whole stream, end exclusive; both ends are at drawn characters.
  struct Span {
    uint64_t begin;
    uint64_t end;
  };

  void add_span(uint64_t begin, uint64_t end);
  // Releases pending_ up to `upto`; `at_upto` is the lexer's state there.
  std::string release(uint64_t upto, Lexer at_upto);
  // Appends the bytes of pending_ in [from, to) with each drawn character
  // masked; `from` is at a drawn character or at base_.
  void append_masked(std::string& out, uint64_t from, uint64_t to) const;

  bool enabled_ = false;
  // Automaton over byte classes of the secrets' drawn characters, whose
  // patterns are the short secrets and every kMinPiece-long piece of the
  // others (a longer run is covered by its overlapping pieces). A state is
  // the offset of its row in table_: the next state per byte class, then the
  // length of the longest pattern that ends in this state (0 for none), then
  // the length of the longest suffix that is a proper beginning of one.
  // State 0 is the start.
  uint32_t classes_ = 1;
  uint32_t stride_ = 0;
  uint16_t byte_class_[256] = {};
  std::vector<uint32_t> table_;

  uint32_t state_ = 0;
  Lexer lexer_;
  uint32_t gap_ = 0;  // sequence bytes since the last character
  // Stream offsets of the characters the automaton took, by their count
  // modulo the ring's size (at least the longest pattern).
  std::vector<uint64_t> ring_;
  uint64_t taken_ = 0;
  uint64_t base_ = 0;     // stream offset of pending_[0]
  Lexer base_lexer_;         // the lexer's state at base_
  std::string pending_;   // output not yet released
  std::vector<Span> spans_;  // sorted, disjoint, within or straddling pending_
};

}  // namespace ostrel::ptyx
