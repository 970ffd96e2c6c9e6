#include "server/start_server.h"

#include <cstdlib>
#include <string>

#include "core/rate_limiter.h"
#include "core/server_url.h"
#include "http/http.h"
#include "observability/logging/logging.h"
#include "base/background.h"
#include "server/process.h"
#include "server/router.h"
#include "server/scheduler.h"

namespace server {
namespace {

std::string serverSetting(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string{} : std::string{v};
}

constexpr auto kPublicReadHeaderTimeout = std::chrono::seconds(65);

}  // namespace

base::Status startServer(const std::string& startTimerKey) {
  auto engines = setupRouter();
  if (!engines) return std::unexpected(engines.error());

  core::SetServerURL(serverSetting("OstrevanURL"));
  const std::string publicAddr = serverSetting("OstrevanListenAddr");
  const std::string internalAddr = serverSetting("OstrevanInternalListenAddr");
  const std::string certFile = serverSetting("OstrevanTLSCert");
  const std::string keyFile = serverSetting("OstrevanTLSKey");
  const bool useTLS = !certFile.empty() && !keyFile.empty();

  serverRunning.store(true);

  auto& limiter = core::GlobalRateLimiter();
  limiter.Configure(core::GetGlobalRateLimiterEnvDetails());
  limiter.VerifyWithRedis();

  base::Go("scheduler", [] { ServerCleaningThread(); });

  addInternalRoutes(*engines->internalServer);
  base::Go("internal listener", [engine = engines->internalServer, internalAddr] {
    // The internal listener is best effort: when it cannot start, the public API goes on without it.
    http::ServeOptions opts;
    opts.addr = internalAddr;
    (void)http::ListenAndServe(engine, opts);
  });

  auto internalAPI = setupInternalAPI();
  std::string apiAddr = serverSetting("CPP_INTERNAL_API_ADDR");
  if (apiAddr.empty()) apiAddr = ":8099";
  if (!useTLS) {
    logging::Warn(logging::Context::Background(),
                  "CPP internal partner API starting in plain HTTP mode (no TLS cert/key configured)",
                  "missing_env", "OstrevanTLSCert, OstrevanTLSKey");
  }
  base::Go("internal service API", [internalAPI, apiAddr, useTLS, certFile, keyFile] {
    (void)http::ListenAndServe(internalAPI, http::ServeOptions{.addr = apiAddr,
                                                               .tls = useTLS,
                                                               .certFile = certFile,
                                                               .keyFile = keyFile});
  });

  logging::Info(logging::Context::Background(), "Server starting", "global_rpm",
                60.0 / limiter.SecondsPerLeak(), "http2", engines->server->H2C());

  http::ServeOptions publicOpts{.addr = publicAddr,
                                .tls = useTLS,
                                .certFile = certFile,
                                .keyFile = keyFile,
                                .readHeaderTimeout = kPublicReadHeaderTimeout,
                                .bounds = http::ConnectionBounds::FromEnv()};

  calcExecutionTime(startTimerKey, "Server Startup finished");

  if (useTLS) {
    logging::Info(logging::Context::Background(), "Starting server with TLS", "cert", certFile);
  } else {
    logging::Warn(logging::Context::Background(), "TLS cert/key not configured, starting in plain HTTP mode",
                  "missing_env", "OstrevanTLSCert, OstrevanTLSKey");
  }
  // Why the public listener stopped is not reported; start-up only runs the shutdowns.
  (void)http::ListenAndServe(engines->server, publicOpts);

  serverRunning.store(false);
  return {};
}

}  // namespace server
