// The terminal output masker: escape-sequence lexer, multi-secret automaton
// and the release of masked output.
#include "ptyx/redactor.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <deque>
#include <limits>

#include "base/utf8.h"

namespace ostrel::ptyx {

namespace {
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
// Marks a transition into a state where a secret ends, so the scan needs no
// second look-up on the common path.
constexpr uint32_t kEndsSecret = 1u << 31;

bool continues_character(unsigned char b) { return (b & 0xc0) == 0x80; }

// The cells a character takes, by the C library's tables (tmux measures
// characters with them too). Whatever they cannot tell takes one cell.
int cells_of(char32_t cp) {
  if (cp < 0x7f) return 1;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return 1;
  locale_t before = uselocale(utf8);
  int width = wcwidth(static_cast<wchar_t>(cp));
  uselocale(before);
  return width < 0 ? 1 : width;
}
}  // namespace

bool Redactor::Lexer::draws(unsigned char b) {
  switch (state_) {
    case kGround:
      if (b == 0x1b) {
        state_ = kEsc;
        return false;
      }
      return b >= 0x20 && b != 0x7f;  // C0 controls and DEL draw nothing
    case kEsc:
      if (b == '[') {
        state_ = kCsi;
      } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
        state_ = kString;
      } else if (b >= 0x20 && b <= 0x2f) {
        state_ = kEscIntermediate;
      } else if (b >= 0x30 && b <= 0x7e) {
        state_ = kGround;
      } else if (b >= 0x80) {
        state_ = kGround;  // not a sequence after all: the byte is drawn
        return true;
      }
      return false;  // ESC again, or a control inside the sequence
    case kEscIntermediate:
    case kCsi: {
      const unsigned char final_from = state_ == kCsi ? 0x40 : 0x30;
      if (b >= final_from && b <= 0x7e) {
        state_ = kGround;
      } else if (b == 0x1b) {
        state_ = kEsc;
      } else if (b >= 0x80) {
        state_ = kGround;
        return true;
      }
      return false;
    }
    case kString:
      if (b == 0x07) {
        state_ = kGround;
      } else if (b == 0x1b) {
        state_ = kStringEsc;
      }
      return false;
    case kStringEsc:
      if (b == '\\') {
        state_ = kGround;
        return false;
      }
      state_ = kEsc;  // the ESC ended the string and begins a sequence
      return draws(b);
  }
  return false;
}

