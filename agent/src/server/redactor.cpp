#include "server/redactor.h"

#include <algorithm>
#include <deque>
#include <limits>

namespace ostrel::server {

namespace {
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
// Marks a transition into a state where a secret ends, so the scan needs no
// second look-up on the common path.
constexpr uint32_t kEndsSecret = 1u << 31;
}  // namespace

// Builds an Aho-Corasick automaton, completed into a full transition table so
// that each byte costs one lookup. Bytes that occur in no secret share class 0,
// which keeps the table small (a handful of secrets of base64 or hex text use
// about 65 classes).
Redactor::Redactor(const std::vector<std::string>& secrets) {
  std::vector<std::string_view> taken;
  for (const auto& s : secrets) {
    if (!s.empty() && std::find(taken.begin(), taken.end(), s) == taken.end()) taken.push_back(s);
  }
  if (taken.empty()) return;
  enabled_ = true;

  for (auto s : taken) {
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
  std::vector<bool> has_child{false};
  for (auto s : taken) {
    uint32_t u = 0;
    for (unsigned char b : s) {
      uint32_t& slot = next[u * c_count + byte_class_[b]];
      if (slot == kNone) {
        slot = static_cast<uint32_t>(depth.size());
        has_child[u] = true;
        depth.push_back(depth[u] + 1);
        terminal.push_back(false);
        has_child.push_back(false);
        next.resize(depth.size() * c_count, kNone);
      }
      u = next[u * c_count + byte_class_[b]];
    }
    terminal[u] = true;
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
    hold_len[u] = has_child[u] ? depth[u] : hold_len[fail[u]];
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
  for (int b = 0; b < 256; ++b) stays_at_start_[b] = table_[byte_class_[b]] == 0;
}

std::string Redactor::redact(std::string_view bytes) {
  if (!enabled_) return std::string(bytes);
  const uint64_t start = base_ + pending_.size();
  pending_.append(bytes);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const uint32_t* table = table_.data();
  const uint32_t match_col = stride_ - 2;
  uint32_t off = state_;
  for (size_t i = 0; i < n;) {
    if (off == 0) {
      // Most output begins no secret: skip it without walking the automaton.
      while (i < n && stays_at_start_[data[i]]) ++i;
      if (i == n) break;
    }
    uint32_t v = table[off + byte_class_[data[i]]];
    off = v & ~kEndsSecret;
    ++i;
    if (v & kEndsSecret) {
      uint32_t m = table[off + match_col];
      add_span(start + i - m, start + i);
    }
  }
  state_ = off;
  // Any occurrence still to come starts within the held tail, so nothing
  // before it can be covered later.
  uint64_t held = std::min<uint64_t>(table[off + match_col + 1], pending_.size());
  return release(base_ + pending_.size() - held);
}

std::string Redactor::flush() {
  if (!enabled_) return {};
  std::string out = release(base_ + pending_.size());
  state_ = 0;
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

std::string Redactor::release(uint64_t upto) {
  std::string out;
  out.reserve(upto - base_ + kRedactedText.size());
  uint64_t cur = base_;
  auto append_plain = [&](uint64_t to) {
    if (to > cur) out.append(pending_, cur - base_, to - cur);
  };
  size_t done = 0;
  for (; done < spans_.size() && spans_[done].begin < upto; ++done) {
    const Span& s = spans_[done];
    append_plain(s.begin);
    if (s.begin >= base_) out.append(kRedactedText);
    if (s.end > upto) {
      // The span goes on into the held tail; its mask is written.
      cur = upto;
      break;
    }
    cur = s.end;
  }
  spans_.erase(spans_.begin(), spans_.begin() + static_cast<std::ptrdiff_t>(done));
  append_plain(upto);
  pending_.erase(0, upto - base_);
  base_ = upto;
  return out;
}

}  // namespace ostrel::server
