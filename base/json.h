// JSON records. Each record declares its fields once, in wire order:
//
//   struct ChangedFile {
//     std::string path;
//     int64_t additions = 0;
//     static constexpr auto fields() {
//       using namespace base::json;
//       return std::tuple{field("path", &ChangedFile::path),
//                         field("additions", &ChangedFile::additions)};
//     }
//   };
//
// Writing: keys in declared order; kOmitEmpty leaves out an empty text, a 0,
// false, an empty list or an empty raw value; an optional field is written as
// null when absent (kOptionalNull) or left out (kOptionalOmit), and written
// when present even if it holds 0 or false. Texts escape "<", ">", "&",
// U+2028 and U+2029, and invalid UTF-8 becomes U+FFFD. Raw fields are written
// compact.
//
// Reading: keys match fields without regard to case (an exact match wins);
// unknown keys are ignored; null leaves a field empty or absent; a value of the
// wrong type (a string for a number, a fraction or exponent or an out-of-range
// number for an integer, a number for a text) makes the record unreadable.
// Invalid UTF-8 in the input is replaced, not rejected.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/strings.h"

namespace base::json {

using Value = nlohmann::ordered_json;

enum class Presence {
  kAlways,        // always written
  kOmitEmpty,     // left out when "", 0, false, [] or an empty raw value
  kOptionalNull,  // std::optional<T>: null when absent
  kOptionalOmit,  // std::optional<T>: left out when absent
};

// A JSON value passed through uninterpreted, held as compact text ("" = none).
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  Presence presence;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member,
                            Presence presence = Presence::kAlways) {
  return Field<R, T>{name, member, presence};
}

template <class R>
concept Record = requires { R::fields(); };

// How much of a text makes up the value.
enum class Extent {
  kFirstValue,  // request bodies: the first value; what follows is not looked at
  kWholeText,   // token payloads, terminal messages, transcript lines
};

// Writing and destroying parsed values recurse once per level, so input from
// outside could exhaust the stack: parse() refuses a value whose arrays and
// objects nest deeper than this (no record of ours comes anywhere near it).
inline constexpr int kMaxDepth = 512;

// Bytes that write_string copies as they are: ASCII from the space on, other
// than the quote, the backslash and the three characters it escapes. A fast
// reader that takes only these bytes in a string reads what the writer would
// give back unchanged, and leaves the rest to parse().
inline constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Parses `text` (invalid UTF-8 replaced first). Errors name the cause.
Result<Value> parse(std::string_view text, Extent extent);
// The text that parse() hands the parser: invalid UTF-8 and escaped lone
// surrogates replaced by U+FFFD. Nullopt when the first value nests deeper
// than kMaxDepth, which parse() refuses. Another reader of the same texts
// starts here to read them as parse() does.
std::optional<std::string> readable_text(std::string_view text);

// Appends `s` as a JSON string with the escaping rules above.
void write_string(std::string& out, std::string_view s);
// Compact form of a JSON text; error when it is not one JSON value.
Result<std::string> compact(std::string_view text);
// Writes a parsed value compactly with the escaping rules above.
void write_value(std::string& out, const Value& v);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Raw> || is_vector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else {
    return false;
  }
}

template <class T>
void write_any(std::string& out, const T& v);

template <Record R>
void write_record(std::string& out, const R& r) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& v = r.*(fd.member);
          using V = std::decay_t<decltype(v)>;
          if constexpr (is_optional<V>::value) {
            if (!v.has_value() && fd.presence == Presence::kOptionalOmit) return;
          } else {
            if (fd.presence == Presence::kOmitEmpty && is_empty(v)) return;
          }
          if (!first) out.push_back(',');
          first = false;
          out.push_back('"');
          out.append(fd.name);  // field names are plain ASCII
          out += "\":";
          write_any(out, v);
        };
        (one(f), ...);
      },
      R::fields());
  out.push_back('}');
}

template <class T>
void write_any(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out += v.text.empty() ? "null" : v.text;
  } else if constexpr (std::is_same_v<T, Value>) {
    write_value(out, v);
  } else if constexpr (is_optional<T>::value) {
    if (v.has_value()) write_any(out, *v); else out += "null";
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); i++) {
      if (i) out.push_back(',');
      write_any(out, v[i]);
    }
    out.push_back(']');
  } else {
    static_assert(Record<T>, "unsupported JSON field type");
    write_record(out, v);
  }
}

// Reading: returns an empty string on success, else what was wrong.
std::string type_error(std::string_view want, const Value& got);
using base::equal_fold_ascii;

template <class T>
std::string read_any(const Value& v, T& out);

template <Record R>
std::string read_record(const Value& v, R& r) {
  if (v.is_null()) return {};
  if (!v.is_object()) return type_error("object", v);
  std::string err;
  constexpr auto fields = R::fields();
  for (auto it = v.begin(); it != v.end() && err.empty(); ++it) {
    const std::string& key = it.key();
    bool matched = false;
    // An exact match wins over a match that ignores case.
    for (int pass = 0; pass < 2 && !matched; pass++) {
      std::apply(
          [&](const auto&... f) {
            auto one = [&](const auto& fd) {
              if (matched) return;
              bool hit = pass == 0 ? fd.name == key : equal_fold_ascii(fd.name, key);
              if (!hit) return;
              matched = true;
              std::string e = read_any(it.value(), r.*(fd.member));
              if (!e.empty()) err = std::string(fd.name) + ": " + e;
            };
            (one(f), ...);
          },
          fields);
    }
  }
  return err;
}

template <class T>
std::string read_any(const Value& v, T& out) {
  if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    std::string e = read_any(v, inner);
    if (e.empty()) out = std::move(inner);
    return e;
  } else if constexpr (std::is_same_v<T, Raw>) {
    std::string text;
    write_value(text, v);
    out.text = std::move(text);
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else {
    if (v.is_null()) return {};  // leaves the field as it was: empty
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return type_error("string", v);
      out = v.template get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return type_error("bool", v);
      out = v.template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        auto n = v.template get<int64_t>();
        if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          return "number out of range";
        }
        out = static_cast<T>(n);
      } else if (v.is_number_unsigned()) {
        auto n = v.template get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return "number out of range";
        out = static_cast<T>(n);
      } else {
        return type_error("integer", v);
      }
    } else if constexpr (is_vector<T>::value) {
      if (!v.is_array()) return type_error("array", v);
      T list;
      list.reserve(v.size());
      for (const auto& item : v) {
        typename T::value_type x{};
        std::string e = read_any(item, x);
        if (!e.empty()) return e;
        list.push_back(std::move(x));
      }
      out = std::move(list);
    } else {
      static_assert(Record<T>, "unsupported JSON field type");
      return read_record(v, out);
    }
    return {};
  }
}

}  // namespace detail

template <class T>
std::string to_json(const T& value) {
  std::string out;
  detail::write_any(out, value);
  return out;
}

template <class T>
void append_json(std::string& out, const T& value) {
  detail::write_any(out, value);
}

// Reads a record from a parsed value; the error says which field was wrong.
template <class T>
Result<T> from_value(const Value& v) {
  T out{};
  std::string e = detail::read_any(v, out);
  if (!e.empty()) return fail("json: " + e);
  return out;
}

template <class T>
Result<T> from_json(std::string_view text, Extent extent) {
  auto v = parse(text, extent);
  if (!v) return std::unexpected(v.error());
  return from_value<T>(*v);
}

}  // namespace base::json
