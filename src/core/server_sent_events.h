#pragma once
// The server-sent events hub: each instance's open event streams of staff pages, delivery of
// events by food bank and permission, and the relay of events to the other instances.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/steady_clock.h"
#include "core/relay.h"
#include "http/http.h"

namespace core {

inline constexpr size_t kStreamQueueCapacity = 32;
inline constexpr size_t kStreamEventQueueCapacity = 32;
inline constexpr auto kStreamHeartbeatPeriod = std::chrono::seconds(5);

// Whether the stream's volunteer holds the permission at the stream's food bank.
using StreamPermissionCheck = std::function<base::Result<bool>(int permissionID)>;

// One open stream. Its queue has one reader, the stream's writer.
class FoodbankClientStream {
 public:
  FoodbankClientStream(int64_t volID, int64_t fbID, StreamPermissionCheck holdsPermission);

  const int64_t VolID;
  const int64_t FBID;
  std::atomic<bool> StreamActive{true};
  const StreamPermissionCheck holdsPermission;

  enum class Put { Queued, Full, Closed };
  // Never waits: a full queue refuses.
  Put TryPut(FBNotification n);

 private:
  friend class StreamServer;
  void close();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FBNotification> Messages;
  bool closed_ = false;
  bool clientGone_ = false;
};

// The signed-in volunteer of a stream request and how to test its permissions.
struct StreamVolunteer {
  int64_t VolID = 0;
  StreamPermissionCheck holdsPermission;
};
// Gives the request's volunteer, or nullopt when nobody is signed in. fbID is the request's food bank.
using StreamVolunteerLookup = std::function<std::optional<StreamVolunteer>(http::Context&, int64_t fbID)>;

class StreamServer {
 public:
  // An empty hub whose task applies connections and disconnections in their order.
  explicit StreamServer(const base::SteadyClock& clock = base::RealSteadyClock());
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Queue a connection or disconnection for the hub's task; wait while 32 are pending.
  void ClientConnected(std::shared_ptr<FoodbankClientStream> stream);
  void ClientDisconnected(std::shared_ptr<FoodbankClientStream> stream);

  // Delivers to this instance's streams of the food bank (a negative permission: every stream;
  // otherwise only volunteers holding it) and, unless the message came from the relay, publishes
  // it for the other instances. The number of streams it was queued for.
  int SendMessage(int64_t fbID, int requiredPermission, const FBNotification& notification, bool isPubSub);

  // The subscription step of the stream route: makes the stream of the request's food bank
  // ("foodbankID") and volunteer, registers it and puts it under "ServerStream".
  http::HandlerFunc SubscribeToNotificationStreamFunc(StreamVolunteerLookup lookup);
  // The stream handler: hands the answer to a writer of the stream's own that sends its events and a
  // heartbeat until the client goes; the request's worker is free at once.
  void HandleNotifications_HTTP(http::Context& c);

  // One message of "foodbank-pub:notification-relay": delivered here unless this instance sent it.
  void ProcessRelayedNotification(std::string_view payload, int64_t ownServerID);

 private:
  struct clientStreamEvent {
    std::shared_ptr<FoodbankClientStream> stream;
    bool connected = false;  // false: a disconnection
  };
  void listen();
  void putEvent(clientStreamEvent e);
  void streamLoop(std::shared_ptr<FoodbankClientStream> stream, std::shared_ptr<http::ResponseWriter> w);

  const base::SteadyClock& clock_;
  std::shared_mutex mu_;  // guards Clients and the closing of stream queues
  std::map<int64_t, std::set<std::shared_ptr<FoodbankClientStream>>> Clients;

  std::mutex eventsMu_;
  std::condition_variable eventsCv_;
  std::deque<clientStreamEvent> events_;
  bool stopping_ = false;
  int liveStreams_ = 0;  // writers still running (guarded by eventsMu_)
  std::thread task_;
};

// A new empty hub with its task running.
std::unique_ptr<StreamServer> NewStreamServer(const base::SteadyClock& clock = base::RealSteadyClock());

// The process's hub, made on first use.
StreamServer& ServerSentEventsServer();

// AddStreamHeaders: the event-stream answer headers, then the rest of the chain.
void AddStreamHeaders(http::Context& c);

// A notification with the value's JSON text as its message.
template <class T>
FBNotification ConvertMessageToFBNotification(const T& value, std::string_view eventName);

namespace sse_detail {
void logMarshalError(const std::exception& e);
}

template <class T>
FBNotification ConvertMessageToFBNotification(const T& value, std::string_view eventName) {
  FBNotification n{.EventName = std::string(eventName), .Message = {}};
  try {
    n.Message = nlohmann::ordered_json(value).dump();
  } catch (const std::exception& e) {
    sse_detail::logMarshalError(e);
  }
  return n;
}

// The text/event-stream form of one event.
std::string formatServerSentEvent(std::string_view name, std::string_view data);

}  // namespace core
