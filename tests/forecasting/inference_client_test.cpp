// The inference client against a loopback fake: what it sends, how it classifies answers, its
// retries and back-off, the breaker on a set clock, the body cap and the caller's deadline.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

#include <fmt/format.h>

#include "base/clock.h"
#include "forecasting/forecasting.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"

namespace {

using namespace forecasting;
using testsupport::FakeHttpServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

// The fake inference service: scripted answers in turn (the last one repeats), every body kept.
class ScriptedService {
 public:
  // The handler and script() share the queue, so both take mu_; a test may replace the answers
  // while the server is running.
  ScriptedService()
      : server_([this](const FakeRequest&) {
          std::lock_guard g(mu_);
          // With nothing scripted the answer is 200 and an empty object, which the client takes as
          // a valid forecast. The settings test relies on that.
          if (script_.empty()) return FakeResponse{200, "{}", "application/json"};
          FakeResponse r = script_.front();
          // The last answer stays queued: {429, 500, 200} shrinks to {200}, which then serves
          // later requests until script() is called again.
          if (script_.size() > 1) script_.pop_front();
          return r;
        }) {}
  void script(std::vector<FakeResponse> answers) {
    std::lock_guard g(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  std::string url() const { return server_.url(); }

 private:
  std::mutex mu_;
  std::deque<FakeResponse> script_;
  // Declared last, so that the mutex and queue its handler uses are built before it can take a
  // request and destroyed after it.
  FakeHttpServer server_;
};

// Built from the same values each time, so a fresh copy serialises to the very body the server
// recorded.
Forecast2BRequest smallRequest() {
  return NewForecast2BItemLevelRequest(5, -1, 2, {{"2026-12", 12, 3, 1, 1}}, {});
}

class InferenceClient : public testutil::LogCaptureTest {
 protected:
  // The offset outlives the test object; left in place, it would start the next test up to 61
  // seconds ahead.
  void TearDown() override {
    base::SetOffsetForTest(std::chrono::nanoseconds(0));
    LogCaptureTest::TearDown();
  }
  // The 1 ms default keeps the retrying tests quick. Tests that are about the wait itself pass
  // their own delay.
  mlInferenceClient client(std::string secret = {}, std::chrono::milliseconds backoff = std::chrono::milliseconds(1)) {
    return mlInferenceClient({.baseURL = svc.url(),
                              .secret = std::move(secret),
                              .requestTimeout = std::chrono::milliseconds(2000),
                              .retryBaseDelay = backoff});
  }
  int warnings(std::string_view message) {
    int n = 0;
    for (const auto& l : Lines()) n += l.message == message ? 1 : 0;
    return n;
  }
  ScriptedService svc;
};

TEST_F(InferenceClient, BaseAddressSecretAndHeadersFromTheSettings) {
  ::setenv("ML_INFERENCE_URL", ("  " + svc.url() + "///  ").c_str(), 1);
  ::setenv("ML_INTERNAL_SHARED_SECRET", "   ", 1);
  // The reset comes after the environment is set, since the next get builds the shared client from
  // it. The reference c is not used past the following reset.
  resetMLInferenceClientForTest();
  auto& c = getMLInferenceClient();
  // Blanks at both ends and the trailing slashes are gone, so joining the path gives a single
  // slash.
  EXPECT_EQ(c.baseURL(), svc.url());
  ASSERT_TRUE(c.Forecast2B(Ctx{}, smallRequest()));
  ::setenv("ML_INTERNAL_SHARED_SECRET", " s3cret ", 1);
  resetMLInferenceClientForTest();
  ASSERT_TRUE(getMLInferenceClient().Forecast2B(Ctx{}, smallRequest()));
  ::unsetenv("ML_INFERENCE_URL");
  ::unsetenv("ML_INTERNAL_SHARED_SECRET");
  resetMLInferenceClientForTest();
  EXPECT_EQ(getMLInferenceClient().baseURL(), kDefaultMLInferenceURL);
  // Leaves no client built from this test's settings for whoever asks for the shared one next.
  resetMLInferenceClientForTest();

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2U);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/forecast/2b");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // A secret of blanks counts as no secret: the header is left out, not sent empty.
  EXPECT_FALSE(reqs[0].header("x-internal-secret"));
  EXPECT_EQ(reqs[1].header("x-internal-secret"), "s3cret");
  EXPECT_EQ(reqs[0].body, *smallRequest().toJSON());
  for (const auto& l : Lines()) {
    EXPECT_EQ(l.message.find("s3cret"), std::string::npos);
    for (const auto& k : l.Keys()) EXPECT_EQ(l.Text(k).value_or("").find("s3cret"), std::string::npos) << l.message;
  }
}

TEST_F(InferenceClient, FinalRejectionsAreNotRetriedAndCloseTheBreaker) {
  // The message is the JSON error field when it has text, otherwise the trimmed body. An empty
  // error field therefore yields the whole body, and an empty body yields an empty message.
  struct Case {
    FakeResponse answer;
    int status;
    std::string message;
  } cases[] = {
      {{400, R"({"error":"bad months"})", "application/json"}, 400, "bad months"},
      {{422, "  not valid \n", "text/plain"}, 422, "not valid"},
      {{404, R"({"error":""})", "application/json"}, 404, R"({"error":""})"},
      {{401, "", "text/plain"}, 401, ""},
  };
  auto c = client();
  for (const auto& k : cases) {
    // One failure goes in first, so that the zero checked below shows the rejection cleared the
    // count.
    c.breaker().recordFailure();
    const size_t before = svc.requests().size();
    svc.script({k.answer});
    auto r = c.Forecast2B(Ctx{}, smallRequest());
    ASSERT_FALSE(r);
    EXPECT_EQ(svc.requests().size(), before + 1) << k.status;
    EXPECT_FALSE(IsForecastUnavailable(r.error()));
    auto fce = findForecastClientError(r.error());
    ASSERT_TRUE(fce);
    EXPECT_EQ(fce->StatusCode, k.status);
    EXPECT_EQ(fce->Message, k.message);
    EXPECT_EQ(r.error().message, fmt::format("ml inference rejected request: status {}: {}", k.status, k.message));
    EXPECT_EQ(c.breaker().failures(), 0);
  }
}

TEST_F(InferenceClient, RetryableStatusesUseAllAttemptsWithBackOff) {
  auto c = client({}, std::chrono::milliseconds(200));
  svc.script({{503, "busy", "text/plain"}});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = c.Forecast2B(Ctx{}, smallRequest());
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  // Three attempts have two waits between them. 200 ms and a doubled 400 ms make 600; two equal
  // waits of 200 would reach only 400.
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_EQ(svc.requests().size(), 3U);
  EXPECT_TRUE(IsForecastUnavailable(r.error()));
  // The unavailable error still carries the last status, so a caller can find both.
  EXPECT_EQ(findForecastClientError(r.error())->StatusCode, 503);
  EXPECT_EQ(r.error().message, "forecast temporarily unavailable: ml inference rejected request: status 503: busy");
  // The breaker counts calls, not attempts: three 503 answers add one failure.
  EXPECT_EQ(c.breaker().failures(), 1);
  std::vector<int64_t> attempts;
  for (const auto& l : Lines()) {
    if (l.message == "ml inference returned retryable status") attempts.push_back(*l.Int("attempt"));
  }
  EXPECT_EQ(attempts, (std::vector<int64_t>{0, 1, 2}));

  // A 429 is retried like a 500; success on a later attempt counts as one success.
  svc.script({{429, "", "text/plain"}, {500, "", "text/plain"}, {200, R"({"model_version_2b":"m7"})", "application/json"}});
  auto ok = c.Forecast2B(Ctx{}, smallRequest());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->modelVersion2B, "m7");
  // The earlier call had left one failure; the success clears it.
  EXPECT_EQ(c.breaker().failures(), 0);
}

TEST_F(InferenceClient, TransportFailuresAreRetriedThenReportedUnavailable) {
  // Nothing is expected to listen on this port, so connecting fails and no HTTP status ever
  // arrives.
  mlInferenceClient c({.baseURL = "http://127.0.0.1:1",
                       .secret = {},
                       .requestTimeout = std::chrono::milliseconds(500),
                       .retryBaseDelay = std::chrono::milliseconds(1)});
  auto r = c.Forecast2A(Ctx{}, Forecast2ARequest{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsForecastUnavailable(r.error()));
  // Without an answer there is no status error to find, unlike after a 503.
  EXPECT_FALSE(findForecastClientError(r.error()));
  EXPECT_EQ(warnings("ml inference request failed"), 3);
}

TEST_F(InferenceClient, BreakerOpensAfterFiveFailedCallsAndLetsOneProbeThrough) {
  auto c = client();
  svc.script({{503, "", "text/plain"}});
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(c.Forecast2B(Ctx{}, smallRequest()));
  EXPECT_TRUE(c.breaker().isOpen());
  const size_t sent = svc.requests().size();
  auto refused = c.Forecast2B(Ctx{}, smallRequest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "forecast temporarily unavailable: circuit open");
  EXPECT_TRUE(IsForecastUnavailable(refused.error()));
  // The open breaker refuses before anything is sent.
  EXPECT_EQ(svc.requests().size(), sent);

  base::SetOffsetForTest(std::chrono::seconds(30));
  ASSERT_FALSE(c.Forecast2B(Ctx{}, smallRequest()));  // the probe, failing again
  // The probe is a full call with its own retries, hence three more requests.
  EXPECT_EQ(svc.requests().size(), sent + 3);
  // Offsets are measured from the real clock and do not add up: 59 is 29 seconds after the failed
  // probe, 61 is 31 seconds after it, on either side of the 30-second wait.
  base::SetOffsetForTest(std::chrono::seconds(59));  // the wait restarted at the failed probe
  EXPECT_EQ(c.Forecast2B(Ctx{}, smallRequest()).error().message, "forecast temporarily unavailable: circuit open");
  base::SetOffsetForTest(std::chrono::seconds(61));
  svc.script({{200, "{}", "application/json"}});
  EXPECT_TRUE(c.Forecast2B(Ctx{}, smallRequest()));
  EXPECT_FALSE(c.breaker().isOpen());
  EXPECT_EQ(c.breaker().failures(), 0);
}

TEST_F(InferenceClient, LongAnswerIsCutAndFailsToDecode) {
  auto c = client();
  c.breaker().recordFailure();
  // The value alone fills the cap, so the cut falls inside the string and drops the closing quote
  // and brace, leaving invalid JSON.
  std::string big = R"({"model_version_2b":")" + std::string(maxMLResponseBytes, 'x') + R"("})";
  svc.script({{200, big, "application/json"}});
  auto r = c.Forecast2B(Ctx{}, smallRequest());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("decoding ml inference response: ")) << r.error().message;
  // An undecodable answer is not an outage, so it must not be reported as one.
  EXPECT_FALSE(IsForecastUnavailable(r.error()));
  EXPECT_EQ(c.breaker().failures(), 0);  // the service answered
}

// A back-off wait of an hour ends at the call's deadline: a wait that ran its length would outlast
// the test's own time limit.
TEST_F(InferenceClient, DeadlineEndsTheBackOffWait) {
  auto c = client({}, std::chrono::hours(1));
  svc.script({{503, "", "text/plain"}});
  const auto deadline = base::Deadline::After(std::chrono::milliseconds(350));
  auto r = c.Forecast2B(Ctx{{}, deadline}, smallRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "forecast temporarily unavailable: context deadline exceeded");
  EXPECT_TRUE(IsForecastUnavailable(r.error()));
  // Zero also passes, as on a slow machine the deadline may be over before the first send.
  EXPECT_LE(svc.requests().size(), 1U);  // none after the wait
  EXPECT_GE(std::chrono::steady_clock::now(), deadline.At());
  // Running out of the caller's own time is not charged to the service, even though it had
  // answered 503.
  EXPECT_EQ(c.breaker().failures(), 0);

  // A cancelled caller sends nothing more either.
  const size_t sent = svc.requests().size();
  base::Deadline cancelled;
  cancelled.Cancel();
  auto none = c.Forecast2B(Ctx{{}, cancelled}, smallRequest());
  ASSERT_FALSE(none);
  EXPECT_EQ(svc.requests().size(), sent);
  EXPECT_EQ(c.breaker().failures(), 0);
}

}  // namespace
