// The JSON record reader and writer.
#include "base/json.h"

#include "base/utf8.h"

namespace base::json {

namespace {
// Scans only as far as the first value goes: the reader never builds
// anything past it, and text after it may hold anything.
bool too_deep(std::string_view text) {
  size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // the reader skips a leading mark
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return false;
    } else if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return false;  // a number or literal (or an error) cannot nest
    }
  }
  return false;
}

int hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; i++) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// JavaScript writes a lone UTF-16 surrogate as an escape; the parser refuses
// those, so each becomes U+FFFD, as invalid UTF-8 does.
void replace_lone_surrogates(std::string& text) {
  if (text.find("\\u") == std::string::npos) return;
  for (size_t i = 0; i + 1 < text.size(); i++) {
    if (text[i] != '\\') continue;
    if (text[i + 1] != 'u') {
      i++;  // skip the escaped character, which may itself be a backslash
      continue;
    }
    int v = hex4(text, i + 2);
    if (v >= 0xd800 && v <= 0xdbff) {
      bool paired = i + 11 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
      int low = paired ? hex4(text, i + 8) : -1;
      if (low >= 0xdc00 && low <= 0xdfff) {
        i += 11;
        continue;
      }
      text.replace(i + 2, 4, "fffd");
    } else if (v >= 0xdc00 && v <= 0xdfff) {
      text.replace(i + 2, 4, "fffd");
    }
    i += 5;
  }
}

// Builds the value as the library's own reader does and keeps its message,
// without the exception that reader throws: request bodies that are not JSON
// come from any client, and unwinding costs more than the rest of a request.
class FirstValueReader : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  explicit FirstValueReader(Value& v) : json_sax_dom_parser(v, /*allow_exceptions=*/false) {}

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    message = ex.what();
    return json_sax_dom_parser::parse_error(position, token, ex);
  }

  std::string message;
};

}  // namespace

std::optional<std::string> readable_text(std::string_view text) {
  if (too_deep(text)) return std::nullopt;
  std::string clean = utf8_sanitize(text);
  replace_lone_surrogates(clean);
  return clean;
}

Result<Value> parse(std::string_view text, Extent extent) {
  auto readable = readable_text(text);
  if (!readable) return fail("json: exceeded max depth");
  const std::string& clean = *readable;
  if (extent == Extent::kWholeText) {
    Value v = Value::parse(clean.begin(), clean.end(), nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return fail("json: not a single JSON value");
    return v;
  }
  // Not strict: the reader stops after the first complete value.
  Value v;
  FirstValueReader reader(v);
  bool ok = Value::sax_parse(clean.begin(), clean.end(), &reader, nlohmann::detail::input_format_t::json,
                             /*strict=*/false);
  if (!ok || reader.is_errored()) return fail("json: " + reader.message);
  return v;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  size_t run = 0;  // start of a run of bytes that need no escaping
  auto flush = [&](size_t end) {
    if (end > run) out.append(s.data() + run, end - run);
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlainBytes[c]) {
      i++;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      i++;
      run = i;
      continue;
    }
    auto [cp, len] = utf8_decode(s.substr(i));
    if (len == 0) {
      flush(i);
      out += "\\ufffd";
      i++;
      run = i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      run = i;
      continue;
    }
    i += len;
  }
  flush(i);
  out.push_back('"');
}

void write_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, it.key());
        out.push_back(':');
        write_value(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& x : v) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, x);
      }
      out.push_back(']');
      break;
    }
    case Value::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      break;
    default:
      // Numbers, booleans and null: the library's own compact form.
      out += v.dump();
  }
}

Result<std::string> compact(std::string_view text) {
  auto v = parse(text, Extent::kWholeText);
  if (!v) return std::unexpected(v.error());
  std::string out;
  write_value(out, *v);
  return out;
}

namespace detail {

std::string type_error(std::string_view want, const Value& got) {
  return std::string("cannot read ") + got.type_name() + " as " + std::string(want);
}

}  // namespace detail

}  // namespace base::json
