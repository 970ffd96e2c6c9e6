/*
 * Checks how request text turns into typed values and how request state, the site address and the
 * logout cookie behave. Tables of input and expected result drive the parsers directly; the
 * fixture then sends the same kinds of text through query arguments, path parameters and context
 * objects, where presence and error kind matter too. Contexts are either built by hand from a raw
 * query or created by the engine when a route is served. The server address is process-wide, so a
 * test that depends on it sets it first, and the link test empties it again when done.
 */
#include "core/request_params.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/server_url.h"
#include "http/http.h"
#include "support/recording_writer.h"

namespace {

using ::testing::HasSubstr;

// ---- parsing cores ----------------------------------------------------------------------------

struct IntCase {
  // Becomes a string_view by its length up to the first NUL, so a case here can't hold an embedded
  // NUL byte.
  const char* text;
  std::optional<int64_t> want;  // nullopt: an error
};

// Runs one table through one parser; the parser comes in as a plain function pointer, so it must
// be a free function with this exact signature. An ASSERT returns from this helper alone: the
// first case that fails one ends the rest of the table, while a failed EXPECT lets the loop go on.
// The trace adds the input text to either kind of failure.
void expectIntCases(base::Result<int64_t> (*parse)(std::string_view), const std::vector<IntCase>& cases) {
  for (const IntCase& tc : cases) {
    SCOPED_TRACE(tc.text);
    base::Result<int64_t> got = parse(tc.text);
    if (tc.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *tc.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      // Syntax and range failures share this one kind; just the message tells them apart.
      EXPECT_EQ(got.error().kind, core::kParseError);
    }
  }
}

// The negative range reaches one further than the positive: 9223372036854775808 is an error, but
// the same digits after a minus sign are kMin. A parser that reads the digits into an int64_t and
// negates afterwards would lose that last value.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The prefix picks the base: "010" is octal 8, "0o17" is 1*8+7 = 15, "0b101" is 5, and "08" fails
// because 8 is no octal digit. An underscore must stand between two digits. In "0_7" the leading
// zero counts as one, giving 7, while "0x_1F" fails because the x before the underscore is not a
// digit. Spaces, a lone sign and a bare prefix are errors.
TEST(ParseInt64Literal, Cases) {
  expectIntCases(core::parseInt64Literal, {
                                              {"0x1F", 31},
                                              {"0X1f", 31},
                                              {"-0x10", -16},
                                              {"1_000", 1000},
                                              {"0x1_F", 31},
                                              {"010", 8},
                                              {"0_7", 7},
                                              {"0o17", 15},
                                              {"0b101", 5},
                                              {"+7", 7},
                                              {"0", 0},
                                              {"-0", 0},
                                              {"9223372036854775807", kMax},
                                              {"-9223372036854775808", kMin},
                                              {"-0x8000000000000000", kMin},
                                              {"08", std::nullopt},
                                              {"0b102", std::nullopt},
                                              {"0x", std::nullopt},
                                              {"0x_1F", std::nullopt},
                                              {"_1", std::nullopt},
                                              {"1_", std::nullopt},
                                              {"1__0", std::nullopt},
                                              {"9223372036854775808", std::nullopt},
                                              {"0x8000000000000000", std::nullopt},
                                              {"", std::nullopt},
                                              {"-", std::nullopt},
                                              {" 1", std::nullopt},
                                              {"1.0", std::nullopt},
                                          });
}

// Base 10 throughout: a leading zero has no meaning, so "010" is 10 here and 8 for the literal
// parser. Prefixes and underscores are errors, and so is trailing text: "12a" does not yield 12.
TEST(ParseDecimalInt, Cases) {
  expectIntCases(core::parseDecimalInt, {
                                            {"010", 10},
                                            {"-12", -12},
                                            {"+5", 5},
                                            {"-9223372036854775808", kMin},
                                            {"0x1F", std::nullopt},
                                            {"1_000", std::nullopt},
                                            {"9223372036854775808", std::nullopt},
                                            {"", std::nullopt},
                                            {"+", std::nullopt},
                                            {"12a", std::nullopt},
                                        });
}

TEST(ParseIntegers, ErrorTextsNameTheParserAndQuoteTheInput) {
  struct Case {
    // One table holds three parsers, because the name in the message depends on the function
    // called: parseDecimalInt reports strconv.Atoi, the two int64 parsers report strconv.ParseInt.
    base::Result<int64_t> (*parse)(std::string_view);
    std::string_view text;
    // Compared as a whole string, so a change of wording, quoting or escaping in a parser fails
    // here.
    const char* want;
  };
  const Case cases[] = {
      {core::parseDecimalInt, "0x1F", R"(strconv.Atoi: parsing "0x1F": invalid syntax)"},
      {core::parseDecimalInt, "", R"(strconv.Atoi: parsing "": invalid syntax)"},
      {core::parseDecimalInt, "99999999999999999999", R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {core::parseInt64Literal, "08", R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {core::parseDecimalInt64, "-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      // Quotes and bytes that are not UTF-8 are escaped; valid UTF-8 stays as it is.
      {core::parseDecimalInt, "a\"\\\xff\xc3\xa9\n", R"(strconv.Atoi: parsing "a\"\\\xffé\n": invalid syntax)"},
  };
  for (const Case& tc : cases) {
    base::Result<int64_t> got = tc.parse(tc.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, tc.want);
  }
}

// Infinity is accepted when spelled out, in either case and with a sign, but a number too large
// for a double is an error and does not turn into infinity. A digit is needed on at least one side
// of the point: "5." and ".5" pass, "." fails. Exact comparison works because "1E-2" and the
// literal 0.01 round to the same nearest double.
TEST(ParseFloat64, Cases) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> want;  // nullopt: an error
  };
  const Case cases[] = {
      {"1.5", 1.5},   {"-2e3", -2000},   {"+.5", 0.5},   {"5.", 5},          {"1E-2", 0.01},
      {"inf", inf},   {"-INF", -inf},    {"+Inf", inf},  {"1e", std::nullopt}, {"e5", std::nullopt},
      {".", std::nullopt}, {"0x1p3", std::nullopt}, {"1_0", std::nullopt}, {"abc", std::nullopt},
      {"", std::nullopt},  {" 1", std::nullopt},    {"1e400", std::nullopt}, {"+nan", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    base::Result<double> got = core::parseFloat64(tc.text);
    if (tc.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *tc.want);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
  // NaN is unequal to itself, so it can't sit in the table above, where EXPECT_EQ would fail even
  // on a correct result. Case is ignored, but a sign is refused: "+nan" is among the errors.
  for (const char* nan : {"NaN", "nan", "nAN"}) {
    base::Result<double> got = core::parseFloat64(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
  // Out of range and malformed are told apart in the text, though the table treats both simply as
  // errors.
  EXPECT_EQ(core::parseFloat64("1e400").error().message, R"(strconv.ParseFloat: parsing "1e400": value out of range)");
  EXPECT_EQ(core::parseFloat64("x").error().message, R"(strconv.ParseFloat: parsing "x": invalid syntax)");
}

// The two readers differ on space around the digit: " 1 " is truthy but not true. Space around the
// word helps with neither, so " true" is false for both. "yes" and "t" are not accepted spellings.
TEST(TruthTexts, Cases) {
  struct Case {
    const char* text;
    bool isTrue;
    bool isTruthy;
  };
  const Case cases[] = {
      {"true", true, true},   {"TRUE", true, true},    {"1", true, true},     {" 1 ", false, true},
      {"\t1\n", false, true}, {" true", false, false}, {"true ", false, false}, {"", false, false},
      {"yes", false, false},  {"0", false, false},     {"t", false, false},
  };
  for (const Case& tc : cases) {
    // The quotes in the failure text make leading and trailing blanks visible.
    EXPECT_EQ(core::isTrueText(tc.text), tc.isTrue) << '"' << tc.text << '"';
    EXPECT_EQ(core::isTruthyText(tc.text), tc.isTruthy) << '"' << tc.text << '"';
  }
}

// ---- readers on a request ---------------------------------------------------------------------

class ReadersTest : public ::testing::Test {
 protected:
  // Builds a context directly, without routing, so handlers don't run and no path parameters get
  // filled in. The target must be put together before rawQuery is moved from; the other way round
  // it would end in a bare "/list?". Contexts made in one test share the engine and the writer.
  std::unique_ptr<http::Context> contextFor(std::string rawQuery) {
    http::Request req;
    req.method = "GET";
    req.path = "/list";
    req.target = "/list?" + rawQuery;
    req.rawPath = req.path;
    req.rawQuery = std::move(rawQuery);
    return std::make_unique<http::Context>(*engine_, std::move(req), writer_);
  }

  // Each test gets a new fixture object, so routes registered on this engine and headers written
  // to the writer don't reach the next test.
  std::shared_ptr<http::Engine> engine_ = http::Engine::New();
  std::shared_ptr<testsupport::RecordingWriter> writer_ = std::make_shared<testsupport::RecordingWriter>();
};

TEST_F(ReadersTest, PresenceAndValuesOfQueryArguments) {
  // Values arrive percent-encoded: "%201%20" decodes to " 1 " and "%20true" to " true", the same
  // texts that part the two truth readers. "flag" has no equals sign at all, and "empty" has one
  // with nothing after it.
  auto c = contextFor("flag&empty=&t=%201%20&sp=%20true&n=010&lit=010&big=0x1F&f=-INF&bad=x");

  // A bare name counts as present with an empty value, which reads as false. A caller that needs
  // to know whether the argument was sent must look at present, since a missing argument is false
  // as well.
  core::QueryArg<bool> flag = core::getQueryStrAsBool(*c, "flag");
  EXPECT_FALSE(flag.value);
  EXPECT_TRUE(flag.present);
  core::QueryArg<bool> missing = core::getQueryStrAsBool(*c, "missing");
  EXPECT_FALSE(missing.present);

  EXPECT_TRUE(core::isQueryArgTruthy(*c, "t").value);
  EXPECT_FALSE(core::isQueryArgTruthy(*c, "sp").value);
  EXPECT_TRUE(core::isQueryArgTruthy(*c, "sp").present);

  // The same text "010" gives 10 through the int reader and 8 through the int64 reader, so
  // swapping one for the other changes results. For "0x1F" the first fails and the second gives
  // 31.
  EXPECT_EQ(core::getQueryStrAsInt(*c, "n")->value, 10);
  EXPECT_EQ(core::getQueryStrAsInt64(*c, "lit")->value, 8);
  EXPECT_EQ(core::getQueryStrAsInt64(*c, "big")->value, 31);
  EXPECT_FALSE(core::getQueryStrAsInt(*c, "big").has_value());
  EXPECT_EQ(core::getQueryStrAsFloat(*c, "f")->value, -std::numeric_limits<double>::infinity());

  // A present argument with an empty value is a parse error; an absent one is zero, no error.
  EXPECT_FALSE(core::getQueryStrAsInt(*c, "empty").has_value());
  base::Result<core::QueryArg<int64_t>> absent = core::getQueryStrAsInt(*c, "missing");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->present);
  EXPECT_EQ(absent->value, 0);

  // The default stands in for an absent argument and not for a bad one: "missing" gives 42, "big"
  // gives its own 31, and "bad" stays an error.
  EXPECT_EQ(core::getQueryStrAsInt64WithDefault(*c, "missing", 42), 42);
  EXPECT_EQ(core::getQueryStrAsInt64WithDefault(*c, "big", 42), 31);
  EXPECT_FALSE(core::getQueryStrAsInt64WithDefault(*c, "bad", 42).has_value());
  EXPECT_FALSE(core::getQueryStrAsFloat(*c, "bad").has_value());
}

TEST_F(ReadersTest, PathParametersAreDecimal) {
  std::vector<std::pair<std::string, base::Result<int64_t>>> seen;
  // The handler stores its results by reference in a local of the test, so the request must be
  // served while that local lives.
  engine_->GET("/orders/:orderID", [&seen](http::Context& c) {
    seen.emplace_back("int", core::getPathParamAsInt(c, "orderID"));
    seen.emplace_back("int64", core::getPathParamAsInt64(c, "orderID"));
    // The route has no such parameter, so the parser sees an empty text and fails. This differs
    // from an absent query argument, which reads as zero without error.
    seen.emplace_back("none", core::getPathParamAsInt(c, "fbID"));
  });
  http::Request req;
  req.method = "GET";
  req.path = req.rawPath = req.target = "/orders/010";
  engine_->ServeHTTP(std::move(req), writer_);

  // Must stop the test on failure, because the lines below index the three entries; fewer would
  // mean the handler did not run through.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, 10);
  EXPECT_EQ(seen[1].second, 10);
  ASSERT_FALSE(seen[2].second.has_value());
  EXPECT_EQ(seen[2].second.error().message, R"(strconv.Atoi: parsing "": invalid syntax)");
}

struct Order {
  int64_t id;
};

TEST_F(ReadersTest, ContextObjects) {
  auto c = contextFor("");
  c->Set("orderID", 7);  // an int, not the int64_t the readers ask for
  // Stored and asked for as the same type; the lookup goes by key and then requires the exact
  // type, with no conversion.
  c->Set("order", Order{12});

  base::Result<Order> order = core::getContextObject<Order>(*c, "order");
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->id, 12);

  struct Case {
    base::Result<int64_t> got;
    const char* message;
    std::string_view kind;
  };
  // A key that holds another type and a key that holds nothing give different kinds, so a caller
  // can tell a wrong store from a step that did not run.
  const Case cases[] = {
      {core::getContextObject<int64_t>(*c, "orderID"), "orderID accessed as incorrect type", core::kContextType},
      {core::getContextObject<int64_t>(*c, "volunteerID"), "volunteerID not found on context object",
       core::kContextMissing},
  };
  for (const Case& tc : cases) {
    ASSERT_FALSE(tc.got.has_value());
    EXPECT_EQ(tc.got.error().message, tc.message);
    EXPECT_EQ(tc.got.error().kind, tc.kind);
  }
  // Stored objects belong to one context: the order set above is not seen here, although both
  // contexts share an engine.
  auto fresh = contextFor("");
  EXPECT_EQ(core::getContextObject<Order>(*fresh, "order").error().message, "order not found on context object");
}

// The typed request state: what a step writes the later steps read; what no step wrote reads as
// absent (the food bank id as 0), with the texts a handler logs.
TEST_F(ReadersTest, RequestStateAccessors) {
  auto empty = contextFor("");
  // This accessor has no error to return, so 0 has to be read as "no food bank", unlike the
  // volunteer and family ids, whose absence is an error with a message.
  EXPECT_EQ(core::RequestFoodbankID(*empty), 0);
  EXPECT_EQ(core::RequestFoodbank(*empty), nullptr);
  EXPECT_EQ(core::RequestVolunteer(*empty).error().kind, core::kContextMissing);
  EXPECT_EQ(core::RequestVolunteerID(*empty).error().message, "volunteerID not found on context object");
  EXPECT_EQ(core::RequestFamilyID(*empty).error().message, "familyID not found on context object");
  EXPECT_FALSE(core::RequestDocReviews(*empty).list || core::RequestDocReviews(*empty).one);

  auto c = contextFor("");
  core::SetRequestFoodbankID(*c, 42);
  // The id is handed over separately from the volunteer object, so it reads back as 7 even though
  // the object pointer is null.
  core::SetRequestVolunteer(*c, nullptr, 7);
  core::SetRequestFamilyID(*c, 9);
  EXPECT_EQ(core::RequestFoodbankID(*c), 42);
  // Tests that the lookup succeeded, not that the pointer is set: a stored null is different from
  // nothing stored.
  ASSERT_TRUE(core::RequestVolunteer(*c));
  EXPECT_EQ(*core::RequestVolunteerID(*c), 7);
  EXPECT_EQ(*core::RequestFamilyID(*c), 9);
}

TEST(ServerCookieDomain, IsTheHostOfThePublicSiteAddress) {
  struct Case {
    std::string url, domain;
  };
  const Case cases[] = {
      {"http://localhost:8080", "localhost"},
      {"https://food.example.org/", "food.example.org"},
      {"food.example.org", "food.example.org"},
      {"food.example.org:8443/app?x=1#y", "food.example.org"},
      {"https://user:pw@food.example.org:443/", "food.example.org"},
      {"http://[::1]:8080", "::1"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"", ""},
  };
  for (const auto& tc : cases) {
    core::SetServerURL(tc.url);
    EXPECT_EQ(core::ServerCookieDomain(), tc.domain) << tc.url;
    EXPECT_EQ(core::ServerURL(), tc.url);  // links in e-mails keep the whole setting
  }
}

TEST(PublicLink, IsHTTPSOnTheSettingsHostWhateverSchemeItHolds) {
  struct Case {
    std::string url, path, link;
  };
  const Case cases[] = {
      {"food.example.org", "/fb/donor-unsubscribe/t1", "https://food.example.org/fb/donor-unsubscribe/t1"},
      {"http://host:8080", "/fb/donor-unsubscribe/t1", "https://host:8080/fb/donor-unsubscribe/t1"},
      {"https://food.example.org/", "/api/donations/unsubscribe/t1", "https://food.example.org/api/donations/unsubscribe/t1"},
      {"food.example.org//", "//fb//inventory", "https://food.example.org/fb/inventory"},
      {"food.example.org", "fb/consent/x", "https://food.example.org/fb/consent/x"},
  };
  for (const auto& tc : cases) {
    core::SetServerURL(tc.url);
    EXPECT_EQ(core::PublicLink(tc.path), tc.link) << tc.url << " " << tc.path;
  }
  // Puts the process-wide setting back to empty, so the last host of the table does not leak into
  // later tests.
  core::SetServerURL("");
}

TEST_F(ReadersTest, RemoveAuthCookieExpiresTheCookieAndGoesOn) {
  core::SetServerURL("https://food.example.org:8443");
  bool reached = false;
  // Handlers run in the order given. The flag set by the second one shows that removeAuthCookie
  // passes control on and does not end the request.
  engine_->GET("/logout", core::removeAuthCookie, [&reached](http::Context&) { reached = true; });
  http::Request req;
  req.method = "GET";
  req.path = req.rawPath = req.target = "/logout";
  engine_->ServeHTTP(std::move(req), writer_);

  EXPECT_TRUE(reached);
  EXPECT_TRUE(writer_->Body().empty());
  std::string cookie = writer_->Header().Value("Set-Cookie");
  // An empty value with Max-Age=0 tells the browser to drop the cookie at once. Browsers match
  // cookies by name, domain and path, so a removal with another path or domain would leave the
  // login cookie in place.
  EXPECT_THAT(cookie, HasSubstr("vAuth=;"));
  EXPECT_THAT(cookie, HasSubstr("Max-Age=0"));
  EXPECT_THAT(cookie, HasSubstr("Path=/"));
  // The port 8443 of the setting must not show up here; the semicolon in the pattern proves that
  // the domain ends after the host.
  EXPECT_THAT(cookie, HasSubstr("Domain=food.example.org;"));
  EXPECT_THAT(cookie, ::testing::Not(HasSubstr("Secure")));
  EXPECT_THAT(cookie, ::testing::Not(HasSubstr("HttpOnly")));
}

}  // namespace
