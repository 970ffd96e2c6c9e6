#include "server/startup.h"

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <date/tz.h>

#include "AdvancedReports/advanced_reports.h"
#include "AdvancedReports/v2/engine.h"
#include "AdvancedReports/v2/reports_v2.h"
#include "Purchases/purchases.h"
#include "accounts/invitations.h"
#include "accounts/permission_setup.h"
#include "appointments/appointment_email.h"
#include "base/local_time.h"
#include "base/processors.h"
#include "base/random.h"
#include "core/redis.h"
#include "core/server_details.h"
#include "core/timezones.h"
#include "database/database.h"
#include "families/points.h"
#include "foodbanks/geocoding.h"
#include "frontDesk/live_queue.h"
#include "householdOperations/duplicates.h"
#include "householdOperations/familyDuplicates.h"
#include "inventory/inventory.h"
#include "messaging/appointment_delivery.h"
#include "messaging/email_transport.h"
#include "messaging/startup.h"
#include "observability/logging/logging.h"
#include "observability/metrics/metrics.h"
#include "observability/otlp/otlp.h"
#include "observability/tracing/tracing.h"
#include "partners/holds.h"
#include "partners/ops/ops.h"
#include "partners/links.h"
#include "partners/routes/status_email.h"
#include "base/background.h"
#include "server/dotenv.h"
#include "server/process.h"
#include "server/relay_probe.h"
#include "server/repeated_shifts.h"
#include "server/start_server.h"
#include "server/stop.h"
#include "shifts/routes/anonymousVolunteerInvite.h"
#include "tags/engine/engine.h"
#include "orders/lists/online_mirror.h"

namespace server {
namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(5);

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string{} : std::string{v};
}

struct Shutdowns {
  metrics::ShutdownFunc metrics;
  tracing::ShutdownFunc tracing;
  logging::ShutdownFunc logging;

  void run() const {
    auto ctx = logging::Context::Background();
    if (metrics) {
      if (auto st = metrics(kShutdownLimit); !st) logging::Error(ctx, "Failed to shutdown metrics", "error", st.error());
    }
    if (tracing) {
      if (auto st = tracing(kShutdownLimit); !st) logging::Error(ctx, "Failed to shutdown tracing", "error", st.error());
    }
    if (logging) {
      if (auto st = logging(kShutdownLimit); !st) logging::Error(ctx, "Failed to shutdown logging", "error", st.error());
    }
  }
};

// No options are defined: an option before the first plain argument ends the process with the
// usage text (status 0 for a help request, 2 otherwise). Returns -1 to go on.
int parseCommandLine(int argc, char** argv) {
  const std::string prog = argc > 0 ? argv[0] : "foodbank-server";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') return -1;  // first plain argument ("-" alone counts as one)
    if (a == "--") return -1;
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    if (name == "h" || name == "help") {
      std::fprintf(stderr, "Usage of %s:\n", prog.c_str());
      return 0;
    }
    std::fprintf(stderr, "flag provided but not defined: -%.*s\nUsage of %s:\n", static_cast<int>(name.size()),
                 name.data(), prog.c_str());
    return 2;
  }
  return -1;
}

}  // namespace

