// The bearer guard of the internal service API's groups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/internal_secret.h"
#include "http/http.h"
#include "support/recording_writer.h"

namespace {

struct Answer {
  int status;
  std::string body;
};

// Sends one GET through an engine of its own whose group is protected by the guard alone. An empty
// authorization adds no header at all, so the "" case below tests a missing header and not an
// empty one.
Answer call(http::HandlerFunc guard, const std::string& authorization) {
  auto engine = http::Engine::New();
  engine->Group("/internal/x", {guard}).GET("/ping", [](http::Context& c) { c.String(200, "pong"); });
  http::Request req;
  req.method = "GET";
  req.target = req.path = req.rawPath = "/internal/x/ping";
  req.remoteAddr = "127.0.0.1";
  if (!authorization.empty()) req.headers.Add("Authorization", authorization);
  auto w = std::make_shared<testsupport::RecordingWriter>();
  engine->ServeHTTP(std::move(req), w);
  return {w->Status(), w->Body()};
}

TEST(InternalSecretGuard, AcceptsOnlyTheBearerSecret) {
  ::setenv("FB_TEST_GUARD_SECRET", "  s3cret-value ", 1);
  // The variable's value has spaces around it, yet the bare secret is accepted: the guard trims
  // what it reads.
  auto guard = core::RequireInternalSecret({.envName = "FB_TEST_GUARD_SECRET", .notConfiguredLog = "not configured"});
  struct Case {
    const char* authorization;
    int status;
  } cases[] = {
      {"Bearer s3cret-value", 200},
      {"bearer s3cret-value", 200},
      {"BEARER   s3cret-value  ", 200},
      {"", 401},
      {"Bearer", 401},
      {"Bearer wrong", 401},
      {"Bearer s3cret-valu", 401},
      {"Basic s3cret-value", 401},
      {"s3cret-value", 401},
  };
  // The scheme matches in any letter case and spaces around the token are ignored, but the token
  // itself must match in full: a secret one character short is refused.
  for (const auto& tc : cases) {
    auto a = call(guard, tc.authorization);
    EXPECT_EQ(a.status, tc.status) << "'" << tc.authorization << "'";
    if (tc.status == 401) {
      // An empty body shows that the handler, which would write "pong", did not run.
      EXPECT_EQ(a.body, "");
    }
  }
}

TEST(InternalSecretGuard, UnsetOrPlaceholderSecretRefusesEverything) {
  ::unsetenv("FB_TEST_GUARD_SECRET2");
  auto guard = core::RequireInternalSecret({.envName = "FB_TEST_GUARD_SECRET2", .notConfiguredLog = "off"});
  // With no secret set, an empty token must not count as equal to it.
  EXPECT_EQ(call(guard, "Bearer ").status, 401);
  EXPECT_EQ(call(guard, "Bearer anything").status, 401);

  ::setenv("FB_TEST_GUARD_SECRET2", "CHANGEME-in-production", 1);
  // The same value gives opposite answers: with placeholderIsUnset it is treated as no secret and
  // refused, without it below it is an ordinary secret and accepted.
  auto slides = core::RequireInternalSecret(
      {.envName = "FB_TEST_GUARD_SECRET2", .notConfiguredLog = "off", .placeholderIsUnset = true});
  EXPECT_EQ(call(slides, "Bearer CHANGEME-in-production").status, 401);
  auto other = core::RequireInternalSecret({.envName = "FB_TEST_GUARD_SECRET2", .notConfiguredLog = "off"});
  EXPECT_EQ(call(other, "Bearer CHANGEME-in-production").status, 200);
}

TEST(InternalSecretGuard, SecretIsReadOnEveryRequest) {
  ::setenv("FB_TEST_GUARD_SECRET3", "first", 1);
  auto guard = core::RequireInternalSecret({.envName = "FB_TEST_GUARD_SECRET3", .notConfiguredLog = "off"});
  EXPECT_EQ(call(guard, "Bearer first").status, 200);
  ::setenv("FB_TEST_GUARD_SECRET3", "second", 1);
  // The guard was built once, while "first" was set. If it kept that value, this request would
  // still pass.
  EXPECT_EQ(call(guard, "Bearer first").status, 401);
  EXPECT_EQ(call(guard, "Bearer second").status, 200);
}

}  // namespace
