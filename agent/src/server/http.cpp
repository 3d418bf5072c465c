#include "server/http.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/strings.h"

namespace ostrel::server {

namespace {

// A path of unreserved characters only, no query, no "//" (an authority)
// and no segment starting with "." (dot segments): Boost.URL reads it as
// exactly these segments, without a decoding step. Most requests look so.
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

bool parse_target(std::string_view target, Request& req) {
  if (split_plain_path(target, req.segments)) {
    req.target = std::string(target);
    req.query.clear();
    return true;
  }
  auto parsed = boost::urls::parse_uri_reference(target);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  req.target = std::string(target);
  req.segments.clear();
  req.query.clear();
  // Segments are decoded one by one, so an encoded "/" stays inside its
  // segment instead of splitting it.
  if (u.is_path_absolute()) {
    for (auto seg : u.encoded_segments()) req.segments.push_back(seg.decode());
  }
  if (u.has_query()) {
    for (auto p : u.params()) req.query.emplace_back(p.key, p.has_value ? p.value : std::string());
  }
  return true;
}

}  // namespace ostrel::server
