// Which page may call which command: the window "main", showing a page of
// the product site or of the development server, may call the thirteen
// commands of the table and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::lib {

// nullopt when the call is allowed, else the refusal text
// "Command NAME not allowed by ACL". `page_url` is the URL of the page
// committed in the window, never a value the page sent.
std::optional<std::string> check_permission(std::string_view window_label,
                                            std::string_view page_url,
                                            std::string_view command);

}  // namespace ostrel::lib
