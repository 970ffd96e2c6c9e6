// The daily weather forecast at a food bank's coordinates, cached per process for the server's
// day. Any failure yields no weather, never an error for the forecast.
#include <cstdlib>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/local_time.h"
#include "core/outbound_http.h"
#include "forecasting/forecasting.h"
#include "observability/tracing/span.h"

namespace forecasting {

namespace {

// Guards creation and reset of gWeather. The client's own cache has a separate lock.
std::mutex gWeatherMu;
std::unique_ptr<mlWeatherClient> gWeather;

// The server's current local date; UTC when the machine's zone cannot be read.
std::string serverLocalDate() {
  const auto now = date::floor<std::chrono::seconds>(base::Now());
  try {
    const auto* zone = base::LocalZone();
    const auto local = zone->to_local(now);
    // The cut to a day happens in local time. At 01:30 UTC on 2 May, a server five hours behind
    // UTC gets 1 May.
    return date::format("%Y-%m-%d", date::floor<date::days>(local));
  } catch (const std::exception&) {
    return ymdUTC(now);
  }
}

// Reads the environment on each call. Slashes and blanks are stripped from the end in any mix, so
// "host/ /" becomes "host" and the path added by fetch starts with exactly one slash.
std::string weatherBaseURL() {
  const char* v = std::getenv("ML_WEATHER_BASE_URL");
  std::string s = v ? v : "";
  while (!s.empty() && (s.back() == '/' || std::isspace(static_cast<unsigned char>(s.back())))) s.pop_back();
  return s.empty() ? std::string(kDefaultWeatherBaseURL) : s;
}

// Gives 0 when the series is absent, is not an array, is shorter than the list of dates, or holds
// null at i. With three dates and two maxima, the third day gets 0. A value that is not a number
// throws, which parseOpenMeteoForecast turns into an error for the whole answer.
float floatAt(const nlohmann::json& daily, const char* key, size_t i) {
  auto it = daily.find(key);
  if (it == daily.end() || !it->is_array() || i >= it->size()) return 0;
  const auto& v = (*it)[i];
  if (v.is_null()) return 0;
  return v.get<float>();
}

}  // namespace

mlWeatherClient& getMLWeatherClient() {
  std::lock_guard g(gWeatherMu);
  if (!gWeather) gWeather = std::make_unique<mlWeatherClient>();
  return *gWeather;
}

void resetMLWeatherClientForTest() {
  std::lock_guard g(gWeatherMu);
  gWeather.reset();
}

base::Result<std::vector<mlWeatherDay>> parseOpenMeteoForecast(std::string_view body) {
  try {
    auto j = nlohmann::json::parse(body);
    std::vector<mlWeatherDay> out;
    // Looking up a key in a JSON value that is not an object finds nothing, so without this check
    // such an answer would pass as an empty forecast, and getForecast would cache it for the day.
    // The exception goes to the handler below.
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "answer is not an object", nullptr);
    auto dit = j.find("daily");
    // An object without daily data is a valid answer with no days, not an error.
    if (dit == j.end() || dit->is_null()) return out;
    const auto& daily = *dit;
    auto tit = daily.find("time");
    if (tit == daily.end() || tit->is_null()) return out;
    // The list of dates sets the number of days. The other series are parallel to it and read at
    // the same index.
    for (size_t i = 0; i < tit->size(); ++i) {
      mlWeatherDay d;
      d.Date = (*tit)[i].get<std::string>();
      d.TempHigh = floatAt(daily, "temperature_2m_max", i);
      d.TempLow = floatAt(daily, "temperature_2m_min", i);
      d.PrecipitationMM = floatAt(daily, "precipitation_sum", i);
      out.push_back(std::move(d));
    }
    return out;
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("decoding open-meteo response: {}", e.what()), "json");
  }
}

base::Result<std::vector<mlWeatherDay>> mlWeatherClient::fetch(const Ctx& ctx, double lat, double lng) {
  core::OutboundRequest req;
  req.url = fmt::format(
      "{}/v1/forecast?latitude={:.5f}&longitude={:.5f}&daily=temperature_2m_max,temperature_2m_min,precipitation_sum"
      "&timezone=auto&forecast_days={}",
      weatherBaseURL(), lat, lng, mlWeatherForecastDays);
  req.timeout = mlWeatherHTTPTimeout;
  req.maxBodyBytes = maxWeatherResponseBytes;
  req.deadline = ctx.deadline;
  auto res = core::DoOutboundRequest(req);
  if (!res) return base::Fail(res.error().Wrap("open-meteo request failed: "));
  if (res->status < 200 || res->status > 299) {
    // The status is kept as the error's code and the body goes into its text, so the log line in
    // weatherForDates shows both.
    return base::Fail(fmt::format("open-meteo returned status {}: {}", res->status, res->body), "http.status",
                      static_cast<int>(res->status));
  }
  return parseOpenMeteoForecast(res->body);
}

base::Result<std::vector<mlWeatherDay>> mlWeatherClient::getForecast(const Ctx& parent, double lat, double lng) {
  auto started = tracing::Start(parent.log, "foodbank-server", "mlWeather.getForecast");
  Ctx ctx{started.ctx, parent.deadline};
  // Read once, before the request. If the fetch runs past midnight, the entry is stored under the
  // day it began and is fetched anew on the next call.
  const std::string today = serverLocalDate();
  // Four decimals decide which places share an entry: 40.71281 and 40.71284 both give 40.7128.
  const std::string key = fmt::format("{:.4f}:{:.4f}", lat, lng);
  {
    // The lock covers the lookup only, so a slow fetch does not hold up other places. Two calls
    // that miss together may both fetch, and the later one overwrites the entry.
    std::lock_guard g(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.day == today) return it->second.days;
  }
  auto days = fetch(ctx, lat, lng);
  // Failures are not cached, so the next call tries again.
  if (!days) return days;
  std::lock_guard g(mu_);
  // There is one entry per place, and a new day's forecast replaces the old one.
  cache_[key] = weatherCacheEntry{today, *days};
  return days;
}

std::map<std::string, mlWeatherDay> weatherForDates(const Ctx& ctx, double lat, double lng) {
  std::map<std::string, mlWeatherDay> out;
  // The pair 0, 0 stands for a food bank with no coordinates; a single zero is accepted. An empty
  // map tells the caller there is no weather, and a date beyond the forecast is simply absent from
  // it.
  if (lat == 0 && lng == 0) {
    logging::Warn(ctx.log, "ml weather: foodbank has no coordinates, zero-filling weather", "lat", lat, "lng", lng);
    return out;
  }
  auto days = getMLWeatherClient().getForecast(ctx, lat, lng);
  if (!days) {
    logging::Warn(ctx.log, "ml weather: forecast fetch failed, zero-filling weather", "error", days.error());
    return out;
  }
  for (auto& d : *days) out[d.Date] = d;
  return out;
}

}  // namespace forecasting
