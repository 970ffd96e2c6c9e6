// Routing, chains and answers of the engine, driven through ServeHTTP with an in-memory writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/http.h"
#include "support/recording_writer.h"

namespace {

using testsupport::ServeAnswer;

// Answers with the matched pattern and the parameters, so a table can check both.
void echoRoute(http::Context& c) {
  std::string out = c.FullPath() + "|";
  for (const auto& [k, v] : c.Params()) out += k + "=" + v + ";";
  c.String(200, out);
}

std::shared_ptr<http::Engine> routedEngine() {
  auto e = http::Engine::New();
  e->GET("/", echoRoute);
  e->GET("/healthCheck", echoRoute);
  e->GET("/users/:id", echoRoute);
  e->GET("/users/new", echoRoute);
  e->GET("/users/:id/carts", echoRoute);
  e->POST("/users/:id", echoRoute);
  e->GET("/static/*filepath", echoRoute);
  e->GET("/files/new/x", echoRoute);
  e->GET("/files/:name/y", echoRoute);
  e->GET("/api/:fbID/items/:itemID", echoRoute);
  e->PUT("/things/", echoRoute);
  return e;
}

TEST(Router, MatchesStaticParamAndWildcardRoutes) {
  auto e = routedEngine();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "/|"},
      {"GET", "/healthCheck", 200, "/healthCheck|"},
      {"GET", "/users/42", 200, "/users/:id|id=42;"},
      {"GET", "/users/new", 200, "/users/new|"},
      {"GET", "/users/42/carts", 200, "/users/:id/carts|id=42;"},
      {"GET", "/users/a%20b", 200, "/users/:id|id=a b;"},
      {"POST", "/users/7", 200, "/users/:id|id=7;"},
      {"GET", "/static/css/site.css", 200, "/static/*filepath|filepath=/css/site.css;"},
      {"GET", "/static/", 200, "/static/*filepath|filepath=/;"},
      {"GET", "/files/new/x", 200, "/files/new/x|"},
      {"GET", "/files/new/y", 200, "/files/:name/y|name=new;"},  // backtracks from "new"
      {"GET", "/api/3/items/9", 200, "/api/:fbID/items/:itemID|fbID=3;itemID=9;"},
      {"GET", "/HealthCheck", 404, "404 page not found"},
      {"GET", "/nothing", 404, "404 page not found"},
      {"GET", "/users", 404, "404 page not found"},
      {"GET", "//healthCheck", 404, "404 page not found"},
      {"DELETE", "/users/42", 404, "404 page not found"},  // other methods only: never 405
      {"POST", "/healthCheck", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto a = ServeAnswer(*e, tc.method, tc.target);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, tc.body);
    EXPECT_EQ(a.closes, 1);
    if (tc.status == 404) {
      EXPECT_EQ(a.headers.Value("Content-Type"), "text/plain");
    }
  }
}

TEST(Router, RedirectsTrailingSlashBeforeMiddleware) {
  auto e = routedEngine();
  int middlewareRuns = 0;
  e->Use([&](http::Context&) { ++middlewareRuns; });
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/healthCheck/", 301, "/healthCheck"},
      {"GET", "/healthCheck/?a=1&b", 301, "/healthCheck?a=1&b"},
      {"GET", "/static", 301, "/static/"},
      {"GET", "/users/42/", 301, "/users/42"},
      {"POST", "/users/42/", 307, "/users/42"},
      {"PUT", "/things", 307, "/things/"},
      {"PUT", "/things?x=%20", 307, "/things/?x=%20"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto a = ServeAnswer(*e, tc.method, tc.target);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.headers.Value("Location"), tc.location);
    EXPECT_EQ(a.body, "");
  }
  EXPECT_EQ(middlewareRuns, 0);
}

