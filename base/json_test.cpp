// Tests of the JSON record rules: field order, presence, depth, escapes.
#include "base/json.h"

#include <gtest/gtest.h>

namespace {

using base::json::Extent;
using base::json::field;
using base::json::Presence;
using base::json::Raw;

// A nested record, so that a list of records and a case-folded key one level down ("NAME") are
// both exercised.
struct Inner {
  std::string name;
  static constexpr auto fields() { return std::tuple{field("name", &Inner::name)}; }
};

// One field for each presence rule and each kind of value the writer and reader handle: text,
// integer, optional integer, optional bool, bool, raw value and a list of records.
struct Sample {
  std::string text;
  std::string omitted;
  int64_t count = 0;
  std::optional<int64_t> nullable;
  std::optional<int64_t> maybe;
  std::optional<bool> flag;
  bool on = false;
  Raw raw;
  std::vector<Inner> items;
  static constexpr auto fields() {
    return std::tuple{field("text", &Sample::text),
                      field("omitted", &Sample::omitted, Presence::kOmitEmpty),
                      field("count", &Sample::count),
                      field("nullable", &Sample::nullable, Presence::kOptionalNull),
                      field("maybe", &Sample::maybe, Presence::kOptionalOmit),
                      field("flag", &Sample::flag, Presence::kOptionalOmit),
                      field("on", &Sample::on, Presence::kOmitEmpty),
                      field("raw", &Sample::raw, Presence::kOmitEmpty),
                      field("items", &Sample::items)};
  }
};

// A default Sample drops "omitted" (empty text), "maybe" and "flag" (absent, kOptionalOmit), "on"
// (false) and "raw" (empty). It keeps "nullable" as null and "items" as []. Once set, maybe=0 and
// flag=false are written, because a present optional is never treated as empty.
TEST(JsonWrite, PresenceAndOrder) {
  Sample s;
  EXPECT_EQ(base::json::to_json(s), R"({"text":"","count":0,"nullable":null,"items":[]})");
  s.maybe = 0;
  s.flag = false;
  s.nullable = 7;
  s.on = true;
  s.raw.text = R"({"a":1})";
  s.items = {{"x"}};
  EXPECT_EQ(base::json::to_json(s),
            R"({"text":"","count":0,"nullable":7,"maybe":0,"flag":false,"on":true,"raw":{"a":1},"items":[{"name":"x"}]})");
}

TEST(JsonWrite, Escaping) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\b\f", R"("\n\r\t\u0001\b\f")"},
      {"bad\xff" "end", R"("bad\ufffdend")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    base::json::write_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWrite, RawIsCompacted) {
  auto r = base::json::compact("{ \"a\" : [1, 2 ,\"<\"] }");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"a":[1,2,"\u003c"]})");
}

