// Bringing the window "main" to the front and handing sign-in redirects to
// the web application: the URL scheme "ostrel", the loopback listener's
// redirect and the launches that the single-instance guard hands over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_control.h"

namespace ostrel::lib {

inline constexpr std::string_view kUrlScheme = "ostrel";

// "{site}/auth/callback?{query}": the query as given, byte for byte; the "?"
// is there even when the query is empty.
std::string callback_url(std::string_view site, std::string_view query);

// The query of an absolute URL as written in it ("" when it has none), or
// nullopt when `url` is not an absolute URL.
std::optional<std::string> url_query(std::string_view url);

// Main thread. Shows the window, takes it out of the minimised state and
// focuses it; each step is tried even when the one before failed. Nothing
// when there is no window.
void show_main(AppControl& app);

// Main thread. Navigates the window to callback_url(site, query) when it
// exists and that text is a URL, then show_main in every case.
void deliver_callback(AppControl& app, std::string_view site, std::string_view query);

// Main thread. URLs the system asked the app to open, in order: each one of
// the scheme "ostrel" goes to deliver_callback with its query, others are
// skipped. When any entry is not an absolute URL the list is ignored whole.
void handle_opened_urls(AppControl& app, std::string_view site, const std::vector<std::string>& urls);

// Main thread. The loopback listener's one redirect URL: its query goes to
// deliver_callback; an empty or unparsable URL delivers nothing.
void handle_redirect(AppControl& app, std::string_view site, std::string_view url);

// Main thread. A later launch handed over its arguments: the window comes to
// the front, and the arguments, when there are any, are URLs to open (the
// system starts the app with the URL of an "ostrel:" link as its argument).
void handle_second_launch(AppControl& app, std::string_view site, const std::vector<std::string>& args);

}  // namespace ostrel::lib