TEST(Router, UnmatchedRunsEveryEngineMiddlewareThen404) {
  auto e = http::Engine::New();
  std::vector<std::string> seen;
  e->Use([&](http::Context&) { seen.push_back("before"); });
  e->GET("/x", [&](http::Context& c) { c.String(200, "x"); });
  e->Use([&](http::Context& c) {
    seen.push_back("after");
    if (c.GetHeader("X-Block") == "1") c.AbortWithStatusJSON(403, {{"error", "blocked"}});
  });

  auto a = ServeAnswer(*e, "GET", "/missing");
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found");

  // A route takes the engine middleware present when it was registered.
  seen.clear();
  EXPECT_EQ(ServeAnswer(*e, "GET", "/x").body, "x");
  EXPECT_EQ(seen, (std::vector<std::string>{"before"}));

  auto req = testsupport::MakeBareRequest("GET", "/missing");
  req.headers.Add("X-Block", "1");
  auto blocked = ServeAnswer(*e, std::move(req));
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.body, R"({"error":"blocked"})");
}

TEST(Chain, NextAbortAndGroupMiddlewareOrder) {
  auto e = http::Engine::New();
  std::vector<std::string> seen;
  e->Use([&](http::Context& c) {
    seen.push_back("a1");
    c.Next();
    seen.push_back("a2");
  });
  e->Use([&](http::Context&) { seen.push_back("b"); });  // no Next: the chain still goes on
  auto api = e->Group("/api");
  api.Use([&](http::Context& c) {
    seen.push_back("g");
    if (c.Query("deny")) c.AbortWithStatus(401);
  });
  api.GET("/items", [&](http::Context& c) {
    seen.push_back("h");
    c.String(200, "ok");
  });
  auto admin = api.Group("/admin/", {[&](http::Context& c) {
                           seen.push_back("admin");
                           c.Abort();
                         }});
  admin.GET("stats", [&](http::Context&) { seen.push_back("never"); });
  api.Use([&](http::Context&) { seen.push_back("late"); });  // only for later routes

  auto a = ServeAnswer(*e, "GET", "/api/items");
  EXPECT_EQ(a.body, "ok");
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b", "g", "h", "a2"}));

  seen.clear();
  a = ServeAnswer(*e, "GET", "/api/items?deny");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b", "g", "a2"}));

  seen.clear();
  a = ServeAnswer(*e, "GET", "/api/admin/stats");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b", "g", "admin", "a2"}));

  auto routes = e->Routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[0].path, "/api/items");
  EXPECT_EQ(routes[0].handlers, 4u);
  EXPECT_EQ(routes[1].path, "/api/admin/stats");
  EXPECT_EQ(routes[1].handlers, 5u);
}

TEST(RouterDeathTest, ConflictingRegistrationsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ok = [](http::Context&) {};
  struct Case {
    std::string first, second, message;
  } cases[] = {
      {"/users/:id", "/users/:name", "conflicts with existing wildcard ':id'"},
      {"/files/*path", "/files/:name", "conflicts with existing wildcard '\\*path'"},
      {"/files/:name", "/files/*path", "conflicts with existing wildcard ':name'"},
      {"/a/b", "/a/b", "already registered"},
      {"/a", "/b/*rest/more", "only allowed at the end"},
      {"/a", "/b/x:y", "must start a path segment"},
      {"/a", "/b/:", "must be named"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.second);
    EXPECT_DEATH(
        {
          auto e = http::Engine::New();
          e->GET(tc.first, ok);
          e->GET(tc.second, ok);
        },
        tc.message);
  }
}