int fbMain(int argc, char** argv) {
  // Before any thread starts, so that every thread leaves the two signals to the stop's own.
  InstallStopSignals();
  auto ctx = logging::Context::Background();
  if (auto st = loadDotEnv(".env"); !st) std::fprintf(stderr, "Error loading .env file: %s\n", st.error().message.c_str());
  database::InitTLSMode();

  // 1. Start timer.
  auto timerKey = startTimer();
  if (!timerKey) {
    std::fprintf(stderr, "Unable to start the start-up timer: %s\n", timerKey.error().message.c_str());
    return 2;
  }

  // 2-3. Service version, then logging, tracing and metrics.
  if (env("OTEL_SERVICE_VERSION").empty()) ::setenv("OTEL_SERVICE_VERSION", std::string(buildVersion()).c_str(), 1);
  Shutdowns shutdowns;
  logging::SetOTLPLogHandlerFactory(otlp::NewOTLPLogHandler);
  shutdowns.logging = logging::Init(env("OTEL_SERVICE_VERSION"));
  shutdowns.tracing = tracing::Init();
  shutdowns.metrics = metrics::Init();

  // 4-5. Production flag and the plain-text log destinations.
  setProductionFlag(runningInDev());
  logging::SetupPlainLoggers(logging::getLogToConsoleOnly());
  // The server's own zone: a TZ that names no zone is passed over for the system's.
  if (const std::string tz = base::IgnoredTZ(); !tz.empty()) {
    logging::Warn(ctx, "TZ names no time zone; the server's zone is the system's", "TZ", tz, "zone",
                  base::LocalZone()->name());
  }

  // 6. The random source of every identifier. Without it the process must not run: it stops with a
  // failure status so that a supervisor sees the problem.
  std::string randomPath = env("FB_RANDOM_SOURCE");
  if (randomPath.empty()) randomPath = "/dev/random";
  if (auto st = base::OpenRandomSource(randomPath); !st) {
    logging::Plain().Print(fmt::format(
        "Unable to load random number generator {}. Exiting for security reasons\nError: {}\n", randomPath,
        st.error().message));
    shutdowns.run();
    return 1;
  }

  // 7.
  logging::Plain().Print(fmt::format("MAX THREADS: {}\n", base::ProcessorsAvailable()));

  // 8. Record this instance; without a server id the process must not run.
  if (!core::RefreshServerDetails()) {
    base::CloseRandomSource();
    shutdowns.run();
    return 2;
  }
  startRelayProbeIfAsked();

  // 9-13. Background work nobody waits for.
  base::Go("generate repeated shifts", [] { GenerateRepeatedShifts(); });
  base::Go("geocode food banks", [] { foodbanks::calculateAllFBLatLng(true); });
  base::Go("time-zone list", [] {
    if (auto st = core::PopulateTimezoneCache(); !st) {
      logging::Plain().Print(fmt::format("Error populating tz cache. Error {}\n", st.error().message));
    }
  });
  base::Go("report data sources", [] {
    if (auto st = AdvancedReports::CreateAndUpdateDataSources(); !st) {
      logging::Plain().Print(fmt::format("Error creating and updating data sources. Error {}\n", st.error().message));
    }
  });
  // Reports of food banks in a named zone need the database's time-zone tables.
  base::Go("time-zone tables check", [] { database::CheckZoneTables(); });
  base::Go("report component catalogue", [] {
    if (auto st = AdvancedReportsV2::SeedComponentCatalog(); !st) {
      logging::Plain().Print(fmt::format("Error seeding v2 component catalog. Error {}\n", st.error().message));
    }
  });

  // 14-16. Permission set-up runs inline, so it is complete before any listener opens.
  if (auto st = accounts::CreateNewPermissions(); !st) {
    logging::Plain().Print(fmt::format(
        "Error creating new permissions. Permission creation will be attempted on next restart. Error {}\n",
        st.error().message));
  }
  if (auto st = accounts::SeedPermissionGroupTemplates(); !st) {
    logging::Plain().Print(fmt::format(
        "Error seeding permission group templates. Seeding will be attempted on next restart. Error {}\n",
        st.error().message));
  }
  if (env("skipPermissionUpdates") != "true") accounts::MigrateAllFoodbanksToPermissionSystem();

  // Steps of higher subsystems that the accounts layer runs without linking them.
  accounts::SetInviteAcceptedHook(shifts::linkAnonymousVolunteerOnInviteAccept);
  appointments::SetAppointmentEmailSender(messaging::deliverAppointmentEmail);
  // Report result e-mails go through SES stored templates only.
  AdvancedReportsV2::SetRunEmailSender([](const std::vector<std::string>& to, const std::string& sesTemplate,
                                          const nlohmann::ordered_json& data) {
    return messaging::MultiSendEmailTemplateJSON(to, sesTemplate, data, {});
  });
  // Every announced appointment change asks the front desk for a lobby snapshot.
  appointments::SetRequestQueueSnapshot(frontDesk::RequestQueueSnapshot);
  // Household changes announced below the tag engine rescore their duplicate pairs and converge
  // their tags and open carts through it.
  tags::InstallTagEngine();
  // Online and reorder carts are mirrored after every write and rebuilt from the mirror once their
  // Redis key has expired.
  orders::InstallOnlineOrderHooks();
  // Stock figures see partner holds through the partner subsystem's source, and its hold guard
  // reads the stock figures' redistribution on-hand.
  inventory::SetReservationSource(std::make_shared<partners::communityPartnerReservationSource>());
  partners::SetOnHandForRedistributionReader(inventory::onHandForRedistribution_DB);
  // Partner mails name items and pack units through the stock subsystem's readers.
  partners::SetPartnerNameReaders(partners::inventoryNameReaders());
  // A stock receipt's answer carries the back-order allocation prompt built on the stock figures.
  partners::SetAllocationPromptBuilder(partners::buildAllocationPromptForReceive_DB);
  // Five stock operations start the auto-listing sync, which reads the stock figures.
  partners::SetAutoListingSync(partners::runAutoListingSync);
  // Partner status e-mails go by SMTP through messaging's dialer and MIME writer.
  partners::sendCommunityPartnerStatusEmailWithDetails.store(partners::deliverCommunityPartnerStatusEmail);

  // 17. Subsystems that keep their own reference to the Redis client.
  auto redis = core::GetRedis();
  AdvancedReports::InitAdvancedReports(redis);
  AdvancedReportsV2::SetRedisAndBucket(redis, env("REPORT_S3_BUCKET"));
  Purchases::SetRedisClient(redis);

  // 18.
  messaging::InitPushService();
  base::Go("retry alert e-mails", [] { messaging::retryStuckAlertEmailDeliveries(); });
  householdOperations::StartDuplicateDetectionBackfill();
  families::StartPointHistoryFoodbankBackfill(server::StopRequested);

  // 19.
  if (int status = parseCommandLine(argc, argv); status >= 0) return status;

  // 20.
  auto upload = messaging::UploadEmailTemplatesToAWS();
  base::Go("alert template audit", [] { messaging::auditAlertTemplates(logging::Context::Background()); });
  base::Go("redis check", [] {
    if (auto st = core::CheckRedisConnection(); !st) {
      logging::Plain().Print(fmt::format("Error checking redis connection. Error {}\n", st.error().message));
    }
  });
  if (!upload) {
    logging::Plain().Print(fmt::format("Error uploading email templates to AWS. Error {}\n", upload.error().message));
  }

  // 21. Serve, then close down.
  auto served = startServer(*timerKey);
  base::CloseRandomSource();
  if (!served) {
    const bool logged = served.error().Is(kListenerFailed);
    if (!logged) logging::Error(ctx, "Server start failed", "error", served.error());
    shutdowns.run();
    return logged ? 1 : 2;
  }
  shutdowns.run();
  return 0;
}

}  // namespace server
