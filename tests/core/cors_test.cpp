/*
 * Checks the CORS settings builder and the middleware made from its result, in two tables. The
 * first hands raw origin lists to core::buildCORSSettings and looks at acceptance and the error
 * text. The second takes a setting through the same builder, installs core::CORS on a new engine
 * in front of a GET and a POST handler, serves one request into a recording writer and compares
 * status, headers and whether the handler ran. Settings, engine and handler flag are made anew for
 * each row, so rows don't depend on one another.
 */
#include "core/cors.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_writer.h"

namespace {

using testsupport::MakeRequest;
using testsupport::Serve;

constexpr std::string_view kBadOrigin =
    "bad origin: origins must contain '*' or include http://,https://";

TEST(CORSSettings, Validation) {
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"*", true},
      {"http://a.example,https://b.example", true},
      {"https://B.example ", true},       // trailing blank: still starts with the scheme
      {"https://*.example.org", true},    // entries with "*" pass
      {"http://a.example, ", false},      // blank after a comma
      {"http://a.example,", false},
      {"http://a.example, https://b.example", false},  // validated unchanged
      {"ftp://files.example", false},
      {"a.example", false},
      {"http:/a.example", false},
      {"HTTPS://a.example", false},  // the scheme is checked as written
  };
  for (const Case& tc : cases) {
    auto s = core::buildCORSSettings(tc.value);
    // A non-fatal check, so one wrong row doesn't hide the rows after it.
    EXPECT_EQ(s.has_value(), tc.ok) << "value: '" << tc.value << "'";
    if (!s) {
      EXPECT_EQ(s.error().message, kBadOrigin);
    }
  }
}

// The expected outcome of one request. A field of kCORSHeaders that is missing from the map must
// be missing from the answer too, so {} demands that none of them was sent.
struct Want {
  int status;
  std::map<std::string, std::vector<std::string>> headers;  // exact values of these fields
  bool handlerRan;
};

// These names are compared in each row. A header that a row expects but that isn't listed here
// would go unchecked. No row expects Access-Control-Allow-Credentials, so sending it fails the
// test.
const std::vector<std::string> kCORSHeaders = {
    "Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
    "Access-Control-Max-Age",      "Access-Control-Expose-Headers", "Vary",
    "Access-Control-Allow-Credentials"};

// Three separate Vary values in this order, not one value joined by commas; the comparison sees
// the difference.
const std::vector<std::string> kPreflightVary = {"Origin", "Access-Control-Request-Method",
                                                 "Access-Control-Request-Headers"};
constexpr std::string_view kExposed =
    "Content-Disposition,X-Receipt-Part,X-Receipt-Part-Count,X-Receipt-Donors";

