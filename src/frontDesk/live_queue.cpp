// The live-queue snapshot: request throttle, gates, build, publication and the periodic sweep.
#include "frontDesk/live_queue.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/background.h"
#include "base/clock.h"
#include "base/random.h"
#include "core/locks.h"
#include "core/redis.h"
#include "core/relay.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "frontDesk/jobs.h"
#include "frontDesk/queue.h"

namespace frontDesk {

using appointments::Appointment;
using appointments::AppointmentType;

// The colour is a plain string here: a type without a colour gives an empty string, not null.
void to_json(nlohmann::ordered_json& j, const queueServingCard& c) {
  j = nlohmann::ordered_json::object();
  j["day_code"] = c.DayCode;
  j["type_id"] = c.TypeID;
  j["type_name"] = c.TypeName;
  j["colour"] = c.Colour;
}

void to_json(nlohmann::ordered_json& j, const queueWaitingCard& c) {
  j = nlohmann::ordered_json::object();
  j["day_code"] = c.DayCode;
  j["type_id"] = c.TypeID;
  j["type_name"] = c.TypeName;
  j["colour"] = c.Colour;
  j["scheduled_local"] = c.ScheduledLocal;
  j["status"] = c.Status;
}

// The two lists and the ETA object are created before they are filled, so an empty queue still
// gives [] and {} instead of null. The empty_message key is left out while there is something to
// show.
void to_json(nlohmann::ordered_json& j, const queueSnapshot& s) {
  j = nlohmann::ordered_json::object();
  j["fbID"] = s.FBID;
  j["generated_at"] = s.GeneratedAt;
  j["serving"] = nlohmann::ordered_json::array();
  for (const auto& c : s.Serving) j["serving"].push_back(c);
  j["waiting"] = nlohmann::ordered_json::array();
  for (const auto& c : s.Waiting) j["waiting"].push_back(c);
  j["eta_minutes_by_type"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.ETAMinutesByType) j["eta_minutes_by_type"][k] = v;
  if (!s.EmptyMessage.empty()) j["empty_message"] = s.EmptyMessage;
}

namespace {

// A function-local static, built on first use and then shared, so the returned reference stays
// valid in background tasks.
const logging::Context& bg() {
  static const logging::Context ctx = logging::Context::Background();
  return ctx;
}

// The id follows the prefix directly, so any separator has to be part of the prefix.
std::string keyFor(std::string_view prefix, int64_t fbID) { return fmt::format("{}{}", prefix, fbID); }

}  // namespace

// ---- Requests and publication ----------------------------------------------------------------

void RequestQueueSnapshot(int64_t fbID) {
  // The work runs in the background and the request returns without waiting for it. fbID is
  // captured by value because the task can outlive this call.
  auto publish = [fbID] {
    base::Go("PublishQueueSnapshot", [fbID] { PublishQueueSnapshot(bg(), fbID); });
  };
  auto redis = core::GetRedis();
  // Starts as a failure, so a missing client takes the same path as a failing SET below.
  base::Result<bool> set = base::Fail(base::Error{"redis: no client", "redis"});
  if (redis) {
    // With nx the key is written only if absent, and it expires after one second. Of several
    // requests in that second, across instances sharing this Redis, one gets true and publishes.
    set = redis->Set(keyFor(kSnapshotThrottlePrefix, fbID), "1",
                     core::RedisSetOptions{.ttl = std::chrono::seconds(1), .nx = true});
  }
  // Without a working throttle an extra snapshot is preferred to a lost one.
  if (!set) {
    logging::Warn(bg(), "Error throttling live queue snapshot; publishing anyway", "error", set.error(), "foodbank_id",
                  fbID);
    return publish();
  }
  // Past this point the SET succeeded with false, so redis is known to be non-null for the pending
  // marker.
  if (*set) return publish();
  // Published less than a second ago somewhere: the next sweep pass carries this change.
  auto pending = redis->Set(keyFor(kSnapshotPendingPrefix, fbID), "1",
                            core::RedisSetOptions{.ttl = std::chrono::seconds(60)});
  if (!pending) {
    logging::Warn(bg(), "Error marking live queue snapshot pending", "error", pending.error(), "foodbank_id", fbID);
  }
}

// The checks run before the build, so a food bank with the feature off or no display online costs
// no snapshot queries. Errors are logged and end the call; callers get no result.
void PublishQueueSnapshot(const logging::Context& ctx, int64_t fbID) {
  auto enabled = appointments::appointmentsEnabledForFB(fbID);
  if (!enabled) {
    logging::Error(ctx, "Error checking appointments flag for queue snapshot", "error", enabled.error(), "foodbank_id",
                   fbID);
    return;
  }
  if (!*enabled) return;
  auto online = foodbankHasOnlineDisplay(fbID);
  if (!online) {
    logging::Error(ctx, "Error checking for online displays", "error", online.error(), "foodbank_id", fbID);
    return;
  }
  if (!*online) return;
  auto snapshot = loadQueueSnapshot(fbID);
  if (!snapshot) {
    logging::Error(ctx, "Error building live queue snapshot", "error", snapshot.error(), "foodbank_id", fbID);
    return;
  }
  std::string text;
  // dump throws when a string is not valid UTF-8, which names and colours from the database could
  // cause. Catching it here keeps one bad text from escaping into the background task or stopping
  // the sweep.
  try {
    text = nlohmann::ordered_json(*snapshot).dump();
  } catch (const std::exception& e) {
    logging::Error(ctx, "Error encoding live queue snapshot", "error", e.what(), "foodbank_id", fbID);
    return;
  }
  // The displays get the snapshot as JSON text inside the notification's JSON.
  core::FBSocketNotification n{.EventType = kLiveQueueEventType, .Message = std::move(text)};
  if (auto st = core::sendSlideshowClientMessage(n, 0, static_cast<int>(fbID)); !st) {
    logging::Error(ctx, "Error publishing live queue snapshot", "error", st.error(), "foodbank_id", fbID);
  }
}

// ---- Building --------------------------------------------------------------------------------

base::Result<queueSnapshot> loadQueueSnapshot(int64_t fbID) {
  auto fb = foodbanks::getFoodbankFromDBByID(bg(), fbID);
  if (!fb) return base::Fail(fb.error());
  // Today is the food bank's own date, which near midnight can differ from the UTC date.
  const std::string today = appointments::LocalDate(*fb, appointments::utcNow());
  auto appts = getAppointmentsForLocalDate_DB(fbID, today);
  if (!appts) return base::Fail(appts.error());
  // Inactive types are needed too, since an appointment today may belong to a type that has since
  // been switched off and still needs its name and colour.
  auto types = appointments::getAppointmentTypes_DB(fbID, /*includeInactive=*/true);
  if (!types) return base::Fail(types.error());
  auto samples = getRecentVisitDurations_DB(fbID, *appts, std::chrono::hours(1));
  // The samples only refine the waiting estimate. Losing them leaves an empty list, and
  // computeETAMinutes then uses the configured durations.
  if (!samples) {
    logging::Warn(bg(), "Error loading visit durations for ETA; falling back to configured durations", "error",
                  samples.error(), "foodbank_id", fbID);
    samples = std::vector<etaSample>{};
  }
  return buildQueueSnapshot(*fb, *appts, *types, *samples);
}

// Does no appointment queries itself: the result comes from the lists passed in, the food bank's
// zone and the current time for generated_at.
queueSnapshot buildQueueSnapshot(foodbanks::FoodBank& fb, const std::vector<Appointment>& today,
                                 const std::vector<AppointmentType>& types, const std::vector<etaSample>& samples) {
  queueSnapshot s;
  s.GeneratedAt = appointments::formatUTC(appointments::utcNow());
  s.FBID = fb.ID;
  std::map<int64_t, AppointmentType> byID;
  for (const auto& t : types) byID.emplace(t.ID, t);
  // Stays null when the zone cannot be loaded; the waiting times are then shown in UTC.
  const date::time_zone* zone = nullptr;
  if (auto z = fb.GetTimezone()) zone = *z;

  // These point into today, which must stay unchanged while the cards are built. Appointments in
  // other states, such as completed ones, go into neither list.
  std::vector<const Appointment*> serving, waiting;
  for (const auto& a : today) {
    if (a.Status == appointments::kStatusServing) {
      serving.push_back(&a);
    } else if (a.Status == appointments::kStatusScheduled || a.Status == appointments::kStatusCheckedIn) {
      waiting.push_back(&a);
    }
  }
  // Whoever has been served longest comes first. Without a recorded serving start the scheduled
  // time stands in for it.
  std::stable_sort(serving.begin(), serving.end(), [](const Appointment* x, const Appointment* y) {
    return x->ServingAt.value_or(x->ScheduledAt) < y->ServingAt.value_or(y->ScheduledAt);
  });
  // The id breaks ties, so two appointments at 10:00 keep the same order from one snapshot to the
  // next.
  std::stable_sort(waiting.begin(), waiting.end(), [](const Appointment* x, const Appointment* y) {
    if (x->ScheduledAt != y->ScheduledAt) return x->ScheduledAt < y->ScheduledAt;
    return x->ID < y->ID;
  });
  // A type missing from the map gets the general name "Appointment" and an empty colour, so the
  // card is still shown.
  auto describe = [&byID](const Appointment& a, std::string& name, std::string& colour) {
    auto it = byID.find(a.AppointmentTypeID);
    name = it == byID.end() ? "Appointment" : it->second.Name;
    colour = it == byID.end() ? "" : it->second.Colour.value_or("");
  };
  for (const Appointment* a : serving) {
    queueServingCard c{a->DayCode, a->AppointmentTypeID, "", ""};
    describe(*a, c.TypeName, c.Colour);
    s.Serving.push_back(std::move(c));
  }
  for (const Appointment* a : waiting) {
    // The list is already sorted, so the cut drops the latest appointments. The serving list has
    // no such limit.
    if (static_cast<int>(s.Waiting.size()) >= kSnapshotWaitingLimit) break;
    queueWaitingCard c{a->DayCode, a->AppointmentTypeID, "", "", "", a->Status};
    describe(*a, c.TypeName, c.Colour);
    c.ScheduledLocal = zone ? date::format("%H:%M", zone->to_local(a->ScheduledAt)) : date::format("%H:%M", a->ScheduledAt);
    s.Waiting.push_back(std::move(c));
  }
  // Uses the whole day and not the shortened waiting list, so a type whose appointments were cut
  // off can still have an estimate.
  s.ETAMinutesByType = computeETAMinutes(byID, today, samples);
  if (s.Serving.empty() && s.Waiting.empty()) s.EmptyMessage = std::string(kQueueEmptyMessage);
  return s;
}

// Gives minutes per type: the rounded mean of recent visits if there are any, otherwise the
// configured duration. A type with neither is left out, so readers must expect missing keys. Keys
// are strings because they become JSON object keys.
std::map<std::string, int64_t> computeETAMinutes(const std::map<int64_t, AppointmentType>& types,
                                                 const std::vector<Appointment>& today,
                                                 const std::vector<etaSample>& samples) {
  std::map<int64_t, std::pair<int64_t, int64_t>> sums;  // type -> (sum, count)
  for (const auto& s : samples) {
    // A new entry starts at sum 0 and count 0, so the first sample of a type needs no special
    // case.
    auto& [sum, count] = sums[s.AppointmentTypeID];
    sum += s.Minutes;
    ++count;
  }
  // Reports active types even with no appointments today, plus the types of today's appointments
  // even if inactive. The set keeps a type in both groups from being handled twice.
  std::set<int64_t> report;
  for (const auto& [id, t] : types) {
    if (t.IsActive) report.insert(id);
  }
  for (const auto& a : today) report.insert(a.AppointmentTypeID);
  std::map<std::string, int64_t> out;
  for (int64_t id : report) {
    if (auto it = sums.find(id); it != sums.end() && it->second.second > 0) {
      // std::round takes halves away from zero.
      const double mean = static_cast<double>(it->second.first) / static_cast<double>(it->second.second);
      // Samples of 10 and 15 minutes give a sum of 25 and a count of 2, so 12.5 becomes 13. The
      // lower bound keeps a negative mean from being shown.
      out[std::to_string(id)] = std::max<int64_t>(0, static_cast<int64_t>(std::round(mean)));
    } else if (auto t = types.find(id); t != types.end() && t->second.DurationMinutes > 0) {
      out[std::to_string(id)] = t->second.DurationMinutes;
    }
  }
  return out;
}

// ---- Reads -----------------------------------------------------------------------------------

constexpr std::string_view kSelectAppointmentsEnabled =
    "SELECT foodbankID FROM featureFlags WHERE name = 'appointmentsEnabled' AND value >= 1";

// Any failed row fails the whole read, so the sweep does not work from a partial list.
base::Result<std::vector<int64_t>> getFoodbankIDsWithAppointmentsEnabled_DB() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectAppointmentsEnabled);
  if (!rows) return base::Fail(rows.error());
  std::vector<int64_t> out;
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan(id); !st) return base::Fail(st.error());
    out.push_back(id);
  }
  return out;
}

