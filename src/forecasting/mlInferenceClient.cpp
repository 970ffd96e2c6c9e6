// The one client of the inference service: retries with back-off, the shared breaker, and the
// classification of answers that callers test (unavailable, rejected).
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/outbound_http.h"
#include "forecasting/forecasting.h"
#include "observability/tracing/span.h"

namespace forecasting {

namespace {

constexpr std::string_view kTracer = "foodbank-server";
constexpr std::string_view kRejectedPrefix = "ml inference rejected request: status ";

// Drops whitespace at both ends and keeps what lies between, so a string of blanks becomes empty.
// The cast to unsigned char is needed because std::isspace is undefined for negative char values,
// which bytes above 127 can be.
std::string trimSpaceCopy(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// "%w: %w" of the unavailable error and its cause: the cause's text, the rejection's status.
base::Error unavailableWith(const base::Error& cause) {
  int status = 0;
  // A transport failure has no HTTP answer behind it, so the code stays 0. findForecastClientError
  // uses that to tell it from a retryable status that ran out of attempts.
  if (auto fce = findForecastClientError(cause)) status = fce->StatusCode;
  return base::Error(fmt::format("{}: {}", kForecastUnavailableText, cause.message), std::string(kForecastUnavailableKind),
                     status);
}

// Guards the gClient pointer while it is created or reset. It is not held while a caller uses the
// client.
std::mutex gClientMu;
std::unique_ptr<mlInferenceClient> gClient;

}  // namespace

base::Error ErrForecastUnavailable() {
  return base::Error(std::string(kForecastUnavailableText), std::string(kForecastUnavailableKind));
}

bool IsForecastUnavailable(const base::Error& e) { return e.Is(kForecastUnavailableKind); }

base::Error ForecastClientError::AsError() const {
  return base::Error(fmt::format("{}{}: {}", kRejectedPrefix, StatusCode, Message), std::string(kForecastClientKind),
                     StatusCode);
}

// Rebuilds the rejection from an error's code and text. It accepts a plain rejection and also an
// unavailable error with a non-zero code. For a 503 whose text was "overloaded", the message ends
// in "status 503: overloaded", so the result holds 503 and "overloaded". If the marker is not in
// the text, Message stays empty but the status is still returned.
std::optional<ForecastClientError> findForecastClientError(const base::Error& err) {
  if (!err.Is(kForecastClientKind) && !(err.Is(kForecastUnavailableKind) && err.code != 0)) return std::nullopt;
  ForecastClientError out{.StatusCode = err.code, .Message = {}};
  // The message follows the status in the rejection's own text, wherever wrapping put it.
  const std::string marker = fmt::format("{}{}: ", kRejectedPrefix, err.code);
  if (auto at = err.message.find(marker); at != std::string::npos) out.Message = err.message.substr(at + marker.size());
  return out;
}

// ---- circuitBreaker ----

bool circuitBreaker::allow() {
  // While closed, every call passes. With an open period of 30 s that began at T, a call at T+10
  // is refused and a call at T+31 passes as the probe. That probe moves the stamp to T+31, so a
  // call at T+32 is refused unless the probe has succeeded by then.
  std::lock_guard g(mu_);
  if (!open_) return true;
  const auto now = base::Now();
  if (now - openedAt_ < openDuration_) return false;
  openedAt_ = now;  // one probe per open period; callers meanwhile see a fresh stamp
  return true;
}

void circuitBreaker::recordSuccess() {
  std::lock_guard g(mu_);
  failures_ = 0;
  open_ = false;
}

void circuitBreaker::recordFailure() {
  std::lock_guard g(mu_);
  // The count is not cleared when the breaker opens. With a threshold of 3, the third failure
  // opens it, and a failed probe makes the count 4, which opens it again at once with a new stamp.
  // Only recordSuccess brings it back to 0.
  ++failures_;
  if (failures_ >= failureThreshold_) {
    open_ = true;
    openedAt_ = base::Now();
  }
}

bool circuitBreaker::isOpen() {
  std::lock_guard g(mu_);
  return open_;
}

int circuitBreaker::failures() {
  std::lock_guard g(mu_);
  return failures_;
}

// ---- client ----

mlInferenceClient::mlInferenceClient(mlInferenceClientOptions opts) : opts_(std::move(opts)) {}

// Builds the client on first use and hands out the same one afterwards, so the environment is read
// once and later changes to it have no effect. Sharing one client also shares its breaker between
// callers. The reference is valid until resetMLInferenceClientForTest destroys the object.
mlInferenceClient& getMLInferenceClient() {
  std::lock_guard g(gClientMu);
  if (!gClient) {
    mlInferenceClientOptions o;
    const char* url = std::getenv("ML_INFERENCE_URL");
    // Blanks go first and slashes second, so "host// " ends as "host". The paths passed to post
    // start with a slash, and doOnce simply joins the two strings.
    std::string base = trimSpaceCopy(url ? url : "");
    while (!base.empty() && base.back() == '/') base.pop_back();
    o.baseURL = base.empty() ? std::string(kDefaultMLInferenceURL) : base;
    const char* secret = std::getenv("ML_INTERNAL_SHARED_SECRET");
    o.secret = trimSpaceCopy(secret ? secret : "");
    gClient = std::make_unique<mlInferenceClient>(std::move(o));
  }
  return *gClient;
}

void resetMLInferenceClientForTest() {
  std::lock_guard g(gClientMu);
  gClient.reset();
}

// Prefers a non-empty string under "error" in a JSON object. Anything else, including text that is
// not JSON, an empty "error" or one that is not a string, falls through to the trimmed body, so
// the details of a refusal are kept.
std::string parseMLErrorMessage(std::string_view body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (j.is_object()) {
      auto it = j.find("error");
      if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return trimSpaceCopy(body);
}

base::Result<mlInferenceClient::attempt> mlInferenceClient::doOnce(const Ctx& ctx, std::string_view path,
                                                                   const std::string& payload) {
  // Makes a single try. Any HTTP answer, even a 500, counts as a result here, and an error means
  // that no answer came back; post decides what each status means. The timeout applies to this
  // request, while the deadline is the caller's and spans all tries.
  core::OutboundRequest req;
  req.method = "POST";
  req.url = opts_.baseURL + std::string(path);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!opts_.secret.empty()) req.headers.emplace_back("x-internal-secret", opts_.secret);
  req.body = payload;
  req.timeout = opts_.requestTimeout;
  req.maxBodyBytes = maxMLResponseBytes;
  req.deadline = ctx.deadline;
  auto res = core::DoOutboundRequest(req);
  if (!res) return std::unexpected(res.error());
  return attempt{.status = res->status, .body = std::move(res->body)};
}

base::Status mlInferenceClient::post(const Ctx& parent, std::string_view path,
                                     const std::function<base::Result<std::string>()>& encode,
                                     const std::function<base::Status(const std::string& body)>& decode) {
  auto started = tracing::Start(parent.log, kTracer, "mlInference.post",
                                {.attributes = {{"ml.inference.path", std::string(path)}}});
  Ctx ctx{started.ctx, parent.deadline};
  auto& span = started.span;
  // Each failing exit of post goes through here, so the span carries the error before it is
  // returned. The error is moved last because the span calls still read it.
  auto fail = [&](base::Error e) -> base::Status {
    span.RecordError(e);
    span.SetStatus(tracing::StatusCode::Error, e.message);
    return std::unexpected(std::move(e));
  };

  if (!breaker_.allow()) {
    auto e = ErrForecastUnavailable();
    // Only the text grows; the error's kind stays as it was, so callers still recognise it as
    // unavailable.
    e.message += ": circuit open";
    return fail(std::move(e));
  }
  // Encoded once, after the breaker has let the call pass, and the same payload is sent on every
  // try.
  auto payload = encode();
  if (!payload) return fail(payload.error().Wrap("marshaling ml inference request: "));

  base::Error last("no attempt made");
  // There is one first try plus up to mlInferenceMaxRetries more, so a limit of 2 means three
  // requests at most.
  for (int attemptNo = 0; attemptNo <= mlInferenceMaxRetries; ++attemptNo) {
    if (attemptNo > 0) {
      // The wait doubles each time: with a base of 200 ms, the pauses before tries 1, 2 and 3 are
      // 200, 400 and 800 ms. There is no pause before try 0.
      const auto wait = opts_.retryBaseDelay * (1 << (attemptNo - 1));
      // If the deadline cuts the pause short, the call ends as unavailable without another
      // request.
      if (auto st = ctx.deadline.Sleep(wait); !st) return fail(unavailableWith(st.error()));
    }
    auto got = doOnce(ctx, path, *payload);
    if (!got) {
      logging::Warn(ctx.log, "ml inference request failed", "path", path, "attempt", attemptNo, "error", got.error());
      last = got.error();
      continue;
    }
    const long status = got->status;
    if (status >= 200 && status <= 299) {
      // Recorded before decoding, because an answer with a 2xx status shows the service is up even
      // if its body cannot be decoded. A decoding failure is returned at once and not retried.
      breaker_.recordSuccess();
      span.SetAttribute("ml.inference.status", static_cast<int64_t>(status));
      span.SetAttribute("ml.inference.attempts", static_cast<int64_t>(attemptNo + 1));
      if (auto st = decode(got->body); !st) return fail(st.error().Wrap("decoding ml inference response: "));
      return {};
    }
    // Catches everything outside 2xx below 500 except 429, so a 404 ends the call on the first
    // try. 429 and statuses from 500 up go on to the retry path.
    if (status < 500 && status != 429) {
      breaker_.recordSuccess();  // the service is reachable; it refused this request
      span.SetAttribute("ml.inference.status", static_cast<int64_t>(status));
      return fail(ForecastClientError{static_cast<int>(status), parseMLErrorMessage(got->body)}.AsError());
    }
    logging::Warn(ctx.log, "ml inference returned retryable status", "path", path, "status", status, "attempt",
                  attemptNo);
    // Kept as a rejection so that its status survives into the unavailable error returned after
    // the last try.
    last = ForecastClientError{static_cast<int>(status), parseMLErrorMessage(got->body)}.AsError();
  }
  // Reached only when every try has failed. It counts one failure per post call, not per request,
  // so the breaker's threshold is measured in calls.
  breaker_.recordFailure();
  return fail(unavailableWith(last));
}

}  // namespace forecasting
