/*
 * Brings the server's listeners up one after another and then serves the public API on the calling
 * thread until that listener returns. The internal listener and the internal service API each run
 * on a background task, and the start waits for each to accept connections before it goes on, so a
 * failure there is known before the public listener opens. A listener failure passes through one
 * helper that logs it, stops the scheduler and marks the error for the caller. When the public
 * listener returns because of a stop signal, the remaining work is drained before the function
 * returns.
 */
#include "server/start_server.h"

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include "core/rate_limiter.h"
#include "core/server_url.h"
#include "http/http.h"
#include "http/serve.h"
#include "observability/logging/logging.h"
#include "base/background.h"
#include "server/process.h"
#include "server/router.h"
#include "server/scheduler.h"
#include "server/stop.h"

namespace server {
namespace {

// An unset variable and an empty one both give an empty string, so callers test only for empty.
std::string serverSetting(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string{} : std::string{v};
}

constexpr auto kPublicReadHeaderTimeout = std::chrono::seconds(65);

// Serves an engine on a task of its own. Returns once the listener accepts connections, or with
// the reason it could not start.
base::Status serveOnTask(std::string_view task, std::shared_ptr<http::Engine> engine, http::ServeOptions opts) {
  // The result can be offered twice: by the callback once connections are accepted, and by
  // ListenAndServe's return. A promise throws on a second set_value, so call_once lets the first
  // offer win and drops the later one.
  struct Bound {
    std::promise<base::Status> result;
    std::once_flag once;
    void set(base::Status st) {
      std::call_once(once, [&] { result.set_value(std::move(st)); });
    }
  };
  auto bound = std::make_shared<Bound>();
  auto result = bound->result.get_future();
  // The task holds its own reference to the shared state because it runs on after this function
  // has returned, for as long as the listener serves.
  base::Go(task, [bound, engine = std::move(engine), opts = std::move(opts)] {
    bound->set(http::ListenAndServe(engine, opts, [bound] { bound->set({}); }));
  });
  return result.get();
}

// A listener that cannot start ends the start: a supervisor must see the failure and the reason.
base::Status listenerFailed(std::string_view what, const std::string& addr, const base::Error& err) {
  logging::Error(logging::Context::Background(), what, "addr", addr, "error", err);
  // Must come before the error goes back: a scheduler that ends without this call ends the process
  // itself, and the exit status chosen by the caller would be lost.
  StopScheduler();
  // Keeps the message but replaces the kind; fbMain recognises the kind, does not log the failure
  // again and exits with 1 instead of 2.
  return base::Fail(base::Error(err.message, std::string(kListenerFailed)));
}

}  // namespace

base::Status startServer(const std::string& startTimerKey) {
  // A stop signal from here on drains instead of ending the process where it stands.
  ServingBegins();
  auto engines = setupRouter();
  // This error does not get the kListenerFailed kind here, as nothing has been logged yet.
  if (!engines) return std::unexpected(engines.error());

  core::SetServerURL(serverSetting("OstrevanURL"));
  const std::string publicAddr = serverSetting("OstrevanListenAddr");
  const std::string internalAddr = serverSetting("OstrevanInternalListenAddr");
  const std::string certFile = serverSetting("OstrevanTLSCert");
  const std::string keyFile = serverSetting("OstrevanTLSKey");
  // TLS needs both files; with just one of them set, the service API and the public listener start
  // in plain HTTP.
  const bool useTLS = !certFile.empty() && !keyFile.empty();

  serverRunning.store(true);

  auto& limiter = core::GlobalRateLimiter();
  limiter.Configure(core::GetGlobalRateLimiterEnvDetails());
  limiter.VerifyWithRedis();

  base::Go("scheduler", [] { ServerCleaningThread(); });

  // The routes are added before the engine is handed to its listener task, so the first connection
  // already finds them.
  addInternalRoutes(*engines->internalServer);
  {
    http::ServeOptions opts;
    opts.addr = internalAddr;
    if (auto st = serveOnTask("internal listener", engines->internalServer, opts); !st) {
      return listenerFailed("Failed to start internal listener", internalAddr, st.error());
    }
  }

  auto internalAPI = setupInternalAPI();
  std::string apiAddr = serverSetting("CPP_INTERNAL_API_ADDR");
  if (apiAddr.empty()) apiAddr = ":8099";
  if (!useTLS) {
    logging::Warn(logging::Context::Background(),
                  "CPP internal partner API starting in plain HTTP mode (no TLS cert/key configured)",
                  "missing_env", "OstrevanTLSCert, OstrevanTLSKey");
  }
  if (auto st = serveOnTask("internal service API", internalAPI,
                            http::ServeOptions{.addr = apiAddr, .tls = useTLS, .certFile = certFile, .keyFile = keyFile});
      !st) {
    return listenerFailed("Failed to start internal service API listener", apiAddr, st.error());
  }

  // The limiter's rate is logged as requests per minute: 0.5 seconds per leak gives 60 / 0.5 =
  // 120.
  logging::Info(logging::Context::Background(), "Server starting", "global_rpm",
                60.0 / limiter.SecondsPerLeak(), "http2", engines->server->H2C());

  http::ServeOptions publicOpts{.addr = publicAddr,
                                .tls = useTLS,
                                .certFile = certFile,
                                .keyFile = keyFile,
                                .readHeaderTimeout = kPublicReadHeaderTimeout,
                                .bounds = http::ConnectionBounds::FromEnv()};

  // Measured before the public listener is opened, because the ListenAndServe call below blocks
  // until serving ends.
  calcExecutionTime(startTimerKey, "Server Startup finished");

  if (useTLS) {
    logging::Info(logging::Context::Background(), "Starting server with TLS", "cert", certFile);
  } else {
    logging::Warn(logging::Context::Background(), "TLS cert/key not configured, starting in plain HTTP mode",
                  "missing_env", "OstrevanTLSCert, OstrevanTLSKey");
  }
  // Tells a listener that never opened from one that failed after accepting connections, which
  // only changes the logged text.
  bool listening = false;
  auto served = http::ListenAndServe(engines->server, publicOpts, [&listening] { listening = true; });
  if (!served) {
    auto failed = listenerFailed(listening ? "Public listener stopped" : "Failed to start public listener",
                                 publicAddr, served.error());
    serverRunning.store(false);
    return failed;
  }
  // The listener returned because a stop drains: the work in flight finishes within the grace.
  if (StopRequested()) FinishDrain();

  serverRunning.store(false);
  return {};
}

}  // namespace server