TEST(Answers, ContentTypesStatusAndHeaders) {
  auto e = http::Engine::New();
  e->GET("/json", [](http::Context& c) { c.JSON(201, {{"a", 1}}); });
  e->GET("/string", [](http::Context& c) { c.String(202, "hi"); });
  e->GET("/default", [](http::Context& c) {
    c.Header("X-Gone", "1");
    c.Header("X-Kept", "yes");
    c.Header("X-Gone", "");
    c.Writer().Write("plain");
  });
  e->GET("/cookie", [](http::Context& c) {
    c.SetCookie({.name = "sid", .value = "a b;c", .path = "/", .maxAge = 0, .httpOnly = true,
                 .sameSite = "Lax"});
    c.String(200, c.Cookie("in").value_or("none"));
  });

  auto j = ServeAnswer(*e, "GET", "/json");
  EXPECT_EQ(j.status, 201);
  EXPECT_EQ(j.body, R"({"a":1})");
  EXPECT_EQ(j.headers.Value("Content-Type"), "application/json; charset=utf-8");

  auto s = ServeAnswer(*e, "GET", "/string");
  EXPECT_EQ(s.status, 202);
  EXPECT_EQ(s.headers.Value("Content-Type"), "text/plain; charset=utf-8");

  auto d = ServeAnswer(*e, "GET", "/default");
  EXPECT_EQ(d.status, 200);
  EXPECT_FALSE(d.headers.Has("X-Gone"));
  EXPECT_EQ(d.headers.Value("x-kept"), "yes");

  auto req = testsupport::MakeBareRequest("GET", "/cookie");
  req.headers.Add("Cookie", "other=1; in=\"v1\"");
  auto ck = ServeAnswer(*e, std::move(req));
  EXPECT_EQ(ck.body, "v1");
  EXPECT_EQ(ck.headers.Value("Set-Cookie"), "sid=\"a bc\"; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST(Answers, ExceptionsBecome500) {
  auto bare = http::Engine::New();
  bare->GET("/boom", [](http::Context&) -> void { throw std::runtime_error("boom"); });
  bare->GET("/late", [](http::Context& c) {
    c.String(202, "partial");
    throw std::runtime_error("late");
  });
  auto a = ServeAnswer(*bare, "GET", "/boom");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.closes, 1);
  auto late = ServeAnswer(*bare, "GET", "/late");
  EXPECT_EQ(late.status, 202);  // already answered: left as it was
  EXPECT_EQ(late.body, "partial");

  auto def = http::Engine::Default();
  bool after = false;
  def->GET("/boom", [](http::Context&) -> void { throw std::logic_error("bad"); },
           [&](http::Context&) { after = true; });
  EXPECT_EQ(ServeAnswer(*def, "GET", "/boom").status, 500);
  EXPECT_FALSE(after);
}

