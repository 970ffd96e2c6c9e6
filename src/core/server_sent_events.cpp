#include "core/server_sent_events.h"

#include <any>
#include <string>

#include "core/request_params.h"
#include "observability/logging/logging.h"

namespace core {
namespace {

constexpr std::string_view kServerStreamKey = "ServerStream";


}  // namespace

namespace sse_detail {
void logMarshalError(const std::exception& e) {
  FB_PLAIN("Error marshaling pptx start data. Sending anyway. Error {}", e.what());
}
}  // namespace sse_detail

std::string formatServerSentEvent(std::string_view name, std::string_view data) {
  std::string out = "event:";
  out.append(name);
  out += "\ndata:";
  // Any line break of the text starts a further data line; a bare CR would otherwise end the field.
  for (size_t i = 0; i < data.size(); ++i) {
    char ch = data[i];
    if (ch == '\r' || ch == '\n') {
      if (ch == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      out += "\ndata:";
    } else {
      out.push_back(ch);
    }
  }
  out += "\n\n";
  return out;
}

FoodbankClientStream::FoodbankClientStream(int64_t volID, int64_t fbID, StreamPermissionCheck check)
    : VolID(volID), FBID(fbID), holdsPermission(std::move(check)) {}

FoodbankClientStream::Put FoodbankClientStream::TryPut(FBNotification n) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Put::Closed;
    if (Messages.size() >= kStreamQueueCapacity) return Put::Full;
    Messages.push_back(std::move(n));
  }
  cv_.notify_all();
  return Put::Queued;
}

void FoodbankClientStream::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

StreamServer::StreamServer(const base::SteadyClock& clock) : clock_(clock) {
  task_ = std::thread([this] { listen(); });
}

