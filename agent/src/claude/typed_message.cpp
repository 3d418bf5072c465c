// Finding a typed message in a transcript line.
#include "claude/typed_message.h"

#include <optional>

#include "base/json.h"
#include "base/strings.h"

namespace ostrel::claude {
namespace {

using Value = base::json::Value;

constexpr std::string_view kPastedOpen = "<pasted_content id=\"";
constexpr std::string_view kPastedClose = "</pasted_content id=\"";
constexpr std::string_view kTagEnd = "\">";
constexpr std::string_view kBashOpen = "<bash-input>";
constexpr std::string_view kBashClose = "</bash-input>";
constexpr std::string_view kCommandOpen = "<command-name>";
constexpr std::string_view kCommandClose = "</command-name>";

std::optional<std::string> text_of(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// The text a record holds as typed by the user, if it is such a record.
std::optional<std::string> typed_text(const Value& record) {
  const std::string type = record.value("type", "");
  if (type == "user") {
    if (!record.contains("message") || !record["message"].is_object()) return std::nullopt;
    const Value& content = record["message"].value("content", Value());
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return std::nullopt;
    std::string text;
    for (const Value& block : content) {
      if (!block.is_object()) continue;
      const std::string kind = block.value("type", "");
      if (kind == "tool_result") return std::nullopt;  // a tool's answer, not typed
      if (kind == "text") text += text_of(block.value("text", Value())).value_or("");
    }
    return text;
  }
  if (type == "queue-operation" && record.value("operation", "") == "enqueue") {
    return text_of(record.value("content", Value()));
  }
  if (type == "attachment" && record.contains("attachment") && record["attachment"].is_object() &&
      record["attachment"].value("type", "") == "queued_command") {
    return text_of(record["attachment"].value("prompt", Value()));
  }
  return std::nullopt;
}

// The text with its line ends as "\n", each run of spaces and tabs as one
// space (`claude` stores a tab as spaces), and no white space around.
std::string normal(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\t') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c == '\r' ? '\n' : c);
  }
  return std::string(base::trim_ascii_space(out));
}

bool same(std::string_view stored, std::string_view message) {
  const std::string typed = normal(message);
  const std::string text = normal(unwrap_pasted(stored));
  if (text == typed) return true;
  // "!command" runs in the shell: recorded as the command alone.
  if (typed.starts_with('!')) {
    std::string command(base::trim_ascii_space(std::string_view(typed).substr(1)));
    return text == std::string(kBashOpen) + command + std::string(kBashClose);
  }
  // "/name args" runs one of claude's commands: recorded by its name.
  if (typed.starts_with('/') && typed.size() > 1) {
    std::string_view name = std::string_view(typed).substr(0, typed.find_first_of(" \t\n"));
    std::string tag = std::string(kCommandOpen) + std::string(name) + std::string(kCommandClose);
    return text.find(tag) != std::string::npos;
  }
  return false;
}

}  // namespace

std::string unwrap_pasted(std::string_view text) {
  std::string out;
  while (true) {
    size_t open = text.find(kPastedOpen);
    if (open == std::string_view::npos) break;
    size_t id_end = text.find(kTagEnd, open + kPastedOpen.size());
    if (id_end == std::string_view::npos) break;
    std::string_view id = text.substr(open + kPastedOpen.size(), id_end - open - kPastedOpen.size());
    std::string close = std::string(kPastedClose) + std::string(id) + std::string(kTagEnd);
    size_t body = id_end + kTagEnd.size();
    size_t end = text.find(close, body);
    if (end == std::string_view::npos) break;
    // The tags stand on lines of their own.
    size_t body_end = end;
    if (body < body_end && text[body] == '\n') body++;
    if (body < body_end && text[body_end - 1] == '\n') body_end--;
    out.append(text.substr(0, open));
    out.append(text.substr(body, body_end - body));
    text.remove_prefix(end + close.size());
  }
  out.append(text);
  return out;
}

bool records_message(std::string_view line, std::string_view message) {
  line = base::trim_ascii_space(line);
  if (line.empty() || line.front() != '{') return false;
  auto v = base::json::parse(line, base::json::Extent::kWholeText);
  if (!v || !v->is_object()) return false;
  std::optional<std::string> text = typed_text(*v);
  return text && same(*text, message);
}

}  // namespace ostrel::claude
