// Requests as handlers see them, and our own request-target and query readers.
#include "server/http.h"

#include "base/strings.h"

namespace ostrel::server {

namespace {

// A path of unreserved characters only, no query, no "//" and no segment
// starting with "." (dot segments): it splits into exactly these segments,
// without a decoding step. Most requests look so.
bool split_plain_path(std::string_view target, std::vector<std::string>& segments) {
  if (target.empty() || target[0] != '/' || (target.size() > 1 && target[1] == '/')) return false;
  for (size_t i = 0; i < target.size(); i++) {
    char c = target[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '~' || c == '/' || (c == '.' && target[i - 1] != '/');
    if (!ok) return false;
  }
  segments.clear();
  if (target.size() == 1) return true;
  std::string_view p = target.substr(1);
  while (true) {
    size_t slash = p.find('/');
    segments.emplace_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `s` with its percent escapes decoded; false on a "%" that is not
// followed by two hexadecimal digits.
bool percent_decode(std::string_view s, bool plus_is_space, std::string& out) {
  out.reserve(out.size() + s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      int a = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
      int b = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
      if (a < 0 || b < 0) return false;
      out.push_back(static_cast<char>(a * 16 + b));
      i += 2;
    } else {
      out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
  }
  return true;
}

// The path of an absolute-form target ("http://host/path"), or "" when the
// target has none (another relative form, "*").
std::string_view absolute_form_path(std::string_view target) {
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; i++) {
    char c = target[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return {};
  }
  std::string_view rest = target.substr(colon + 1);
  if (!rest.starts_with("//")) return rest;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  std::erase_if(entries_, [&](const auto& e) { return base::equal_fold_ascii(e.first, name); });
  add(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (base::equal_fold_ascii(e.first, name)) return std::string_view(e.second);
  }
  return std::nullopt;
}

const base::Error& body_too_large_error() {
  static const base::Error e("request body too large");
  return e;
}

const base::Result<std::string>& Request::body() {
  if (!body_) body_ = body_reader ? body_reader->read() : std::string();
  return *body_;
}

void Request::set_body(std::string text) { body_ = std::move(text); }

std::optional<std::string> Request::query_first(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string Request::query_value(std::string_view name) const {
  return query_first(name).value_or("");
}

std::string Request::path_value(std::string_view name) const {
  for (const auto& [k, v] : path_params) {
    if (k == name) return v;
  }
  return {};
}

void parse_query(std::string_view query, std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key;
    std::string value;
    if (!percent_decode(pair.substr(0, eq), /*plus_is_space=*/true, key)) continue;
    if (eq != std::string_view::npos && !percent_decode(pair.substr(eq + 1), true, value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
}

bool parse_target(std::string_view target, Request& req) {
  req.target = std::string(target);
  req.query.clear();
  if (split_plain_path(target, req.segments)) return true;
  req.segments.clear();
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  // A fragment is never part of what is asked for.
  std::string_view rest = target.substr(0, target.find('#'));
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (!path.starts_with('/')) path = absolute_form_path(path);
  if (path.starts_with('/') && path.size() > 1) {
    path.remove_prefix(1);
    while (true) {
      size_t slash = path.find('/');
      // Segments are decoded one by one, so an encoded "/" stays inside its
      // segment instead of splitting it.
      std::string seg;
      if (!percent_decode(path.substr(0, slash), /*plus_is_space=*/false, seg)) return false;
      req.segments.push_back(std::move(seg));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
  }
  if (q != std::string_view::npos) parse_query(rest.substr(q + 1), req.query);
  return true;
}

}  // namespace ostrel::server
