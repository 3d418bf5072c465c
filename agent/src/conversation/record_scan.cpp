// The fast scan of transcript lines, without building a JSON tree.
#include "conversation/record_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::conversation::detail {

namespace {

using base::equal_fold_ascii;

using base::json::kPlainBytes;

// The first byte at or after `p` that is not plain (or `end`).
const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: bytes below 0x20 and from 0x80 on both compare
  // below 0x20 as signed bytes.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, lt)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kPlainBytes[static_cast<unsigned char>(*p)]) p++;
  return p;
}

// Deeper values are left to the general reader, which refuses what nests
// deeper than base::json::kMaxDepth.
constexpr int kMaxDepth = 200;
// Longer integers may not fit 64 bits; the general reader decides those.
constexpr size_t kMaxIntegerDigits = 18;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every member returns false when the scan cannot go on with certainty; the
// caller then hands the line to the general reader.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) p_++;
  }
  bool at_end() const { return p_ == end_; }
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  bool eat(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      p_++;
      return true;
    }
    return false;
  }

  // A string at the cursor. With `decode`, `out` is its text: a view into
  // the line when the string has no escapes, else into `buf`, which then
  // holds the decoded text. Without it the string is only checked and `out`
  // is the span between the quotes as it stands. `verbatim` tells whether the
  // writer would write the string exactly as it stands in the line, so that a
  // raw value can be copied instead of decoded and written again.
  bool string(std::string& buf, std::string_view& out, bool* verbatim = nullptr,
              bool decode = true) {
    if (p_ >= end_ || *p_ != '"') return false;
    const char* start = ++p_;
    bool decoded = false;
    bool same = true;
    while (true) {
      const char* run = p_;
      p_ = skip_plain(p_, end_);
      if (p_ >= end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (decoded) {
          buf.append(run, p_);
          out = buf;
        } else {
          out = std::string_view(start, p_ - start);
        }
        p_++;
        if (verbatim) *verbatim = same;
        return true;
      }
      if (c == '<' || c == '>' || c == '&') {
        same = false;
        p_++;
        if (decoded) buf.append(run, p_);
        continue;
      }
      if (c >= 0x80) {
        auto [cp, len] = base::utf8_decode(std::string_view(p_, end_ - p_));
        if (len == 0) return false;  // invalid UTF-8 is replaced by the general reader
        if (cp == 0x2028 || cp == 0x2029) same = false;
        p_ += len;
        if (decoded) buf.append(run, p_);
        continue;
      }
      if (c != '\\') return false;  // a control character
      // The writer escapes these five the same way; others it writes otherwise.
      char e = p_ + 1 < end_ ? p_[1] : '\0';
      if (e != 'n' && e != 't' && e != 'r' && e != '"' && e != '\\') same = false;
      if (!decode) {
        if (!escape(nullptr)) return false;
        continue;
      }
      if (!decoded) {
        decoded = true;
        buf.assign(start, p_);
      } else {
        buf.append(run, p_);
      }
      if (!escape(&buf)) return false;
    }
  }

  bool skip_string() {
    std::string_view unused;
    return string(scratch_, unused, nullptr, false);
  }

  // Validates the value at the cursor.
  bool skip(int depth = 0) {
    ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"': return skip_string();
      case '{': {
        if (depth >= kMaxDepth) return false;
        p_++;
        if (eat('}')) return true;
        do {
          ws();
          if (!skip_string() || !eat(':') || !skip(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        if (depth >= kMaxDepth) return false;
        p_++;
        if (eat(']')) return true;
        do {
          if (!skip(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        bool integer = false;
        std::string_view text;
        return number(text, integer);
      }
    }
  }

  // Writes the value at the cursor compactly, as the general reader writes a
  // raw value: strings re-escaped, keys in order, integers as they stand.
  bool raw(std::string& out, int depth = 0) {
    ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"': {
        const char* start = p_;
        bool verbatim = false;
        std::string_view s;
        if (!string(scratch_, s, &verbatim, false)) return false;
        if (verbatim) {
          out.append(start, p_);
          return true;
        }
        p_ = start;
        if (!string(scratch_, s)) return false;
        base::json::write_string(out, s);
        return true;
      }
      case '{': {
        if (depth >= kMaxDepth) return false;
        p_++;
        out.push_back('{');
        if (eat('}')) {
          out.push_back('}');
          return true;
        }
        // A repeated key collapses into one in the general reader.
        std::vector<std::string> keys;
        do {
          ws();
          std::string buf;
          std::string_view key;
          if (!string(buf, key)) return false;
          for (const auto& k : keys) {
            if (k == key) return false;
          }
          keys.emplace_back(key);
          if (keys.size() > 1) out.push_back(',');
          base::json::write_string(out, key);
          out.push_back(':');
          if (!eat(':') || !raw(out, depth + 1)) return false;
        } while (eat(','));
        if (!eat('}')) return false;
        out.push_back('}');
        return true;
      }
      case '[': {
        if (depth >= kMaxDepth) return false;
        p_++;
        out.push_back('[');
        if (eat(']')) {
          out.push_back(']');
          return true;
        }
        bool first = true;
        do {
          if (!first) out.push_back(',');
          first = false;
          if (!raw(out, depth + 1)) return false;
        } while (eat(','));
        if (!eat(']')) return false;
        out.push_back(']');
        return true;
      }
      case 't': out += "true"; return literal("true");
      case 'f': out += "false"; return literal("false");
      case 'n': out += "null"; return literal("null");
      default: {
        bool integer = false;
        std::string_view text;
        if (!number(text, integer) || !integer || text == "-0") return false;
        out.append(text);
        return true;
      }
    }
  }

  // A text field: a string, or null for an empty text.
  bool text(std::string& out) {
    ws();
    if (peek() == 'n') {
      out.clear();
      return literal("null");
    }
    std::string_view s;
    if (!string(scratch_, s)) return false;
    out.assign(s);
    return true;
  }

  bool null() {
    ws();
    return peek() == 'n' && literal("null");
  }

  // A number; `integer` tells whether it has neither fraction nor exponent
  // and fits the digits that are taken as they stand.
  bool number(std::string_view& text, bool& integer) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') p_++;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      p_++;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    } else {
      return false;
    }
    size_t digits = p_ - start - (*start == '-' ? 1 : 0);
    integer = digits <= kMaxIntegerDigits;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      p_++;
      const char* frac = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
      if (p_ == frac) return false;
    }
    // Exponents and very long numbers may overflow when converted; leave them.
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    if (digits > 300) return false;
    text = std::string_view(start, p_ - start);
    return true;
  }

 private:
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; i++) {
      int h = hex_value(p_[i]);
      if (h < 0) return false;
      v = v * 16 + h;
    }
    p_ += 4;
    return true;
  }

  // At a backslash: checks the escape and appends the character it stands
  // for to `buf` unless that is null.
  bool escape(std::string* buf) {
    p_++;
    if (p_ >= end_) return false;
    char c = *p_++;
    if (c != 'u') {
      static constexpr std::string_view kFrom = "\"\\/bfnrt";
      static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
      size_t i = kFrom.find(c);
      if (i == std::string_view::npos) return false;
      if (buf) buf->push_back(kTo[i]);
      return true;
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (buf) base::utf8_append(*buf, static_cast<char32_t>(cp));
    return true;
  }

  const char* p_;
  const char* end_;
  std::string scratch_;
};

