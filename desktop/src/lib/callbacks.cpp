// show_main, deliver_callback and the handlers that feed it.
#include "lib/callbacks.h"

#include <boost/url/parse.hpp>

#include "base/strings.h"
#include "lib/url.h"

namespace ostrel::lib {

std::string callback_url(std::string_view site, std::string_view query) {
  std::string url(site);
  url += "/auth/callback?";
  url += query;
  return url;
}

namespace {

struct ParsedUrl {
  std::string scheme;
  std::string query;
};

// Read as the browser reads it; the query is handed on as it was written,
// not as the reader had to encode it.
std::optional<ParsedUrl> parse_absolute(std::string_view text) {
  auto escaped = browser_escaped(text);
  if (!escaped || !boost::urls::parse_uri(*escaped)) return std::nullopt;
  std::string_view query;
  // Neither "?" nor "#" can stand in the scheme or the authority, and the
  // escaping keeps the first of each where it was.
  if (size_t q = text.find('?'); q != std::string_view::npos && q < text.find('#')) {
    query = text.substr(q + 1);
    query = query.substr(0, query.find('#'));
  }
  return ParsedUrl{std::string(text.substr(0, text.find(':'))), std::string(query)};
}

}  // namespace

std::optional<std::string> url_query(std::string_view url) {
  auto parsed = parse_absolute(url);
  if (!parsed) return std::nullopt;
  return std::move(parsed->query);
}

void show_main(AppControl& app) {
  WindowControl* window = app.main_window();
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->focus();
}

void deliver_callback(AppControl& app, std::string_view site, std::string_view query) {
  std::string url = callback_url(site, query);
  if (WindowControl* window = app.main_window(); window && url_query(url)) {
    (void)window->navigate(url);
  }
  show_main(app);
}

void handle_opened_urls(AppControl& app, std::string_view site, const std::vector<std::string>& urls) {
  std::vector<ParsedUrl> parsed;
  for (const std::string& text : urls) {
    auto url = parse_absolute(text);
    if (!url) return;
    parsed.push_back(std::move(*url));
  }
  for (const ParsedUrl& url : parsed) {
    // The parser keeps the scheme as written; schemes compare without case.
    if (base::equal_fold_ascii(url.scheme, kUrlScheme)) deliver_callback(app, site, url.query);
  }
}

void handle_redirect(AppControl& app, std::string_view site, std::string_view url) {
  if (url.empty()) return;
  if (auto query = url_query(url)) deliver_callback(app, site, *query);
}

void handle_second_launch(AppControl& app, std::string_view site, const std::vector<std::string>& args) {
  show_main(app);
  if (!args.empty()) handle_opened_urls(app, site, args);
}

}  // namespace ostrel::lib
