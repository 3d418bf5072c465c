// show_main, deliver_callback and the handlers that feed it.
#include "lib/callbacks.h"

#include <boost/url/parse.hpp>

#include "base/strings.h"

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

std::optional<ParsedUrl> parse_absolute(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::nullopt;
  return ParsedUrl{std::string(u->scheme()), std::string(u->encoded_query())};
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
