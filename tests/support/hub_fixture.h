#pragma once
// A hub on a manual clock with a stream route, and streams opened through it the way a browser does.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/steady_clock.h"
#include "core/request_state.h"
#include "core/server_sent_events.h"
#include "http/http.h"
#include "support/recording_writer.h"
#include "support/stream_writer.h"

namespace testsupport {

class HubFixture {
 public:
  HubFixture() : hub_(core::NewStreamServer(clock_)), engine_(http::Engine::New()) {
    // The tenant steps of the real chain leave the food bank id and the volunteer's permissions.
    engine_->GET(
        "/api/:fbID/notificationStream",
        [](http::Context& c) {
          core::SetRequestFoodbankID(c, std::stoll(c.Param("fbID")));
          c.Next();
        },
        core::AddStreamHeaders,
        hub_->SubscribeToNotificationStreamFunc([this](http::Context& c, int64_t) -> std::optional<core::StreamVolunteer> {
          auto vol = c.Query("vol");
          if (!vol) return std::nullopt;
          auto held = c.QueryArray("perm");
          std::set<int> perms;
          for (const auto& p : held) perms.insert(std::stoi(p));
          const bool broken = c.Query("broken").has_value();
          return core::StreamVolunteer{
              .VolID = std::stoll(*vol),
              .holdsPermission = [perms, broken](int p) -> base::Result<bool> {
                if (broken) return base::Fail("permission cache unavailable");
                return perms.count(p) > 0;
              }};
        }),
        [this](http::Context& c) { hub_->HandleNotifications_HTTP(c); });
  }
  ~HubFixture() {
    // Streams end before their hub.
    for (auto& w : writers_) w->Leave();
    hub_.reset();
  }

  // Opens a stream and waits for its welcome.
  std::shared_ptr<StreamWriter> Open(int64_t fb, int64_t vol, const std::string& query = "") {
    auto w = std::make_shared<StreamWriter>();
    writers_.push_back(w);
    engine_->ServeHTTP(MakeRequest("GET", fmt::format("/api/{}/notificationStream?vol={}{}", fb, vol, query)), w);
    w->WaitFor(kWelcome);
    return w;
  }

  static inline const std::string kWelcome = "event:Welcome\ndata:Sucessfully Connected\n\n";

  base::ManualSteadyClock clock_;
  std::unique_ptr<core::StreamServer> hub_;
  std::shared_ptr<http::Engine> engine_;
  std::vector<std::shared_ptr<StreamWriter>> writers_;
};

}  // namespace testsupport
