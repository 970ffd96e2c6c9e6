#pragma once
// Loopback fakes of the inference service (the 2A, 2B and embedding endpoints) and of the weather
// service, for the forecasting tests.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"

namespace mltest {

using testsupport::FakeRequest;
using testsupport::FakeResponse;
using J = nlohmann::ordered_json;

// The inference service as the client relies on it: JSON bodies only, the shared secret checked
// when one is set, and per endpoint either scripted answers (in turn, the last repeating) or an
// answer built from the request.
class FakeInference {
 public:
  using Builder = std::function<J(const J& request)>;
  explicit FakeInference(std::string secret = {})
      : secret_(std::move(secret)), server_([this](const FakeRequest& r) { return answer(r); }) {}

  void script(const std::string& path, std::vector<FakeResponse> answers) {
    std::lock_guard g(mu_);
    scripts_[path].assign(answers.begin(), answers.end());
  }
  void build(const std::string& path, Builder b) {
    std::lock_guard g(mu_);
    builders_[path] = std::move(b);
  }
  std::vector<FakeRequest> requests(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }
  std::string url() const { return server_.url(); }

  // 2A and 2B answers echoing the request: per item and day (or month) demand = item id.
  static J answer2A(const J& req) {
    J items = J::array();
    for (const auto& it : req.value("items", J::array())) {
      J days = J::array();
      for (const auto& d : req["days"]) {
        days.push_back(J{{"date", d["date"]},
                         {"unconstrained_demand", it["item_id"].get<double>()},
                         {"projected_supply", 2.5},
                         {"available_supply", 1},
                         {"hunger_gap", 0.5},
                         {"shortfall_alert", true}});
      }
      items.push_back(J{{"item_id", it["item_id"]}, {"days", days}});
    }
    return J{{"foodbank_id", req["foodbank_id"]}, {"model_version_2a", "fake-2a"}, {"items", items}};
  }
  static J answer2B(const J& req) {
    J items = J::array();
    for (const auto& it : req.value("items", J::array())) {
      J months = J::array();
      for (const auto& m : req["months"]) {
        months.push_back(J{{"month", m["month"]},
                           {"unconstrained_demand", it["item_id"].get<double>()},
                           {"projected_supply", 3},
                           {"hunger_gap", 1},
                           {"shortfall_alert", false}});
      }
      items.push_back(J{{"item_id", it["item_id"]}, {"months", months}});
    }
    return J{{"model_version_2b", "fake-2b"}, {"mode", "items"}, {"items", items}};
  }

 private:
  FakeResponse answer(const FakeRequest& r) {
    if (r.header("Content-Type").value_or("") != "application/json") return {415, R"({"error":"json only"})"};
    if (!secret_.empty() && r.header("x-internal-secret").value_or("") != secret_) {
      return {401, R"({"error":"bad secret"})"};
    }
    std::lock_guard g(mu_);
    const std::string path = r.path();
    if (auto s = scripts_.find(path); s != scripts_.end() && !s->second.empty()) {
      FakeResponse out = s->second.front();
      if (s->second.size() > 1) s->second.pop_front();
      return out;
    }
    if (auto b = builders_.find(path); b != builders_.end()) {
      return {200, b->second(J::parse(r.body)).dump(), "application/json"};
    }
    return {404, R"({"error":"no such endpoint"})", "application/json"};
  }

  std::string secret_;
  std::mutex mu_;
  std::map<std::string, std::deque<FakeResponse>> scripts_;
  std::map<std::string, Builder> builders_;
  testsupport::FakeHttpServer server_;
};

// The daily weather service: "days" dates from the first, with `highs` maximum temperatures (a
// short list leaves the rest to the client's zero fill).
inline testsupport::FakeHttpServer::Handler weatherAnswer(std::string firstDate, int days, int highs, int status = 200) {
  return [=](const FakeRequest& r) -> FakeResponse {
    if (r.path() != "/v1/forecast") return {404, "no"};
    if (status != 200) return {status, "weather down"};
    J time = J::array(), hi = J::array(), lo = J::array(), rain = J::array();
    int y = 0;
    unsigned m = 0, d = 0;
    std::sscanf(firstDate.c_str(), "%d-%u-%u", &y, &m, &d);
    const date::sys_days first = date::year(y) / m / d;
    for (int i = 0; i < days; ++i) {
      time.push_back(date::format("%Y-%m-%d", first + date::days(i)));
      if (i < highs) hi.push_back(10.5 + i);
      lo.push_back(-0.1);
      rain.push_back(i % 2 == 0 ? J(nullptr) : J(1.25));
    }
    return {200,
            J{{"latitude", 45.5},
              {"daily",
               {{"time", time}, {"temperature_2m_max", hi}, {"temperature_2m_min", lo}, {"precipitation_sum", rain}}}}
                .dump(),
            "application/json"};
  };
}

}  // namespace mltest