TEST(CORS, Table) {
  struct Case {
    std::string name;
    std::string setting;
    std::string method;
    std::string path;
    std::string origin;  // "" sends none
    Want want;
  };
  // The api.test rows pass under both schemes with no CORS headers, though the setting doesn't
  // list that origin. With a list the answer echoes the request's origin, so Vary: Origin keeps a
  // cache from reusing it for another origin; under "*" the answer is the same for all, and Vary
  // must be absent. A preflight gets 204 even on a path with no route, and the handler doesn't
  // run.
  const std::vector<Case> cases = {
      {"no origin", "https://app.example", "GET", "/api/x", "", {200, {}, true}},
      {"same origin over http", "https://app.example", "GET", "/api/x", "http://api.test",
       {200, {}, true}},
      {"same origin over https", "https://app.example", "GET", "/api/x", "https://api.test",
       {200, {}, true}},
      {"allowed origin",
       "https://app.example",
       "GET",
       "/api/x",
       "https://app.example",
       {200,
        {{"Access-Control-Allow-Origin", {"https://app.example"}},
         {"Access-Control-Expose-Headers", {std::string(kExposed)}},
         {"Vary", {"Origin"}}},
        true}},
      {"entries are lower-cased and trimmed for matching",
       "http://x.example,https://App.Example  ",
       "POST",
       "/api/x",
       "https://app.example",
       {200,
        {{"Access-Control-Allow-Origin", {"https://app.example"}},
         {"Access-Control-Expose-Headers", {std::string(kExposed)}},
         {"Vary", {"Origin"}}},
        true}},
      {"foreign origin", "https://app.example", "GET", "/api/x", "https://evil.example",
       {403, {}, false}},
      {"scheme is part of the origin", "https://app.example", "GET",
       "/api/x", "http://app.example", {403, {}, false}},
      {"foreign preflight", "https://app.example", "OPTIONS", "/api/x", "https://evil.example",
       {403, {}, false}},
      {"preflight on an unregistered path",
       "https://app.example",
       "OPTIONS",
       "/api/nothing/here",
       "https://app.example",
       {204,
        {{"Access-Control-Allow-Origin", {"https://app.example"}},
         {"Access-Control-Allow-Methods", {"GET,OPTIONS,POST"}},
         {"Access-Control-Allow-Headers", {"Origin,Content-Length,Content-Type,Authorization"}},
         {"Access-Control-Max-Age", {"43200"}},
         {"Vary", kPreflightVary}},
        false}},
      {"every origin, normal request",
       "*",
       "GET",
       "/api/x",
       "https://anyone.example",
       {200,
        {{"Access-Control-Allow-Origin", {"*"}},
         {"Access-Control-Expose-Headers", {std::string(kExposed)}}},
        true}},
      {"every origin, preflight",
       "*",
       "OPTIONS",
       "/api/x",
       "https://anyone.example",
       {204,
        {{"Access-Control-Allow-Origin", {"*"}},
         {"Access-Control-Allow-Methods", {"GET,OPTIONS,POST"}},
         {"Access-Control-Allow-Headers", {"Origin,Content-Length,Content-Type,Authorization"}},
         {"Access-Control-Max-Age", {"43200"}}},
        false}},
      {"empty setting allows localhost",
       "",
       "GET",
       "/api/x",
       "http://localhost",
       {200,
        {{"Access-Control-Allow-Origin", {"http://localhost"}},
         {"Access-Control-Expose-Headers", {std::string(kExposed)}},
         {"Vary", {"Origin"}}},
        true}},
      {"blank setting allows localhost",
       "  ",
       "GET",
       "/api/x",
       "http://localhost",
       {200,
        {{"Access-Control-Allow-Origin", {"http://localhost"}},
         {"Access-Control-Expose-Headers", {std::string(kExposed)}},
         {"Vary", {"Origin"}}},
        true}},
      {"empty setting refuses localhost with a port", "", "GET", "/api/x", "http://localhost:3000",
       {403, {}, false}},
      {"empty setting refuses https localhost", "", "GET", "/api/x", "https://localhost",
       {403, {}, false}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto settings = core::buildCORSSettings(tc.setting);
    // Fatal because the value is dereferenced next; a setting refused here ends the whole table.
    ASSERT_TRUE(settings.has_value());
    auto shared = std::make_shared<const core::CORSSettings>(*settings);

    bool handlerRan = false;
    auto engine = http::Engine::New();
    engine->Use(core::CORS(shared));
    // The flag is captured by reference and lives in the loop body, so it outlasts the request and
    // starts out false for the next row.
    auto handler = [&handlerRan](http::Context& c) {
      handlerRan = true;
      c.String(200, "ok");
    };
    engine->GET("/api/x", handler);
    engine->POST("/api/x", handler);

    std::vector<std::pair<std::string, std::string>> headers;
    if (!tc.origin.empty()) headers.emplace_back("Origin", tc.origin);
    auto w = Serve(*engine, MakeRequest(tc.method, tc.path, headers));

    EXPECT_EQ(w->Status(), tc.want.status);
    EXPECT_EQ(handlerRan, tc.want.handlerRan);
    // Refusals and preflights must have no body at all; the handler's "ok" here would mean that
    // the chain had gone on.
    if (!tc.want.handlerRan) {
      EXPECT_EQ(w->Body(), "");
    }
    for (const std::string& name : kCORSHeaders) {
      std::vector<std::string> got;
      for (std::string_view v : w->SentHeaders().Values(name)) got.emplace_back(v);
      auto it = tc.want.headers.find(name);
      // Whole vectors are compared, so a repeated value or another order fails as well as a wrong
      // one. An absent field gives an empty vector on both sides.
      EXPECT_EQ(got, it == tc.want.headers.end() ? std::vector<std::string>{} : it->second)
          << name;
    }
  }
}

}  // namespace