// Which fields of an object were seen; a second key for the same field
// (in any letter case) is left to the general reader.
class Seen {
 public:
  bool first(int field) {
    if (bits_ & (1u << field)) return false;
    bits_ |= 1u << field;
    return true;
  }
  bool has(int field) const { return bits_ & (1u << field); }

 private:
  uint32_t bits_ = 0;
};

// The index of the name among `names` that `key` matches, or -1.
template <size_t N>
int match(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; i++) {
    if (equal_fold_ascii(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// The key names of a record, in field order.
template <class R>
constexpr auto key_names() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
      R::fields());
}

// The record's keys in field order, then the message's: the fields read
// like the general reader's, and the two keys it looks up itself.
enum { kType, kUuid, kParent, kTimestamp, kMessage };
enum { kRole, kModel, kContent, kUsage };
constexpr auto kMessageKeys = [] {
  auto plain = key_names<RawMessage>();
  return std::array<std::string_view, 4>{plain[kRole], plain[kModel], kContentKey, kUsageKey};
}();
// Calls `on_field(index)` with the cursor at the value of each key that
// matches `names`, and skips the values of the other keys.
template <size_t N, class OnField>
bool object(Scanner& s, const std::array<std::string_view, N>& names, OnField on_field) {
  if (!s.eat('{')) return false;
  if (s.eat('}')) return true;
  Seen seen;
  std::string buf;
  do {
    s.ws();
    std::string_view key;
    if (!s.string(buf, key) || !s.eat(':')) return false;
    int f = match(key, names);
    if (f < 0) {
      if (!s.skip(1)) return false;
      continue;
    }
    if (!seen.first(f) || !on_field(f)) return false;
  } while (s.eat(','));
  return s.eat('}');
}

bool usage_amount(Scanner& s, int64_t& out) {
  s.ws();
  char c = s.peek();
  if (c != '-' && (c < '0' || c > '9')) return s.skip(1);  // not a number: counts 0
  std::string_view text;
  bool integer = false;
  if (!s.number(text, integer)) return false;
  out = 0;
  if (!integer) {
    // A fraction counts 0; a long integer may still fit, which the general
    // reader decides.
    return text.find('.') != std::string_view::npos;
  }
  bool negative = text[0] == '-';
  for (char d : text.substr(negative ? 1 : 0)) out = out * 10 + (d - '0');
  if (negative) out = -out;
  return true;
}

// Reads an object into a record whose fields are texts, raw values or
// counts (counts that are not integers read as 0, as usage amounts do).
template <class R>
bool fields(Scanner& s, R& r) {
  static constexpr auto kNames = key_names<R>();
  return object(s, kNames, [&](int index) {
    bool ok = false;
    int i = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (i++ != index) return;
            auto& member = r.*(fd.member);
            using T = std::decay_t<decltype(member)>;
            if constexpr (std::is_same_v<T, std::string>) {
              ok = s.text(member);
            } else if constexpr (std::is_same_v<T, base::json::Raw>) {
              ok = s.raw(member.text);
            } else {
              static_assert(std::is_same_v<T, int64_t>);
              ok = usage_amount(s, member);
            }
          };
          (one(f), ...);
        },
        R::fields());
    return ok;
  });
}