StreamServer::~StreamServer() {
  // Only tests end a hub: end its streams first, since their writers report back here.
  for (;;) {
    {
      std::shared_lock lk(mu_);
      for (auto& [fb, streams] : Clients) {
        for (const auto& s : streams) s->close();
      }
    }
    std::unique_lock lk(eventsMu_);
    if (liveStreams_ == 0 && events_.empty()) break;
    eventsCv_.wait_for(lk, std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lk(eventsMu_);
    stopping_ = true;
  }
  eventsCv_.notify_all();
  task_.join();
}

void StreamServer::putEvent(clientStreamEvent e) {
  {
    std::unique_lock lk(eventsMu_);
    eventsCv_.wait(lk, [this] { return events_.size() < kStreamEventQueueCapacity; });
    events_.push_back(std::move(e));
  }
  eventsCv_.notify_all();
}

void StreamServer::ClientConnected(std::shared_ptr<FoodbankClientStream> stream) {
  putEvent(clientStreamEvent{std::move(stream), true});
}

void StreamServer::ClientDisconnected(std::shared_ptr<FoodbankClientStream> stream) {
  putEvent(clientStreamEvent{std::move(stream), false});
}

void StreamServer::listen() {
  for (;;) {
    clientStreamEvent e;
    {
      std::unique_lock lk(eventsMu_);
      eventsCv_.wait(lk, [this] { return !events_.empty() || stopping_; });
      if (events_.empty()) return;
      e = std::move(events_.front());
      events_.pop_front();
    }
    eventsCv_.notify_all();
    const auto& s = e.stream;
    if (e.connected) {
      // The first thing the browser receives.
      s->TryPut(FBNotification{.EventName = "Welcome", .Message = "Sucessfully Connected"});
      {
        std::unique_lock lk(mu_);
        Clients[s->FBID].insert(s);
      }
      FB_PLAIN("Vol {}, FB {} connected to server sent notifications!", s->VolID, s->FBID);
    } else {
      FB_PLAIN("Vol {}, FB {} disconnected from notifications!", s->VolID, s->FBID);
      std::unique_lock lk(mu_);
      auto it = Clients.find(s->FBID);
      if (it != Clients.end() && it->second.erase(s) > 0) {
        s->StreamActive = false;
        s->close();
        if (it->second.empty()) Clients.erase(it);
      }
    }
  }
}

int StreamServer::SendMessage(int64_t fbID, int requiredPermission, const FBNotification& notification,
                              bool isPubSub) {
  if (!isPubSub) {
    if (auto st = broadcastNotificationViaRedis(notification, static_cast<int>(fbID), requiredPermission); !st) {
      FB_PLAIN("Notification System: Error broadcasting notification message via redis. Error {}",
               st.error().message);
    }
  }
  int sent = 0;
  std::shared_lock lk(mu_);
  auto it = Clients.find(fbID);
  if (it == Clients.end()) return 0;
  for (const auto& s : it->second) {
    if (!s->StreamActive) continue;
    if (requiredPermission >= 0) {
      if (!s->holdsPermission) continue;
      auto holds = s->holdsPermission(requiredPermission);
      if (!holds) {
        FB_PLAIN("Notification System: Error checking volunteer permission for ServerSentEvent. Error {}",
                 holds.error().message);
        continue;
      }
      if (!*holds) continue;
    }
    if (s->TryPut(notification) == FoodbankClientStream::Put::Queued) {
      ++sent;
    } else {
      FB_PLAIN("Notification System: Stream {}, FB {} is full. Dropping message", s->VolID, s->FBID);
    }
  }
  return sent;
}

http::HandlerFunc StreamServer::SubscribeToNotificationStreamFunc(StreamVolunteerLookup lookup) {
  return [this, lookup = std::move(lookup)](http::Context& c) {
    const int64_t fbID = core::RequestFoodbankID(c);
    std::optional<StreamVolunteer> vol;
    if (fbID != 0 && lookup) vol = lookup(c, fbID);
    if (fbID == 0 || !vol) {
      FB_PLAIN("Attempted subscription without volunteer ID or FB ID");
      c.AbortWithStatus(400);
      return;
    }
    auto stream = std::make_shared<FoodbankClientStream>(vol->VolID, fbID, std::move(vol->holdsPermission));
    ClientConnected(stream);
    c.Set(std::string(kServerStreamKey), stream);
    c.Next();
    // A stream handed to its writer reports its own end; anything else ends here.
    if (!c.Detached()) ClientDisconnected(stream);
  };
}

void AddStreamHeaders(http::Context& c) {
  http::Headers& h = c.Writer().Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  c.Next();
}

void StreamServer::HandleNotifications_HTTP(http::Context& c) {
  const std::any* v = c.Get(kServerStreamKey);
  if (v == nullptr) return;
  const auto* stream = std::any_cast<std::shared_ptr<FoodbankClientStream>>(v);
  if (stream == nullptr || *stream == nullptr) return;
  std::shared_ptr<FoodbankClientStream> s = *stream;
  std::shared_ptr<http::ResponseWriter> w = c.Detach();
  w->OnClientGone([weak = std::weak_ptr<FoodbankClientStream>(s)] {
    if (auto st = weak.lock()) {
      {
        std::lock_guard lk(st->mu_);
        st->clientGone_ = true;
      }
      st->cv_.notify_all();
    }
  });
  {
    std::lock_guard lk(eventsMu_);
    ++liveStreams_;
  }
  // Its own thread: a browser that reads slowly holds back nobody else.
  std::thread([this, s, w] {
    streamLoop(s, w);
    // Told under the lock: the hub's end, which waits for the count to reach 0, may destroy the
    // condition as soon as it sees it there.
    std::lock_guard lk(eventsMu_);
    --liveStreams_;
    eventsCv_.notify_all();
  }).detach();
}

void StreamServer::streamLoop(std::shared_ptr<FoodbankClientStream> s, std::shared_ptr<http::ResponseWriter> w) {
  auto nextBeat = clock_.Now() + kStreamHeartbeatPeriod;
  bool gone = false;
  for (;;) {
    std::optional<FBNotification> note;
    bool end = false;
    {
      std::unique_lock lk(s->mu_);
      for (;;) {
        if (s->clientGone_ || w->ClientGone()) {
          gone = true;
          end = true;
          break;
        }
        if (!s->Messages.empty()) {
          note = std::move(s->Messages.front());
          s->Messages.pop_front();
          break;
        }
        if (s->closed_) {
          end = true;
          break;
        }
        auto now = clock_.Now();
        if (now >= nextBeat) {
          // Ticks missed while a write was slow are not made up.
          while (nextBeat <= now) nextBeat += kStreamHeartbeatPeriod;
          break;
        }
        clock_.WaitUntil(s->cv_, lk, nextBeat);
      }
    }
    if (end) break;
    if (note) {
      if (note->EventName.empty() && note->Message.empty()) break;
      FB_PLAIN("Sending Notification of type: {}", note->EventName);
      w->Write(formatServerSentEvent(note->EventName, note->Message));
    } else {
      w->Write(formatServerSentEvent("HeartBeat", "ping"));
    }
    w->Flush();
  }
  FB_PLAIN("Client disconnected from event stream. Bad disconnect: {}", gone);
  ClientDisconnected(s);
  w->Close();
}

void StreamServer::ProcessRelayedNotification(std::string_view payload, int64_t ownServerID) {
  auto ctx = logging::Context::Background();
  logging::Info(ctx, "Processing notification from redis");
  RedisNotificationWrapper w;
  try {
    nlohmann::ordered_json::parse(payload).get_to(w);
  } catch (const std::exception& e) {
    logging::Error(ctx, "Error processing pubsub notification", "error", e.what());
    logging::Info(ctx, "Done processing notification from redis");
    return;
  }
  if (w.SendingServer == ownServerID) {
    logging::Debug(ctx, "Skipping notification from self", "server_id", w.SendingServer);
    logging::Info(ctx, "Done processing notification from redis");
    return;
  }
  logging::Info(ctx, "Received notification from redis", "target_fb", w.TargetFB);
  int sent = SendMessage(w.TargetFB, w.Permission, w.Message, /*isPubSub=*/true);
  logging::Info(ctx, "Processed notification from redis", "target_fb", w.TargetFB, "messages_sent", sent);
}

std::unique_ptr<StreamServer> NewStreamServer(const base::SteadyClock& clock) {
  return std::make_unique<StreamServer>(clock);
}

StreamServer& ServerSentEventsServer() {
  // Never destroyed: stream writers and the scheduler use it until the process ends.
  static StreamServer* hub = NewStreamServer().release();
  return *hub;
}

}  // namespace core