constexpr std::string_view kCountOnlineDisplays =
    "SELECT COUNT(*) FROM SlideShowClients WHERE FoodbankID = ? AND Online > 0";

// An error is kept apart from false, so that the caller can log a failed read while passing
// quietly over a food bank with no display online.
base::Result<bool> foodbankHasOnlineDisplay(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountOnlineDisplays, fbID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

constexpr std::string_view kSelectVisitDurations =
    "SELECT appointmentID, time, cartCreatedTime FROM pointHistory WHERE appointmentID IN ({}) "
    "AND cartCreatedTime IS NOT NULL AND time >= ?";
// Twelve hours is 43200 seconds. A longer span is dropped from the samples so that it cannot
// distort the mean.
inline constexpr int64_t kLongestVisitSeconds = 12 * 60 * 60;

// Visits are found through the ids of today's appointments, which is why the food bank id is
// unnamed and unused. Each row that passes the checks gives one sample under its appointment's
// type.
base::Result<std::vector<etaSample>> getRecentVisitDurations_DB(int64_t, const std::vector<Appointment>& today,
                                                                std::chrono::seconds window) {
  std::vector<etaSample> out;
  // Returns before the query is built, since an IN list cannot be empty.
  if (today.empty()) return out;
  std::map<int64_t, int64_t> typeOf;
  database::Args args;
  for (const auto& a : today) {
    typeOf[a.ID] = a.AppointmentTypeID;
    args.emplace_back(a.ID);
  }
  // Must be added after the ids, because the time placeholder follows the IN list. With a window
  // of one hour this is the current Unix time minus 3600.
  args.emplace_back(base::NowUnix() - window.count());
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(
      fmt::format(kSelectVisitDurations, appointments::sqlPlaceholders(static_cast<int>(today.size()))), args);
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    int64_t appt = 0, time = 0, created = 0;
    if (auto st = rows->Scan(appt, time, created); !st) return base::Fail(st.error());
    auto it = typeOf.find(appt);
    if (it == typeOf.end()) continue;
    const int64_t seconds = time - created;
    // Both ends of the range are kept: 0 seconds is a sample of 0 minutes and 43200 seconds one of
    // 720. A finish time before the cart's creation is dropped.
    if (seconds < 0 || seconds > kLongestVisitSeconds) continue;
    // Whole minutes, rounded down: a visit of 1139 seconds counts as 18 minutes.
    out.push_back(etaSample{it->second, seconds / 60});
  }
  return out;
}