// Builds an Aho-Corasick automaton over the patterns made of the secrets'
// drawn characters, completed into a full transition table so that each byte
// costs one lookup. Bytes that occur in no secret share class 0, which keeps
// the table small (a handful of secrets of base64 or hex text use about 65
// classes, and a 108-character key about 800 states).
Redactor::Redactor(const std::vector<std::string>& secrets) {
  // The patterns, and which of them begin a secret: only a secret's
  // beginning is held back while it may still grow, so that the last
  // character typed shows at once unless a secret starts with it.
  std::vector<std::string> taken;
  std::vector<std::string> beginnings;
  for (const auto& s : secrets) {
    std::string drawn;
    Lexer lexer;
    for (unsigned char b : s) {
      if (lexer.draws(b)) drawn.push_back(static_cast<char>(b));
    }
    if (drawn.empty()) continue;
    // Pieces begin and end with whole characters, so a mask always covers
    // whole characters.
    std::vector<size_t> starts;
    for (size_t i = 0; i < drawn.size(); ++i) {
      if (!continues_character(static_cast<unsigned char>(drawn[i]))) starts.push_back(i);
    }
    starts.push_back(drawn.size());
    const size_t chars = starts.size() - 1;
    if (chars <= kMinPiece) {
      beginnings.push_back(drawn);
      taken.push_back(std::move(drawn));
      continue;
    }
    beginnings.push_back(drawn.substr(0, starts[kMinPiece]));
    for (size_t i = 0; i + kMinPiece <= chars; ++i) {
      taken.push_back(drawn.substr(starts[i], starts[i + kMinPiece] - starts[i]));
    }
  }
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  if (taken.empty()) return;
  enabled_ = true;

  size_t longest = 0;
  for (const auto& s : taken) longest = std::max(longest, s.size());
  size_t ring = 1;
  while (ring < longest) ring <<= 1;
  ring_.assign(ring, 0);

  for (const auto& s : taken) {
    for (unsigned char b : s) {
      if (byte_class_[b] == 0) byte_class_[b] = static_cast<uint16_t>(classes_++);
    }
  }
  const uint32_t c_count = classes_;

  // The trie: state 0 is the empty beginning. next[state * c_count + class]
  // is a trie edge or kNone, completed below into the full transition table.
  std::vector<uint32_t> next(c_count, kNone);
  std::vector<uint32_t> depth{0};
  std::vector<bool> terminal{false};
  for (const auto& s : taken) {
    uint32_t u = 0;
    for (unsigned char b : s) {
      uint32_t& slot = next[u * c_count + byte_class_[b]];
      if (slot == kNone) {
        slot = static_cast<uint32_t>(depth.size());
        depth.push_back(depth[u] + 1);
        terminal.push_back(false);
        next.resize(depth.size() * c_count, kNone);
      }
      u = next[u * c_count + byte_class_[b]];
    }
    terminal[u] = true;
  }
  // States that are a proper beginning of a secret (every beginning is a
  // prefix of some pattern, so it has a state).
  std::vector<bool> begins(depth.size(), false);
  for (const auto& s : beginnings) {
    uint32_t u = 0;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      u = next[u * c_count + byte_class_[static_cast<unsigned char>(s[i])]];
      begins[u] = true;
    }
  }

  // Failure links in breadth-first order; a state's failure target is
  // shallower, so its values are final before they are inherited.
  const size_t n = depth.size();
  std::vector<uint32_t> fail(n, 0);
  std::vector<uint32_t> match_len(n, 0);
  std::vector<uint32_t> hold_len(n, 0);
  std::deque<uint32_t> queue;
  for (uint32_t c = 0; c < c_count; ++c) {
    uint32_t& v = next[c];
    if (v == kNone) {
      v = 0;
    } else {
      queue.push_back(v);
    }
  }
  while (!queue.empty()) {
    uint32_t u = queue.front();
    queue.pop_front();
    match_len[u] = terminal[u] ? depth[u] : match_len[fail[u]];
    hold_len[u] = begins[u] ? depth[u] : hold_len[fail[u]];
    for (uint32_t c = 0; c < c_count; ++c) {
      uint32_t& v = next[u * c_count + c];
      uint32_t via_fail = next[fail[u] * c_count + c];
      if (v == kNone) {
        v = via_fail;
      } else {
        fail[v] = via_fail;
        queue.push_back(v);
      }
    }
  }

  // The final table: one row per state, its transitions as row offsets
  // followed by its match and hold lengths, so the scan needs no multiply.
  stride_ = c_count + 2;
  table_.resize(n * stride_);
  for (size_t u = 0; u < n; ++u) {
    uint32_t* row = &table_[u * stride_];
    for (uint32_t c = 0; c < c_count; ++c) {
      uint32_t v = next[u * c_count + c];
      row[c] = v * stride_ | (match_len[v] != 0 ? kEndsSecret : 0);
    }
    row[c_count] = match_len[u];
    row[c_count + 1] = hold_len[u];
  }
}

