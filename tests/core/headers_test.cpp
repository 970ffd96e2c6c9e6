/*
 * Sends single requests through a fresh engine and checks what a middleware does to them: which
 * headers it adds to the answer, which it strips before the handler runs, and whether the handler
 * can still read the body. Each test puts the middleware in front of a small handler on one route,
 * serves a request built by MakeRequest and reads the result from the recording writer that Serve
 * returns or from variables the handler filled. Where the local time zone matters, a ScopedTZ is
 * set before the middleware is created and lives until the answer has been checked.
 */
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/nocache.h"
#include "core/security_headers.h"
#include "core/upload_limit.h"
#include "support/recording_writer.h"
#include "support/scoped_tz.h"

namespace {

using testsupport::MakeRequest;
using testsupport::Serve;

TEST(SecurityHeaders, SetOnTheAnswerAndRequestContinues) {
  auto engine = http::Engine::New();
  // The middleware is attached to this route alone, so the second route shows that the headers
  // come from it and not from the engine.
  engine->GET("/api/login", core::addSecurityHeaders, [](http::Context& c) { c.String(200, "in"); });
  engine->GET("/healthCheck", [](http::Context& c) { c.String(200, "ok"); });

  auto api = Serve(*engine, MakeRequest("GET", "/api/login"));
  EXPECT_EQ(api->Body(), "in");
  EXPECT_EQ(api->SentHeaders().Value("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(api->SentHeaders().Value("X-Content-Type-Options"), "nosniff");

  auto health = Serve(*engine, MakeRequest("GET", "/healthCheck"));
  EXPECT_FALSE(health->SentHeaders().Has("X-Frame-Options"));
  EXPECT_FALSE(health->SentHeaders().Has("X-Content-Type-Options"));
}

using testsupport::ScopedTZ;

TEST(NoCache, ConditionalRequestHeadersRemovedAndAnswerNotCacheable) {
  ScopedTZ tz("UTC");
  auto engine = http::Engine::New();
  std::vector<std::string> seen;
  engine->GET("/api/me", core::NoCache(), [&seen](http::Context& c) {
    // Names are compared in the order the container yields them. "Host" is expected although the
    // list passed below does not contain it.
    for (const auto& [name, value] : c.Req().headers.All()) seen.push_back(name);
    c.String(200, "me");
  });
  auto w = Serve(*engine, MakeRequest("GET", "/api/me",
                                      {{"If-None-Match", "\"abc\""},
                                       {"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                       {"If-Match", "*"},
                                       {"If-Range", "\"abc\""},
                                       {"If-Unmodified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                       {"ETag", "\"abc\""},
                                       {"Accept", "application/json"}}));

  EXPECT_EQ(seen, (std::vector<std::string>{"Accept", "Host"}));
  EXPECT_EQ(w->Status(), 200);
  const http::Headers& h = w->SentHeaders();
  EXPECT_EQ(h.Value("Cache-Control"),
            "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
  EXPECT_EQ(h.Value("Pragma"), "no-cache");
  EXPECT_EQ(h.Value("X-Accel-Expires"), "0");
  EXPECT_EQ(h.Value("Expires"), "Thu, 01 Jan 1970 00:00:00 UTC");
}

TEST(NoCache, ExpiresInTheLocalZone) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // All three are the same instant, second 0 of Unix time: New York at UTC-5 writes it as 19:00 of
  // the day before, Berlin at UTC+1 as 01:00.
  const Case cases[] = {
      {"UTC", "Thu, 01 Jan 1970 00:00:00 UTC"},
      {"America/New_York", "Wed, 31 Dec 1969 19:00:00 EST"},
      {"Europe/Berlin", "Thu, 01 Jan 1970 01:00:00 CET"},
  };
  for (const Case& tc : cases) {
    ScopedTZ tz(tc.tz);
    auto engine = http::Engine::New();
    engine->GET("/x", core::NoCache(), [](http::Context& c) { c.Status(200); });
    EXPECT_EQ(Serve(*engine, MakeRequest("GET", "/x"))->SentHeaders().Value("Expires"), tc.want)
        << tc.tz;
  }
}

TEST(UploadLimit, ExactBoundary) {
  struct Case {
    size_t size;
    bool readable;
  };
  // The limit is 50 * 1024 * 1024 = 52,428,800 bytes and is inclusive: a body of exactly that size
  // is read, one byte more is refused.
  const Case cases[] = {{0, true}, {52'428'800, true}, {52'428'801, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.size);
    auto engine = http::Engine::New();
    // Stays empty unless the body was read, so the case of size 0 (a read of 0 bytes) differs from
    // a refused read.
    std::optional<size_t> readBytes;
    bool failed = false;
    engine->POST("/api/1/import/items/upload", core::limitUploadSize, [&](http::Context& c) {
      auto body = c.Body();
      if (body) {
        readBytes = body->size();
      } else {
        failed = true;
      }
      c.Status(body ? 200 : 400);
    });
    http::Request req = MakeRequest("POST", "/api/1/import/items/upload");
    req.body.assign(tc.size, 'x');
    Serve(*engine, std::move(req));
    EXPECT_EQ(failed, !tc.readable);
    EXPECT_EQ(readBytes, tc.readable ? std::optional<size_t>(tc.size) : std::nullopt);
  }
}

}  // namespace