TEST(Answers, RendersHTMLTemplatesEscaped) {
  auto dir = std::filesystem::temp_directory_path() / ("fb_http_tpl_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "page.html") << "<p>{{name}}</p>{{#items}}<i>{{.}}</i>{{/items}}{{n}}";
  std::ofstream(dir / "other.txt") << "{{#broken}}";

  auto e = http::Engine::New();
  auto none = e->LoadHTMLGlob((dir / "*.none").string());
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().message.find("pattern matches no files"), std::string::npos);

  ASSERT_TRUE(e->LoadHTMLGlob((dir / "*.html").string()).has_value());
  e->GET("/", [](http::Context& c) {
    c.HTML(200, "page.html", {{"name", "<b>&"}, {"items", {"x", "y"}}, {"n", 3}});
  });
  e->GET("/missing", [](http::Context& c) { c.HTML(200, "nope.html", {}); });
  auto a = ServeAnswer(*e, "GET", "/");
  EXPECT_EQ(a.body, "<p>&lt;b&gt;&amp;</p><i>x</i><i>y</i>3");
  EXPECT_EQ(a.headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(ServeAnswer(*e, "GET", "/missing").status, 500);
  std::filesystem::remove_all(dir);
}

TEST(ClientIP, TrustedProxyRule) {
  struct Case {
    std::string name;
    std::vector<std::string> proxies;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {"no proxies trusted", {}, "10.0.0.1", {{"X-Forwarded-For", "1.2.3.4"}}, "10.0.0.1"},
      {"untrusted peer", {"10.0.0.0/8"}, "192.0.2.1", {{"X-Forwarded-For", "1.2.3.4"}}, "192.0.2.1"},
      {"single hop", {"10.0.0.0/8"}, "10.0.0.1", {{"X-Forwarded-For", "1.2.3.4"}}, "1.2.3.4"},
      {"chain read from the right",
       {"10.0.0.0/8", "172.16.0.5"},
       "10.0.0.1",
       {{"X-Forwarded-For", "6.6.6.6, 1.2.3.4, 172.16.0.5, 10.1.1.1"}},
       "1.2.3.4"},
      {"several header lines", {"10.0.0.0/8"}, "10.0.0.1",
       {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "5.5.5.5, 10.2.2.2"}}, "5.5.5.5"},
      {"all trusted: leftmost", {"10.0.0.0/8"}, "10.0.0.1", {{"X-Forwarded-For", "10.9.9.9, 10.8.8.8"}},
       "10.9.9.9"},
      {"X-Real-IP without XFF", {"10.0.0.1"}, "10.0.0.1", {{"X-Real-IP", "2001:db8::7"}}, "2001:db8::7"},
      {"invalid X-Real-IP", {"10.0.0.1"}, "10.0.0.1", {{"X-Real-IP", "nope"}}, "10.0.0.1"},
      {"malformed XFF falls back", {"10.0.0.1"}, "10.0.0.1",
       {{"X-Forwarded-For", "junk"}, {"X-Real-IP", "8.8.8.8"}}, "8.8.8.8"},
      {"IPv6 network", {"fd00::/8"}, "fd12::1", {{"X-Forwarded-For", "2001:db8::1"}}, "2001:db8::1"},
      {"v4 network and mapped peer", {"127.0.0.0/8"}, "::ffff:127.0.0.1",
       {{"X-Forwarded-For", "9.9.9.9"}}, "9.9.9.9"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto e = http::Engine::New();
    ASSERT_TRUE(e->SetTrustedProxies(tc.proxies).has_value());
    http::Request r;
    r.remoteAddr = tc.remote;
    for (const auto& [k, v] : tc.headers) r.headers.Add(k, v);
    EXPECT_EQ(e->ClientIPFor(r), tc.want);
  }
  auto e = http::Engine::New();
  for (std::string bad : {"not-an-ip", "10.0.0.0/33", "10.0.0.0/", "::1/129", "1.2.3"}) {
    auto st = e->SetTrustedProxies({"127.0.0.1", bad});
    EXPECT_FALSE(st.has_value()) << bad;
  }
}

TEST(Request, QueryPresenceAndDecoding) {
  auto e = http::Engine::New();
  http::Request r = testsupport::MakeBareRequest("GET", "/?flag&empty=&q=a+b%26c&q=2&sp%20ace=1&bad=%zz");
  http::Context c(*e, r, std::make_shared<testsupport::RecordingWriter>());
  EXPECT_EQ(c.Query("flag"), std::optional<std::string>(""));
  EXPECT_EQ(c.Query("empty"), std::optional<std::string>(""));
  EXPECT_EQ(c.Query("q"), std::optional<std::string>("a b&c"));
  EXPECT_EQ(c.QueryArray("q"), (std::vector<std::string>{"a b&c", "2"}));
  EXPECT_EQ(c.Query("sp ace"), std::optional<std::string>("1"));
  EXPECT_EQ(c.Query("bad"), std::optional<std::string>("%zz"));
  EXPECT_EQ(c.Query("missing"), std::nullopt);
  EXPECT_EQ(http::ParseQuery("a=1&&b"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(http::PercentDecode("a+b%2F%4", false), "a+b/%4");
}

TEST(Request, BodyLimitAndJSONBinding) {
  auto e = http::Engine::New();
  struct Case {
    std::string body;
    size_t limit;
    bool ok;
  } cases[] = {{"abcde", 5, true}, {"abcdef", 5, false}, {"", 0, true}};
  for (const auto& tc : cases) {
    http::Context c(*e, testsupport::MakeBareRequest("POST", "/", tc.body),
                    std::make_shared<testsupport::RecordingWriter>());
    c.LimitBody(tc.limit);
    EXPECT_EQ(c.Body().has_value(), tc.ok) << tc.body;
    EXPECT_EQ(c.BindJSON<nlohmann::ordered_json>().has_value(), false);  // none is JSON
    if (!tc.ok) {
      EXPECT_EQ(c.Body().error().message, "http: request body too large");
      EXPECT_EQ(c.BindJSON<nlohmann::ordered_json>().error().message, "http: request body too large");
    }
  }
  http::Context good(*e, testsupport::MakeBareRequest("POST", "/", R"({"n": 4})"),
                     std::make_shared<testsupport::RecordingWriter>());
  good.LimitBody(8);
  auto parsed = good.BindJSON<std::map<std::string, int>>();
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->at("n"), 4);
  auto wrongType = good.BindJSON<std::vector<int>>();
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_EQ(wrongType.error().kind, "json");
}

TEST(Request, MultipartAndUrlEncodedForms) {
  auto e = http::Engine::New();
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
      "Hello\r\nworld\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"doc\"; filename=\"C:\\\\dir\\\\a \\\"b\\\".csv\"\r\n"
      "Content-Type: text/csv\r\n\r\n"
      "x,y\r\n--XyZnot-a-boundary\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
      "\r\n"
      "--XyZ--\r\n";
  auto req = testsupport::MakeBareRequest("POST", "/", body);
  req.headers.Add("Content-Type", "multipart/form-data; boundary=\"XyZ\"");
  http::Context c(*e, req, std::make_shared<testsupport::RecordingWriter>());
  auto form = c.MultipartFormData();
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_EQ((*form)->values.at("title"), (std::vector<std::string>{"Hello\r\nworld", ""}));
  auto file = c.FormFile("doc");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)->fileName, "a \"b\".csv");
  EXPECT_EQ((*file)->headers.Value("Content-Type"), "text/csv");
  EXPECT_TRUE((*file)->InMemory());
  EXPECT_EQ((*file)->Data().value_or("?"), "x,y\r\n--XyZnot-a-boundary");
  EXPECT_FALSE(c.FormFile("title").has_value());

  // Limit, truncation and the wrong content type are errors.
  http::Context limited(*e, req, std::make_shared<testsupport::RecordingWriter>());
  limited.LimitBody(body.size() - 1);
  EXPECT_FALSE(limited.MultipartFormData().has_value());
  auto cut = req;
  cut.body = body.substr(0, body.size() - 12);
  http::Context truncated(*e, cut, std::make_shared<testsupport::RecordingWriter>());
  EXPECT_FALSE(truncated.MultipartFormData().has_value());
  auto json = testsupport::MakeBareRequest("POST", "/", "{}");
  json.headers.Add("Content-Type", "application/json");
  http::Context notForm(*e, json, std::make_shared<testsupport::RecordingWriter>());
  EXPECT_EQ(notForm.MultipartFormData().error().message,
            "request Content-Type isn't multipart/form-data");

  auto urlenc = testsupport::MakeBareRequest("POST", "/", "a=1+2&b=%C3%A9&a=3");
  urlenc.headers.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  http::Context uc(*e, urlenc, std::make_shared<testsupport::RecordingWriter>());
  auto uform = uc.MultipartFormData();
  ASSERT_TRUE(uform.has_value());
  EXPECT_EQ((*uform)->values.at("a"), (std::vector<std::string>{"1 2", "3"}));
  EXPECT_EQ((*uform)->values.at("b"), (std::vector<std::string>{"é"}));
}

TEST(Helpers, StatusTextAndDates) {
  EXPECT_EQ(http::StatusText(404), "Not Found");
  EXPECT_EQ(http::StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(http::StatusText(299), "");
  EXPECT_EQ(http::HTTPDate(std::chrono::system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::HTTPDate(std::chrono::system_clock::from_time_t(1709210096)),
            "Thu, 29 Feb 2024 12:34:56 GMT");
}

}  // namespace