enum class ContentKind { kMissing, kText, kBlocks, kOther };

struct Message {
  std::string role;
  std::string model;
  ContentKind content = ContentKind::kMissing;
  std::string content_text;
  std::vector<RawBlock> blocks;
  bool usage_object = false;
  protocol::TokenUsageAmounts usage;
};

bool content(Scanner& s, Message& m) {
  s.ws();
  if (s.peek() == '"') {
    m.content = ContentKind::kText;
    return s.text(m.content_text);
  }
  if (s.peek() != '[') {
    m.content = ContentKind::kOther;
    return s.skip(1);
  }
  m.content = ContentKind::kBlocks;
  s.eat('[');
  if (s.eat(']')) return true;
  do {
    s.ws();
    if (s.peek() != '{') return false;  // a null block, or a block that is not an object
    if (!fields(s, m.blocks.emplace_back())) return false;
  } while (s.eat(','));
  return s.eat(']');
}

bool message(Scanner& s, Message& m) {
  return object(s, kMessageKeys, [&](int f) {
    switch (f) {
      case kRole: return s.text(m.role);
      case kModel: return s.text(m.model);
      case kContent: return content(s, m);
      default: {
        if (s.null()) return true;
        s.ws();
        if (s.peek() != '{') return false;  // unreadable record
        m.usage_object = true;
        return fields(s, m.usage);
      }
    }
  });
}

}  // namespace

protocol::ContentBlock RawBlock::block() && {
  return protocol::ContentBlock{
      .type = std::move(type),
      .text = std::move(text),
      .id = std::move(id),
      .name = std::move(name),
      .input = std::move(input),
      .tool_use_id = std::move(tool_use_id.empty() ? tool_use_id_snake : tool_use_id),
      .content = std::move(content),
  };
}

Scan scan_record(std::string_view line, Event& out) {
  Scanner s(line);
  std::string type;
  std::string uuid;
  std::optional<std::string> parent;
  std::string timestamp;
  std::optional<Message> msg;
  static constexpr auto kRecordKeys = key_names<RawRecord>();
  bool ok = object(s, kRecordKeys, [&](int f) {
    switch (f) {
      case kType: return s.text(type);
      case kUuid: return s.text(uuid);
      case kTimestamp: return s.text(timestamp);
      case kParent: {
        if (s.null()) return true;
        parent.emplace();
        return s.text(*parent);
      }
      default: {
        if (s.null()) return true;
        s.ws();
        if (s.peek() != '{') return false;
        return message(s, msg.emplace());
      }
    }
  });
  s.ws();
  if (!ok || !s.at_end()) return Scan::kUnsure;

  if (type != kUserType && type != kAssistantType) return Scan::kNothing;
  if (!msg) return Scan::kNothing;
  protocol::ConversationMessage& m = out.message;
  switch (msg->content) {
    case ContentKind::kText: {
      std::string_view text = base::trim_space(msg->content_text);
      if (text.empty()) return Scan::kNothing;
      protocol::ContentBlock b;
      b.type = kTextBlock;
      b.text = std::string(text);
      m.content.push_back(std::move(b));
      break;
    }
    case ContentKind::kBlocks:
      m.content.reserve(msg->blocks.size());
      for (RawBlock& b : msg->blocks) m.content.push_back(std::move(b).block());
      break;
    default:
      return Scan::kNothing;
  }
  m.uuid = std::move(uuid);
  m.parent_uuid = std::move(parent);
  m.role = std::move(msg->role);
  m.model = std::move(msg->model);
  m.timestamp = std::move(timestamp);
  if (msg->usage_object) out.usage = msg->usage;
  return Scan::kEvent;
}

}  // namespace ostrel::conversation::detail