// ---- The sweep -------------------------------------------------------------------------------

void sweepLiveQueueSnapshots(std::string_view trigger) {
  const std::string trig(trigger);
  // The try surrounds the loop, so an exception ends this pass for the remaining food banks.
  // Failures returned as values affect just the food bank at hand.
  try {
    auto ids = getFoodbankIDsWithAppointmentsEnabled_DB();
    if (!ids) {
      logging::Error(bg(), "Error listing foodbanks for live queue sweep", "error", ids.error(), "trigger", trig);
      return;
    }
    auto redis = core::GetRedis();
    for (int64_t fbID : *ids) {
      if (redis) {
        // Cleared before the snapshot is built, so a change arriving during the build can set the
        // marker anew without having it wiped afterwards. A nil reply is not worth a warning.
        if (auto st = redis->Del({keyFor(kSnapshotPendingPrefix, fbID)}); !st && !core::IsNil(st.error())) {
          logging::Warn(bg(), "Error clearing pending live queue marker", "error", st.error(), "foodbank_id", fbID);
        }
      }
      auto uuid = base::NewRandomUUID();
      if (!uuid) {
        logging::Warn(bg(), "Error taking live queue snapshot lock", "error", uuid.error(), "foodbank_id", fbID);
        continue;
      }
      const std::string lockKey = keyFor(kSnapshotLockPrefix, fbID);
      // Keeps instances that sweep at the same moment from publishing the same food bank twice.
      // The 25 seconds free the lock if its holder dies before releasing it.
      auto lock = core::GetRedisLockWithValue(lockKey, std::chrono::seconds(25), *uuid);
      if (lock.err) {
        logging::Warn(bg(), "Error taking live queue snapshot lock", "error", *lock.err, "foodbank_id", fbID);
        continue;
      }
      // Another holder has this food bank, so it is passed over without a log entry.
      if (!lock.value) continue;
      PublishQueueSnapshot(bg(), fbID);
      // Reached whether or not the publication worked, since PublishQueueSnapshot reports nothing
      // back. The release passes the value the lock was taken with; if it fails, the lock ends
      // with its lifetime.
      if (auto st = core::ReleaseRedisLockWithValue(lockKey, bg(), core::GetRedis(), *uuid); !st) {
        logging::Warn(bg(), "Error releasing live queue snapshot lock", "error", st.error(), "foodbank_id", fbID);
      }
    }
  } catch (const std::exception& e) {
    logging::Error(bg(), "Recovered from panic in live queue snapshot sweep", "trigger", trig, "panic", e.what());
  } catch (...) {
    logging::Error(bg(), "Recovered from panic in live queue snapshot sweep", "trigger", trig, "panic", "unknown");
  }
}

}  // namespace frontDesk
