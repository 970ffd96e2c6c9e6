// The bounds of request bodies: nesting depth before parsing, strict numbers, texts within their
// columns, and BindJSON refusing what they refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/bind.h"
#include "http/http.h"
#include "support/recording_writer.h"

namespace {

// Puts nothing between the halves, so nested(3) is "[[[]]]", valid JSON of exactly that depth.
// With braces the result is not JSON, since an object needs keys, so that form suits the depth
// count but not the parser.
std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// The count works on raw text and leaves validity to the parser: the unbalanced row below is
// judged by its depth alone.
TEST(BodyBounds, NestingDepthIsCountedOutsideStrings) {
  struct Case {
    std::string text;
    size_t max;
    bool ok;
  };
  // The limit is inclusive. In the {"a": {"b": [1, {"c": 2}]}} rows the openings reach 1, 2, 3 and
  // then 4, so a maximum of 4 passes and 3 fails. In the row starting with "\\" the second
  // backslash is itself escaped, so the next quote ends the string; a scan that missed this would
  // take the three real levels for text.
  const Case cases[] = {
      {"{}", 1, true},
      {"[[]]", 1, false},
      {nested(512), 512, true},
      {nested(513), 512, false},
      {nested(60000, '{', '}'), 512, false},
      {R"({"a": {"b": [1, {"c": 2}]}})", 4, true},
      {R"({"a": {"b": [1, {"c": 2}]}})", 3, false},
      // Brackets inside strings, escaped quotes included, are text.
      {R"(["[[[[", "\"[[[[", "\\"])", 1, true},
      {R"(["\\", [[]]])", 2, false},
      // Closing brackets never take the count below zero, so they cannot buy depth.
      {"]]]][[[", 2, false},
  };
  for (const auto& tc : cases) {
    // Cuts the text shown on failure, as one row runs to 120000 characters.
    EXPECT_EQ(http::checkJSONDepth(tc.text, tc.max).has_value(), tc.ok) << tc.text.substr(0, 40);
  }
}

TEST(BodyBounds, UTF8ValidityAndLength) {
  struct Case {
    std::string text;
    bool valid;
    size_t chars;  // when valid
  };
  const Case cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"\xc3\xa9t\xc3\xa9", true, 3},           // été
      {"\xe2\x82\xac", true, 1},                 // €
      {"\xf0\x9f\x8d\x9e", true, 1},             // U+1F35E
      {"\xff", false, 0},
      {"a\x80", false, 0},                       // lone continuation byte
      {"\xc0\xaf", false, 0},                    // overlong '/'
      {"\xe0\x80\xaf", false, 0},                // overlong
      {"\xed\xa0\x80", false, 0},                // surrogate
      {"\xf4\x90\x80\x80", false, 0},            // past U+10FFFF
      {"\xe2\x82", false, 0},                    // cut short
  };
  for (const auto& tc : cases) {
    // PrintToString escapes the bytes, so a failure on malformed text can still be read in the
    // log.
    EXPECT_EQ(http::isValidUTF8(tc.text), tc.valid) << testing::PrintToString(tc.text);
    // The length is asked of valid text alone; the 0 beside each invalid row is a filler that is
    // never compared.
    if (tc.valid) {
      EXPECT_EQ(http::utf8Length(tc.text), tc.chars) << tc.text;
    }
  }
}

// The parser keeps a number as signed, unsigned or floating point, and the reader has to judge all
// three. 2^63 arrives unsigned and must fail the int64 range; 2^64 and -2^63-1 arrive as floating
// point and must fail for that. 1.0 and 1e3 are refused for their form, though their values are
// whole.
TEST(BodyBounds, IntegersBindOnlyAsIntegersWithinTheirType) {
  struct Case {
    std::string literal;
    bool asInt64, asInt32;
  };
  const Case cases[] = {
      {"0", true, true},
      {"-0", true, true},
      {"2147483647", true, true},
      {"2147483648", true, false},
      {"-2147483648", true, true},
      {"-2147483649", true, false},
      {"9223372036854775807", true, false},
      {"9223372036854775808", false, false},    // 2^63
      {"18446744073709551615", false, false},   // 2^64-1
      {"18446744073709551616", false, false},   // 2^64, a float to the parser
      {"-9223372036854775809", false, false},   // -2^63-1
      {"1.5", false, false},
      {"1.0", false, false},
      {"1e3", false, false},
      {"1e308", false, false},
      {R"("7")", false, false},
      {"true", false, false},
      {"null", false, false},
      {"[1]", false, false},
  };
  for (const auto& tc : cases) {
    const auto v = nlohmann::json::parse(tc.literal);
    // The argument's value is ignored; it carries the integer type to read as. Any exception other
    // than BindError escapes and fails the test, so a library error cannot pass for a refusal.
    auto reads = [&](auto tag) {
      try {
        (void)http::intValue<decltype(tag)>(v, "n");
        return true;
      } catch (const http::BindError&) {
        return false;
      }
    };
    EXPECT_EQ(reads(int64_t{}), tc.asInt64) << tc.literal;
    EXPECT_EQ(reads(int32_t{}), tc.asInt32) << tc.literal;
  }
  // ordered_json objects are read the same way.
  const auto o = nlohmann::ordered_json::parse(R"({"n": 3, "x": 1.5})");
  // A present field wins, an absent one yields the given default, and a present field of the wrong
  // form throws instead of falling back.
  EXPECT_EQ(http::intField<int32_t>(o, "n"), 3);
  EXPECT_EQ(http::intField<int32_t>(o, "absent", 9), 9);
  EXPECT_THROW(http::intField<int32_t>(o, "x"), http::BindError);
}

TEST(BodyBounds, TextsFitTheirColumn) {
  const std::string e4(4, 'e');
  const std::string accented4 = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // 4 characters, 8 bytes
  struct Case {
    std::string text;
    http::TextLimit limit;
    bool ok;
  };
  // Each limit is tried at its last accepted size and one past it: 4 and 5 characters, 65535 and
  // 65536 bytes. The 8-byte accented text passes varchar(4), which a byte count would refuse.
  const Case cases[] = {
      {e4, http::varchar(4), true},
      {e4 + "e", http::varchar(4), false},
      {accented4, http::varchar(4), true},  // VARCHAR counts characters, not bytes
      {accented4 + "\xc3\xa9", http::varchar(4), false},
      {std::string(65535, 'x'), http::kTextColumn, true},
      {std::string(65536, 'x'), http::kTextColumn, false},  // TEXT counts bytes
      {std::string(1 << 20, 'x'), http::kUnstored, true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(http::checkTextLimit("f", tc.text, tc.limit).has_value(), tc.ok) << tc.text.size();
  }

  const auto j = nlohmann::json::parse(R"({"name": "abcdef", "n": 1, "nothing": null})");
  EXPECT_EQ(http::textField(j, "name", http::varchar(6)), "abcdef");
  EXPECT_EQ(http::textField(j, "absent", http::varchar(6), "dflt"), "dflt");
  EXPECT_THROW(http::textField(j, "name", http::varchar(5)), http::BindError);
  EXPECT_THROW(http::textField(j, "n", http::varchar(5)), http::BindError);
  // A null reads as no value here, but optional does not mean unlimited: the six characters of
  // "abcdef" still fail a limit of 5.
  EXPECT_EQ(http::optionalTextField(j, "nothing", http::varchar(5)), std::nullopt);
  EXPECT_THROW(http::optionalTextField(j, "name", http::varchar(5)), http::BindError);
  // A body that is not an object has no fields to fall back from.
  EXPECT_THROW(http::textField(nlohmann::json::array(), "name", http::varchar(5)), http::BindError);
}

TEST(BodyBounds, BindJSONRefusesDeepBodiesBeforeParsing) {
  auto e = http::Engine::New();
  // Every body gets its own context and recording writer, so no result depends on an earlier
  // request; the engine is shared and must outlive them.
  auto bind = [&](const std::string& body) {
    http::Context c(*e, testsupport::MakeBareRequest("POST", "/", body),
                    std::make_shared<testsupport::RecordingWriter>());
    return c.BindJSON<nlohmann::json>();
  };
  // Deep enough to overflow a worker's stack in the recursive copy of the parsed tree.
  std::string deep;
  // Each round opens one more object under "a", and the closing braces match, so the body is valid
  // JSON and depth is the sole ground for refusing it.
  for (int i = 0; i < 60000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(60000, '}');
  auto refused = bind(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, "json");
  // The message spells out 512 while the next two checks follow kMaxJSONDepth, so a changed limit
  // has to be carried into this text too.
  EXPECT_EQ(refused.error().message, "JSON nests deeper than 512 levels");
  EXPECT_TRUE(bind(nested(http::kMaxJSONDepth)).has_value());
  EXPECT_FALSE(bind(nested(http::kMaxJSONDepth + 1)).has_value());
}

// What a client reads about a body that cannot be read: the field and the fault, in the server's
// words, never the JSON library's message.
TEST(BodyBounds, UnreadableBodiesAreToldInTheServersWords) {
  struct Case {
    std::string body;
    std::string error;  // "" when the body parses
  };
  // Bytes are counted from 1: in {"a": tru} the brace that breaks the word is the 10th. List
  // indexes count from 0, so the second member is members[1]. The row that ends in "c" proves the
  // path drops "a", "b" and the index once those containers close. 2^64 is refused as a bare
  // integer yet accepted with ".0", which makes it a double.
  const Case cases[] = {
      {"", "the body is empty"},
      {" \r\n\t", "the body is empty"},
      {"{", "the body is not valid JSON (it ends too soon)"},
      {R"({"a": [1, 2)", "the body is not valid JSON (it ends too soon)"},
      {R"({"a": tru})", "the body is not valid JSON (at byte 10)"},
      {R"({"a": 1} x)", "the body is not valid JSON (at byte 10)"},
      {"{\"a\": \"\xff\"}", "the body is not valid JSON (at byte 8)"},
      // Numbers no number type holds, named by their field.
      {R"({"kg": 1e400})", "kg: 1e400 is out of range"},
      {R"({"kg": -1e400})", "kg: -1e400 is out of range"},
      {R"({"n": 18446744073709551616})", "n: 18446744073709551616 is out of range"},
      {R"({"n": -9223372036854775809})", "n: -9223372036854775809 is out of range"},
      {R"({"members": [{"age": 1}, {"age": 99999999999999999999}]})",
       "members[1].age: 99999999999999999999 is out of range"},
      {R"([[0, 1], [2, 1e999]])", "[1][1]: 1e999 is out of range"},
      {R"({"a": {"b": [1]}, "c": 1e999})", "c: 1e999 is out of range"},
      {"1e999", "body: 1e999 is out of range"},
      // Within range: 2^64 - 1 is an unsigned integer, 1e308 and 1.8e19 doubles.
      {R"({"n": 18446744073709551615, "d": 1e308, "f": 18446744073709551616.0, "g": 1.8e19})", ""},
  };
  for (const auto& tc : cases) {
    auto j = http::parseJSONBody(tc.body);
    if (tc.error.empty()) {
      EXPECT_TRUE(j.has_value()) << tc.body << ": " << j.error().message;
    } else {
      // Stops the test here, because error() may be read only when no value is held.
      ASSERT_FALSE(j.has_value()) << tc.body;
      EXPECT_EQ(j.error().message, tc.error) << tc.body;
      EXPECT_EQ(j.error().kind, "json");
    }
  }
  EXPECT_EQ(http::parseJSONBody(nested(http::kMaxJSONDepth + 1)).error().message, "JSON nests deeper than 512 levels");
}

// Stands in for a request type: BindJSON finds the from_json beside it by argument-dependent
// lookup, so both must stay in the same namespace.
struct Pair {
  int32_t n = 0;
  bool b = false;
};
void from_json(const nlohmann::ordered_json& j, Pair& p) {
  // Comes before the field reads so that a list gets this sentence and not a complaint about a
  // field.
  if (!j.is_object()) http::refuseBody("a pair must be a JSON object");
  // An absent "n" is no fault: the {"b": "yes"} body below gets past this line and is refused for
  // b.
  p.n = http::intField<int32_t>(j, "n");
  p.b = http::boolField(j, "b");
}
// A from_json that reads with the library's own accessors.
struct Loose {
  std::string s;
};
// at() throws when the key is missing and get() when the type is wrong, which gives BindJSON two
// different library faults to reword.
void from_json(const nlohmann::ordered_json& j, Loose& l) { l.s = j.at("s").get<std::string>(); }

TEST(BodyBounds, BoundBodiesNameTheFieldAndLibraryFaultsAreRetold) {
  auto e = http::Engine::New();
  // The pointer serves to deduce T and is never dereferenced, hence the null pointers below. An
  // empty string means the body was bound.
  auto error = [&]<class T>(const std::string& body, T*) {
    http::Context c(*e, testsupport::MakeBareRequest("POST", "/", body),
                    std::make_shared<testsupport::RecordingWriter>());
    auto r = c.BindJSON<T>();
    return r ? std::string() : r.error().message;
  };
  Pair* pair = nullptr;
  std::vector<Pair>* pairs = nullptr;
  std::vector<int64_t>* ids = nullptr;
  std::vector<std::string>* texts = nullptr;
  Loose* loose = nullptr;
  EXPECT_EQ(error(R"({"n": 1, "b": true})", pair), "");
  EXPECT_EQ(error("[]", pair), "a pair must be a JSON object");
  // 2147483648 is 2^31, one past int32_t. It parses without trouble, so this refusal comes from
  // reading the field, though it is worded like the parser's.
  EXPECT_EQ(error(R"({"n": 2147483648})", pair), "n: 2147483648 is out of range");
  EXPECT_EQ(error(R"({"n": 1.5})", pair), "n must be an integer, but is 1.5");
  EXPECT_EQ(error(R"({"b": "yes"})", pair), "b must be true or false, but is string");
  EXPECT_EQ(error(R"({"b": 1})", pair), "b must be true or false, but is number");
  // Lists: the body must be one, and each element reads strictly.
  EXPECT_EQ(error(R"([{"n": 1}, {"n": 2}])", pairs), "");
  EXPECT_EQ(error(R"({"n": 1})", pairs), "the body must be a list, but is object");
  // The path is the element's index from 0, so the second element is the one named.
  EXPECT_EQ(error(R"([1, 2.5])", ids), "[1] must be an integer, but is 2.5");
  EXPECT_EQ(error(R"([1, "2"])", ids), "[1] must be an integer, but is string");
  EXPECT_EQ(error(R"(["a", null])", texts), "[1] must be a string, but is null");
  // The library's own messages are not shown.
  EXPECT_EQ(error(R"({"s": 5})", loose), "a field of the body holds a value of the wrong type");
  EXPECT_EQ(error(R"({})", loose), "the body lacks a field this request needs");
}

TEST(BodyBounds, FloatsBindWithinTheirType) {
  // The largest float is about 3.4e38, so 3e38 fits and 4e38 does not, while both fit a double. An
  // integer such as 7 is accepted as a float, but a number written as a string is not.
  const auto j = nlohmann::ordered_json::parse(R"({"d": 1e308, "f": 3e38, "big": 4e38, "i": 7, "s": "1"})");
  EXPECT_EQ(http::floatField(j, "d"), 1e308);
  EXPECT_EQ(http::floatField<float>(j, "f"), 3e38f);
  EXPECT_EQ(http::floatField<float>(j, "i"), 7.0f);
  EXPECT_EQ(http::floatField<float>(j, "absent", 2.5f), 2.5f);
  EXPECT_THROW(http::floatField<float>(j, "big"), http::BindError);
  EXPECT_THROW(http::floatField(j, "s"), http::BindError);
  // Both calls use the bounds 0 to 1000: 1000 itself is accepted, so the upper bound is inclusive.
  EXPECT_THROW(http::ruleBetween("kg", 1001, 0, 1000), http::BindError);
  EXPECT_NO_THROW(http::ruleBetween("kg", 1000, 0, 1000));
}

}  // namespace