// 9223372036854775808 is one past the int64 maximum, so the library reads it as unsigned and
// read_any rejects it. 3.0 and 1e3 are floating values and fail the integer check. The depth cases
// depend on too_deep: it skips a leading byte order mark, ignores brackets inside strings, and
// stops at the end of the first value.
TEST(JsonRead, Cases) {
  struct Case {
    const char* name;
    std::string in;
    Extent extent;
    bool ok;
  } cases[] = {
      {"plain", R"({"text":"a","count":3})", Extent::kWholeText, true},
      {"case-insensitive key", R"({"TEXT":"a","Count":3})", Extent::kWholeText, true},
      {"unknown keys ignored", R"({"zzz":[1,{}],"text":"a"})", Extent::kWholeText, true},
      {"string for integer", R"({"count":"3"})", Extent::kWholeText, false},
      {"fraction for integer", R"({"count":3.0})", Extent::kWholeText, false},
      {"exponent for integer", R"({"count":1e3})", Extent::kWholeText, false},
      {"out of range", R"({"count":9223372036854775808})", Extent::kWholeText, false},
      {"max int64", R"({"count":9223372036854775807})", Extent::kWholeText, true},
      {"number for text", R"({"text":1})", Extent::kWholeText, false},
      {"bool for text", R"({"text":true})", Extent::kWholeText, false},
      {"object for list", R"({"items":{}})", Extent::kWholeText, false},
      {"not json", R"(hello)", Extent::kWholeText, false},
      {"empty", "", Extent::kFirstValue, false},
      {"trailing value, whole", R"({"text":"a"} {"x":1})", Extent::kWholeText, false},
      {"trailing value, first", R"({"text":"a"} {"x":1})", Extent::kFirstValue, true},
      {"trailing garbage, first", R"({"text":"a"}garbage)", Extent::kFirstValue, true},
      {"whitespace around", " \n{\"text\":\"a\"}\n ", Extent::kWholeText, true},
      {"array for record", R"([1])", Extent::kWholeText, false},
      {"nested too deep", std::string(100000, '[') + std::string(100000, ']'), Extent::kWholeText, false},
      {"deep inside a string is text", "{\"text\":\"" + std::string(100000, '[') + "\"}", Extent::kWholeText, true},
      // Only the first value is looked at, its depth included.
      {"deep after the first value", R"({"text":"a"} )" + std::string(100000, '['), Extent::kFirstValue, true},
      {"nested too deep, first", std::string(100000, '[') + std::string(100000, ']'), Extent::kFirstValue, false},
      {"deep behind a byte order mark", "\xEF\xBB\xBF" + std::string(100000, '['), Extent::kFirstValue, false},
      {"deep after brackets in a string", R"({"text":"]]}}"} )" + std::string(100000, '{'), Extent::kFirstValue, true},
  };
  for (const auto& c : cases) {
    auto r = base::json::from_json<Sample>(c.in, c.extent);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().message());
  }
}

// A null count leaves the default 0, and "Text" and "NAME" match their fields only through case
// folding. The raw object comes back compacted.
TEST(JsonRead, ValuesAndNulls) {
  auto r = base::json::from_json<Sample>(
      R"({"Text":"a","count":null,"nullable":null,"maybe":0,"flag":false,"raw":{ "k" : [1] },"items":[{"NAME":"n"}]})",
      Extent::kWholeText);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "a");
  EXPECT_EQ(r->count, 0);
  EXPECT_FALSE(r->nullable.has_value());
  EXPECT_EQ(r->maybe, 0);
  EXPECT_EQ(r->flag, false);
  EXPECT_EQ(r->raw.text, R"({"k":[1]})");
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].name, "n");
}

// "A" is read first. Without the exact-match pass it would fold-match "a", the first declared
// field, and "a" would end up "upper".
TEST(JsonRead, ExactKeyWinsOverFoldedKey) {
  struct Two {
    std::string a;
    std::string big_a;
    static constexpr auto fields() {
      return std::tuple{field("a", &Two::a), field("A", &Two::big_a)};
    }
  };
  auto r = base::json::from_json<Two>(R"({"A":"upper","a":"lower"})", Extent::kWholeText);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->a, "lower");
  EXPECT_EQ(r->big_a, "upper");
}

TEST(JsonRead, LoneSurrogateEscapesAreReplaced) {
  struct Case {
    std::string in, text;
  } cases[] = {
      {R"({"text":"a\ud83db"})", "a\xEF\xBF\xBD" "b"},
      {R"({"text":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"text":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"text":"\\ud83d"})", "\\ud83d"},
      {R"({"text":"\ud83d\u0041"})", "\xEF\xBF\xBD" "A"},
  };
  for (const auto& c : cases) {
    auto r = base::json::from_json<Sample>(c.in, Extent::kWholeText);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->text, c.text) << c.in;
  }
}

// The invalid byte is replaced before the parser sees it, so the record is still readable.
TEST(JsonRead, InvalidUtf8IsReplaced) {
  auto r = base::json::from_json<Sample>("{\"text\":\"a\xff" "b\"}", Extent::kWholeText);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "a\xEF\xBF\xBD" "b");
}

}  // namespace
