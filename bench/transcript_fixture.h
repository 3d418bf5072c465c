// A generated coding-agent transcript for the benchmarks that read one.
#pragma once

#include <random>
#include <string>

#include <fmt/format.h>

namespace benchfixture {

// Text that looks like source code, escaped for a JSON string.
inline std::string code_text(std::mt19937& rng, size_t bytes) {
  static const char* kWords[] = {"int",    "return", "const",  "auto",     "std::string", "value",
                                 "if",     "for",    "while",  "\\\"key\\\"", "\\n",     "\\t",
                                 "buffer", "size_t", "=",      "{",        "}",           "();"};
  std::string s;
  while (s.size() < bytes) {
    s += kWords[rng() % std::size(kWords)];
    s += ' ';
  }
  return s;
}

// A transcript of about `target` bytes in the coding agent's usual mix:
// prompts, replies with thinking and text, tool calls, large tool results,
// and records that are not messages.
inline std::string make_transcript(size_t target) {
  std::mt19937 rng(42);
  std::string out;
  out.reserve(target + 16384);
  std::string parent = "null";
  int n = 0;
  const char* kTs = R"("timestamp":"2026-01-02T03:04:05.678Z")";
  const char* kCommon = R"("isSidechain":false,"userType":"external","cwd":"/home/u/src/project","sessionId":"0b4d3c7e-1111-2222-3333-444455556666","version":"1.0.0","gitBranch":"main")";
  while (out.size() < target) {
    std::string uuid = fmt::format("{:08x}-aaaa-bbbb-cccc-{:012x}", n, n * 7919);
    std::string line;
    switch (n % 6) {
      case 0:
        line = fmt::format(
            R"({{"parentUuid":{},{},"type":"user","message":{{"role":"user","content":"{}"}},"uuid":"{}",{}}})",
            parent, kCommon, code_text(rng, 200), uuid, kTs);
        break;
      case 1:
        line = fmt::format(
            R"({{"parentUuid":{},{},"message":{{"id":"msg_{}","type":"message","role":"assistant","model":"model-x","content":[{{"type":"thinking","thinking":"{}","signature":"c2lnbmF0dXJl"}},{{"type":"text","text":"{}"}}],"stop_reason":null,"usage":{{"input_tokens":4,"cache_creation_input_tokens":1200,"cache_read_input_tokens":45000,"output_tokens":310,"service_tier":"standard"}}}},"type":"assistant","uuid":"{}",{}}})",
            parent, kCommon, n, code_text(rng, 600), code_text(rng, 400), uuid, kTs);
        break;
      case 2:
        line = fmt::format(
            R"({{"parentUuid":{},{},"message":{{"id":"msg_{}","role":"assistant","model":"model-x","content":[{{"type":"tool_use","id":"toolu_{}","name":"Read","input":{{"file_path":"/home/u/src/project/src/file{}.cpp","limit":2000}}}}],"usage":{{"input_tokens":4,"output_tokens":90}}}},"type":"assistant","uuid":"{}",{}}})",
            parent, kCommon, n, n, n, uuid, kTs);
        break;
      case 3:
        line = fmt::format(
            R"({{"parentUuid":{},{},"type":"user","message":{{"role":"user","content":[{{"tool_use_id":"toolu_{}","type":"tool_result","content":"{}"}}]}},"uuid":"{}",{},"toolUseResult":{{"type":"text","file":{{"filePath":"/home/u/src/project/src/file{}.cpp","numLines":200}}}}}})",
            parent, kCommon, n - 1, code_text(rng, 2000 + rng() % 8000), uuid, kTs, n);
        break;
      case 4:
        line = fmt::format(R"({{"type":"summary","summary":"Refactoring the parser","leafUuid":"{}"}})", uuid);
        break;
      default:
        line = fmt::format(
            R"({{"parentUuid":{},{},"type":"system","subtype":"info","content":"{}","uuid":"{}",{}}})",
            parent, kCommon, code_text(rng, 100), uuid, kTs);
    }
    out += line;
    out += '\n';
    parent = "\"" + uuid + "\"";
    n++;
  }
  return out;
}

}  // namespace benchfixture
