// JSON answers written as text: the same bytes as the dump every answer used before, for every kind
// of value, awkward strings and numbers included, and the writer's commas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "http/json_text.h"

namespace {

using OJ = nlohmann::ordered_json;

// The expected text for these tests: no indentation (-1), non-ASCII characters left as UTF-8,
// invalid bytes replaced. With the default error handler the dump would throw on the invalid
// strings.
std::string reference(const OJ& j) { return j.dump(-1, ' ', false, OJ::error_handler_t::replace); }

TEST(JSONText, MatchesTheDumpByteForByte) {
  // Every entry breaks UTF-8 somewhere, so the replacement has to start and stop at the same bytes
  // as in the dump.
  const std::string invalid[] = {
      "\xff",          "a\xc3",         "\xc3\x28x",     "\xe0\x80\xaf", "\xed\xa0\x80",  "\xf4\x90\x80\x80",
      "ok\xf0\x9f\x98", "\x80\x80tail", "\xc0\xaf",     "mixed \xe2\x82\xac \xfe end",
  };
  OJ values = OJ::array();
  for (const auto& s : invalid) values.push_back(s);
  for (const char* s : {"", "plain", "quote \" and \\ backslash", "/slash/", "\b\f\n\r\t", "\x01\x1f\x7f",
                        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "\xef\xbf\xbd"}) {
    values.push_back(s);
  }
  // The length is explicit because a C string would end at the NUL, after three characters.
  values.push_back(std::string("nul\0inside", 10));
  // Takes in fixed and exponent notation, negative zero and both ends of the range. NaN and the
  // infinities have no JSON form; the dump writes them as null.
  for (double d : {0.0, -0.0, 1.0, -1.5, 0.1, 1e-5, 1e-4, 123456789012345.0, 1e15, 1e16, 1e21, 1e300, 5e-324,
                   2.2250738585072014e-308, 1.7976931348623157e308, 0.30000000000000004, 100.0 / 3,
                   std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    values.push_back(d);
  }
  // The limits would lose digits if integers passed through double, which is exact only up to
  // 2^53.
  for (int64_t i : {int64_t{0}, int64_t{-1}, int64_t{42}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    values.push_back(i);
  }
  values.push_back(std::numeric_limits<uint64_t>::max());
  values.push_back(true);
  values.push_back(false);
  values.push_back(nullptr);
  values.push_back(OJ::object());
  values.push_back(OJ::array());
  values.push_back(OJ::binary({1, 2, 3}, 7));
  // The invalid byte and the line break sit in a key, since keys need the same escaping as values.
  values.push_back(OJ{{"z", 1}, {"a", OJ::array({1, "two", nullptr, OJ::object()})}, {"k\xff\n", {{"x", 0.5}}}});

  // One value at a time, so a failure names its value; the whole array afterwards adds nesting and
  // separators.
  for (const auto& v : values) {
    EXPECT_EQ(http::DumpJSON(v), reference(v)) << reference(v);
  }
  EXPECT_EQ(http::DumpJSON(values), reference(values));
  // Unordered objects too (their keys sorted, as the dump gives them).
  const nlohmann::json plain = nlohmann::json::parse(reference(values[values.size() - 1]));
  std::string out;
  http::AppendJSON(out, plain);
  EXPECT_EQ(out, plain.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

TEST(JSONText, WriterPutsCommasWhereTheDumpDoes) {
  std::string out;
  http::JSONWriter w(out);
  w.BeginArray();
  // A closed container needs a comma before its next sibling, while the first element inside an
  // opened one must not get any.
  w.BeginObject().EndObject();
  w.BeginArray().EndArray();
  w.BeginObject();
  w.Field("id", int64_t{7});
  w.Field("small", int16_t{-3});
  w.Field("name", std::string("A \"B\""));
  w.Field("minutes", 0.0);
  w.Field("on", true);
  w.Key("none").IntOrNull(std::nullopt);
  w.Key("some").IntOrNull(5);
  // Raw text goes in as it stands but still counts as an element, so a comma has to follow it.
  w.Key("list").BeginArray().Raw(R"({"pre":"rendered"})").Int(2).Null().EndArray();
  // ordered_json keeps insertion order, so "b" stays ahead of "a" here and in the expected text.
  w.Key("tree").Value(OJ{{"b", 1}, {"a", 2}});
  w.EndObject();
  w.String("last");
  w.EndArray();

  const OJ expected = OJ::array(
      {OJ::object(), OJ::array(),
       OJ{{"id", 7}, {"small", -3}, {"name", "A \"B\""}, {"minutes", 0.0}, {"on", true}, {"none", nullptr},
          {"some", 5}, {"list", OJ::array({OJ{{"pre", "rendered"}}, 2, nullptr})}, {"tree", OJ{{"b", 1}, {"a", 2}}}},
       "last"});
  EXPECT_EQ(out, reference(expected));
}

TEST(JSONText, WriterKeysAndStringsMatchTheDump) {
  // Each text as a key and as a value, first in its object or array and after another member, so
  // both the one-write path of plain text and the escaping path are taken with and without a comma.
  const std::string texts[] = {"",
                               "plain",
                               "quote \" and \\ backslash",
                               "\b\f\n\r\t",
                               "\x01\x1f\x7f",
                               std::string("nul\0inside", 10),
                               "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                               "\xff",
                               "mixed \xe2\x82\xac \xfe end",
                               std::string(300, 'x'),
                               // Past eight bytes, each kind of byte to escape or check inside a word.
                               "0123456789\"abcdefghij",
                               "0123456789abcdef\\",
                               "012345678\x1f",
                               "0123456789ab\xc3\xa9 tail text",
                               "0123456789ab\xc3 tail text",
                               "\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f ~ ~ ~ ~"};
  for (const auto& t : texts) {
    std::string out;
    http::JSONWriter w(out);
    w.BeginArray();
    w.BeginObject().Key(t).String(t).Key("k").String(t).EndObject();
    w.BeginObject().Key("k").Int(1).Key(t).Null().EndObject();
    w.String(t).String(t);
    w.EndArray();
    // No text may equal "k": ordered_json holds one member per key, so the expected object would
    // lose one.
    const OJ expected = OJ::array({OJ{{t, t}, {"k", t}}, OJ{{"k", 1}, {t, nullptr}}, t, t});
    EXPECT_EQ(out, reference(expected)) << reference(expected);
  }
}

TEST(JSONText, PlainRunStopsAtTheFirstByteToLookAt) {
  // want is the number of leading bytes that can be copied unchanged. A quote, a backslash, a
  // control byte below 0x20 or a byte from 0x80 up ends the run; 0x7f does not.
  struct Case {
    std::string text;
    size_t want;
  };
  // The stops lie around eight-byte words: 7 is the last byte of the first word, 8 the first of
  // the second, 15 and 16 the same one word later. The 17 and 19 byte runs end in a partial word.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {std::string(17, 'a'), 17},
      {"\"", 0},
      {"0123456\\", 7},
      {"01234567\"", 8},
      {"0123456789abcde\x1f", 15},
      {"0123456789abcdef\x80", 16},
      {"0123456789\xc3\xa9", 10},
      {std::string("01234567\0", 9), 8},
      {"\x7f~ !#[]{}0123456789", 19},
  };
  for (const auto& c : cases) EXPECT_EQ(http::PlainJSONTextLength(c.text), c.want) << c.text;
}

}  // namespace