std::string Redactor::redact(std::string_view bytes) {
  if (!enabled_) return std::string(bytes);
  const uint64_t start = base_ + pending_.size();
  pending_.append(bytes);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const uint32_t* table = table_.data();
  const uint32_t match_col = stride_ - 2;
  const uint64_t ring_mask = ring_.size() - 1;
  uint32_t off = state_;
  Lexer lexer = lexer_;
  uint32_t gap = gap_;
  uint64_t taken = taken_;
  uint64_t* ring = ring_.data();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = data[i];
    // Printable text outside a sequence, the common case, is drawn as it is.
    bool plain = lexer.in_ground() && b >= 0x20 && b < 0x7f;
    if (!plain && !lexer.draws(b)) {
      // A secret in progress may go on after a line break or a colour
      // change, but not after any amount of them.
      if (off != 0 && ++gap > kMaxGap) off = 0;
      continue;
    }
    gap = 0;
    // The ring holds the offsets of the last drawn characters, as far back
    // as the longest pattern reaches.
    ring[taken++ & ring_mask] = start + i;
    uint32_t v = table[off + byte_class_[b]];
    off = v & ~kEndsSecret;
    if (v & kEndsSecret) {
      uint32_t m = table[off + match_col];
      add_span(ring[(taken - m) & ring_mask], start + i + 1);
    }
  }
  lexer_ = lexer;
  gap_ = gap;
  taken_ = taken;
  state_ = off;
  // Any occurrence still to come starts within the held tail, so nothing
  // before it can be covered later.
  uint32_t held = table[off + match_col + 1];
  if (held == 0) return release(base_ + pending_.size(), lexer);
  // The held tail begins at a drawn character, outside any sequence; after
  // release_held() it may begin in what is out already.
  uint64_t upto = ring_[(taken_ - held) & ring_mask];
  if (upto <= base_) return {};
  return release(upto, Lexer());
}

std::string Redactor::release_held() {
  if (!enabled_) return {};
  return release(base_ + pending_.size(), lexer_);
}

std::string Redactor::flush() {
  if (!enabled_) return {};
  std::string out = release(base_ + pending_.size(), Lexer());
  state_ = 0;
  lexer_ = Lexer();
  gap_ = 0;
  spans_.clear();
  return out;
}

// Only the longest secret ending at a position is reported; it covers every
// shorter one ending there. Spans arrive in order of their ends, so a new one
// can only overlap spans at the back.
void Redactor::add_span(uint64_t begin, uint64_t end) {
  while (!spans_.empty() && spans_.back().end > begin) {
    begin = std::min(begin, spans_.back().begin);
    end = std::max(end, spans_.back().end);
    spans_.pop_back();
  }
  spans_.push_back(Span{begin, end});
}

void Redactor::append_masked(std::string& out, uint64_t from, uint64_t to) const {
  // The lexer is outside any sequence at a drawn character, so a fresh one
  // started there classifies every byte as the scan did; at base_ it is in
  // the state the last release left.
  Lexer lexer = from == base_ ? base_lexer_ : Lexer();
  for (uint64_t p = from; p < to; ++p) {
    const auto b = static_cast<unsigned char>(pending_[p - base_]);
    if (!lexer.draws(b)) {
      out.push_back(static_cast<char>(b));
    } else if (b < 0x80) {
      out.push_back(kMaskCell);
    } else if (!continues_character(b)) {
      // Spans hold whole characters, so the rest of this one is here.
      auto [cp, len] = base::utf8_decode(std::string_view(pending_).substr(p - base_, to - p));
      out.append(len == 0 ? 1 : static_cast<size_t>(cells_of(cp)), kMaskCell);
    }
  }
}

std::string Redactor::release(uint64_t upto, Lexer at_upto) {
  std::string out;
  out.reserve(upto - base_);
  uint64_t cur = base_;
  auto append_plain = [&](uint64_t to) {
    if (to > cur) out.append(pending_, cur - base_, to - cur);
  };
  size_t done = 0;
  for (; done < spans_.size() && spans_[done].begin < upto; ++done) {
    const Span& s = spans_[done];
    append_plain(s.begin);
    uint64_t from = std::max(s.begin, cur);
    if (s.end > upto) {
      // The span goes on into the held tail, which masks the rest.
      append_masked(out, from, upto);
      cur = upto;
      break;
    }
    append_masked(out, from, s.end);
    cur = s.end;
  }
  spans_.erase(spans_.begin(), spans_.begin() + static_cast<std::ptrdiff_t>(done));
  append_plain(upto);
  pending_.erase(0, upto - base_);
  base_ = upto;
  base_lexer_ = at_upto;
  return out;
}

}  // namespace ostrel::ptyx
