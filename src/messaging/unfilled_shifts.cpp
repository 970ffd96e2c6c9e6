// The unfilled-shift digest: after each shift-reminder pass, every active food bank is checked
// (under its own lock) for shifts starting within two hours that still lack volunteers. When one of
// them has not been announced yet, each subscribed volunteer gets a personal list of the shifts they
// could still take, and every announced shift gets a marker event so that it triggers no digest again.
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "base/background.h"
#include "base/clock.h"
#include "base/rfc3339.h"
#include "core/locks.h"
#include "core/redis.h"
#include "core/server_details.h"
#include "database/database.h"
#include "database/id_batches.h"
#include "database/rows.h"
#include "foodbanks/foodbank.h"
#include "messaging/alert_internal.h"
#include "messaging/alerts.h"
#include "observability/logging/logging.h"

namespace messaging {
namespace {

// Both ends of the window count, because BETWEEN is inclusive: with now at 1000, shifts starting
// from 1000 through 8200 are found, and one that has already started is not.
constexpr int64_t kUnfilledWindowSeconds = 7200;
// Bounds how long a food bank stays locked when its holder dies before releasing. Work on one food
// bank has to finish within this time, or another server can start on the same shifts.
constexpr auto kFoodbankLockTTL = std::chrono::minutes(25);

// One key per food bank, so servers running the check at the same time can work on different food
// banks.
std::string unfilledShiftLockKey(int64_t fbID) { return fmt::format("foodbank:{}:unfilled-shift-alert-lock", fbID); }

// One row per live shift of the food bank in the window, with its sign-ups of profile and
// anonymous volunteers alike.
constexpr std::string_view kSelectUnfilledShifts =
    "SELECT s.id, s.role, s.startUnix, s.endUnix, s.minVolunteers, COUNT(vs.id) FROM shifts s "
    "LEFT JOIN volunteer_shifts vs ON vs.idshift = s.id "
    "WHERE s.foodbankID = ? AND s.deleted_at IS NULL AND s.startUnix BETWEEN ? AND ? AND s.minVolunteers > 0 "
    "{}"
    "GROUP BY s.id, s.role, s.startUnix, s.endUnix, s.minVolunteers "
    "HAVING COUNT(vs.id) < s.minVolunteers ORDER BY s.startUnix, s.id";
// Spliced into the query above, so it relies on the alias s and needs its trailing space before
// GROUP BY. The type name and reference type must match what writeUnfilledShiftDedupMarkers
// inserts, otherwise announced shifts would keep counting as new.
constexpr std::string_view kNotAnnounced =
    "AND NOT EXISTS (SELECT 1 FROM alert_events e JOIN alert_types t ON t.id = e.alert_type_id "
    "WHERE t.name = 'UNFILLED_SHIFT' AND e.foodbank_id = s.foodbankID AND e.reference_type = 'SHIFT' "
    "AND e.reference_id = s.id) ";

base::Result<std::vector<unfilledShiftRow>> readUnfilledShifts(int64_t fbID, bool onlyNew) {
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error());
  // Read once, so that both ends of the window come from the same instant.
  const int64_t now = base::NowUnix();
  // Only one of two fixed strings is spliced into the text; the values go through the
  // placeholders, in the order food bank, window start, window end.
  auto rows = (*db)->Query(fmt::format(fmt::runtime(kSelectUnfilledShifts), onlyNew ? kNotAnnounced : ""), fbID, now,
                           now + kUnfilledWindowSeconds);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<unfilledShiftRow> {
    unfilledShiftRow r;
    // The order must follow the SELECT list. A shift without sign-ups has a count of 0, since
    // COUNT(vs.id) skips the NULL row of the LEFT JOIN. With a minimum of 5, a shift with 3
    // sign-ups is returned and one with 5 is not.
    if (auto st = row.Scan(r.shiftID, r.name, r.startUnix, r.endUnix, r.minVolunteers, r.signupCount); !st) {
      return base::Fail(st.error());
    }
    return r;
  });
}

bool overlaps(const volunteerScheduleEntry& e, const unfilledShiftRow& s) {
  // Strict on both sides: an entry from 9 to 12 against a shift from 12 to 14 gives 9 < 14 but not
  // 12 > 12, so a volunteer can still be offered the shift that follows directly.
  return e.startUnix < s.endUnix && e.endUnix > s.startUnix;
}

// The shifts of the list a volunteer could still take: not one they are on, and none that
// overlaps another shift of theirs (touching ends do not overlap).
std::vector<const unfilledShiftRow*> offeredShifts(int64_t volunteerID, const std::vector<unfilledShiftRow>& shifts,
                                                   const std::map<int64_t, std::vector<int64_t>>& signups,
                                                   const std::vector<volunteerScheduleEntry>& schedule) {
  // The pointers refer to elements of the caller's list, which must outlive the result and not
  // change size meanwhile.
  std::vector<const unfilledShiftRow*> out;
  for (const auto& s : shifts) {
    // A shift missing from the map has no sign-up by a volunteer with a profile, so it stays open
    // to everyone.
    if (auto it = signups.find(s.shiftID); it != signups.end()) {
      if (std::find(it->second.begin(), it->second.end(), volunteerID) != it->second.end()) continue;
    }
    bool clash = false;
    // The schedule entry for the shift itself is no clash; whether the volunteer is on it is
    // decided by the sign-ups above.
    for (const auto& e : schedule) clash = clash || (e.shiftID != s.shiftID && overlaps(e, s));
    if (!clash) out.push_back(&s);
  }
  return out;
}

}  // namespace

// Decides whether a digest is sent at all, and which shifts get a marker afterwards.
base::Result<std::vector<unfilledShiftRow>> getUnfilledShiftsForFoodbank_DB(int64_t fbID) {
  return readUnfilledShifts(fbID, /*onlyNew=*/true);
}

// Fills the digest itself, so shifts announced earlier but still short of volunteers are offered
// again.
base::Result<std::vector<unfilledShiftRow>> getAllUnfilledShiftsForFoodbank_DB(int64_t fbID) {
  return readUnfilledShifts(fbID, /*onlyNew=*/false);
}

// Maps a shift to the volunteers signed up for it. Anonymous sign-ups have no volunteer id and are
// left out, though they do count towards signupCount; a shift without profile sign-ups gets no
// entry.
base::Result<std::map<int64_t, std::vector<int64_t>>> getShiftSignupVolunteerIDsBatch_DB(
    const std::vector<int64_t>& shiftIDs) {
  std::map<int64_t, std::vector<int64_t>> out;
  if (shiftIDs.empty()) return out;
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error());
  // The batches add to the same map. If one fails, the whole call fails rather than returning a
  // partial map, which would offer volunteers shifts they are already on.
  auto scanned = database::ForEachIDBatch(shiftIDs, [&](std::span<const int64_t> batch) -> base::Status {
    auto rows = (*db)->Query(fmt::format("SELECT idshift, idvolunteer FROM volunteer_shifts WHERE idvolunteer IS NOT NULL "
                                         "AND idshift IN ({})",
                                         sqlPlaceholders(batch.size())),
                             database::Args(batch.begin(), batch.end()));
    if (!rows) return base::Fail(rows.error());
    return database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      int64_t shift = 0, volunteer = 0;
      if (auto s = row.Scan(shift, volunteer); !s) return s;
      out[shift].push_back(volunteer);
      return {};
    });
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// Maps a volunteer to all their shifts that are not deleted, whatever the date; overlaps() later
// picks those that matter. Volunteers without shifts get no entry, so callers must handle a
// missing key.
base::Result<std::map<int64_t, std::vector<volunteerScheduleEntry>>> getVolunteerSchedulesBatch_DB(
    const std::vector<int64_t>& volunteerIDs) {
  std::map<int64_t, std::vector<volunteerScheduleEntry>> out;
  if (volunteerIDs.empty()) return out;
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error());
  // Shifts of every food bank: a volunteer cannot be in two places at once.
  auto scanned = database::ForEachIDBatch(volunteerIDs, [&](std::span<const int64_t> batch) -> base::Status {
    auto rows = (*db)->Query(fmt::format("SELECT vs.idvolunteer, s.id, s.startUnix, s.endUnix FROM volunteer_shifts vs "
                                         "JOIN shifts s ON s.id = vs.idshift WHERE s.deleted_at IS NULL "
                                         "AND vs.idvolunteer IN ({})",
                                         sqlPlaceholders(batch.size())),
                             database::Args(batch.begin(), batch.end()));
    if (!rows) return base::Fail(rows.error());
    return database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      int64_t volunteer = 0;
      volunteerScheduleEntry e;
      if (auto s = row.Scan(volunteer, e.shiftID, e.startUnix, e.endUnix); !s) return s;
      out[volunteer].push_back(e);
      return {};
    });
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

base::Result<std::map<int64_t, std::string>> getVolunteerNamesBatch_DB(const std::vector<int64_t>& volunteerIDs) {
  std::map<int64_t, std::string> out;
  if (volunteerIDs.empty()) return out;
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error());
  auto scanned = database::ForEachIDBatch(volunteerIDs, [&](std::span<const int64_t> batch) -> base::Status {
    auto rows = (*db)->Query(
        fmt::format("SELECT id, FirstName, LastName FROM volunteer WHERE id IN ({})", sqlPlaceholders(batch.size())),
        database::Args(batch.begin(), batch.end()));
    if (!rows) return base::Fail(rows.error());
    return database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
      int64_t id = 0;
      std::optional<std::string> first, last;
      if (auto s = row.Scan(id, first, last); !s) return s;
      // A NULL part reads as empty while the joining space stays: a first name "Ana" without a
      // last name gives "Ana ".
      out[id] = first.value_or("") + " " + last.value_or("");
      return {};
    });
  });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

// Takes the id of the UNFILLED_SHIFT type, not that of the digest. It stops at the first failed
// insert; markers written before that stay, and the remaining shifts still count as new in the
// next pass.
base::Status writeUnfilledShiftDedupMarkers(int64_t fbID, int64_t unfilledShiftTypeID,
                                            const std::vector<unfilledShiftRow>& newShifts) {
  for (const auto& s : newShifts) {
    if (auto id = insertAlertEvent(fbID, unfilledShiftTypeID, "SHIFT", s.shiftID, "{}"); !id) {
      return base::Fail(id.error().Wrap(fmt::format("insertAlertEvent dedup marker shift {}: ", s.shiftID)));
    }
  }
  return {};
}

// Works in a fixed order: look up types and shifts, narrow the recipients, build the personal
// lists, store the event and its deliveries, write the markers, then dispatch. An error returned
// before the markers are written leaves the shifts unannounced, so the next pass tries again while
// they are still in the window.
base::Status fireUnfilledShiftDigest(const logging::Context& ctx, int64_t fbID, const std::string& fbName,
                                     const std::vector<unfilledShiftRow>& newShifts) {
  auto digestType = getAlertTypeByName("UNFILLED_SHIFT_DIGEST");
  if (!digestType) return base::Fail(digestType.error().Wrap("getAlertTypeByName UNFILLED_SHIFT_DIGEST: "));
  // Fetched before anything is inserted, so a missing marker type ends the run before a digest
  // exists that could not be marked.
  auto markerType = getAlertTypeByName("UNFILLED_SHIFT");
  if (!markerType) return base::Fail(markerType.error().Wrap("getAlertTypeByName UNFILLED_SHIFT: "));

  // Example: shift A was announced an hour ago and B is new. Both are listed here, but newShifts
  // holds only B, so only B gets a marker.
  auto shifts = getAllUnfilledShiftsForFoodbank_DB(fbID);
  if (!shifts) return base::Fail(shifts.error().Wrap("getAllUnfilledShiftsForFoodbank_DB: "));

  auto recipients = resolveAlertRecipients(fbID, digestType->ID);
  if (!recipients) return base::Fail(recipients.error().Wrap("resolveAlertRecipients: "));
  const std::vector<int64_t> volunteerIDs = distinctRecipientVolunteers(*recipients);
  // A volunteer may appear here more than once with different delivery methods. Both filters below
  // go by volunteer id, so they keep or drop all entries of a volunteer together.
  std::vector<alertRecipient> kept = *recipients;
  if (auto passed = filterByNotificationCategory(volunteerIDs, fbID, digestType->CategoryID); !passed) {
    logging::Error(ctx, "fireUnfilledShiftDigest: category filter failed, proceeding unfiltered", "module", "alerts",
                   "foodbank_id", fbID, "error", passed.error());
  } else {
    std::set<int64_t> ok(passed->begin(), passed->end());
    std::erase_if(kept, [&](const alertRecipient& r) { return !ok.contains(r.VolunteerID); });
  }
  // The list names the food bank's shifts: only its approved, active members receive it.
  auto members = approvedActiveMembers(fbID, distinctRecipientVolunteers(kept));
  // Unlike the category filter, a failure here ends the digest, because going on without the check
  // could show the shifts to people outside the food bank.
  if (!members) return base::Fail(members.error().Wrap("resolveAlertRecipients: "));
  std::erase_if(kept, [&](const alertRecipient& r) { return !members->contains(r.VolunteerID); });

  if (kept.empty()) {
    logging::Info(ctx, "fireUnfilledShiftDigest: no recipients, writing dedup markers", "module", "alerts",
                  "foodbank_id", fbID);
    // The markers are written even though nobody is told, otherwise each pass would find the same
    // shifts new again. A later digest set off by another shift still lists them while they are
    // unfilled.
    return writeUnfilledShiftDedupMarkers(fbID, markerType->ID, newShifts);
  }

  std::vector<int64_t> shiftIDs;
  for (const auto& s : *shifts) shiftIDs.push_back(s.shiftID);
  auto signups = getShiftSignupVolunteerIDsBatch_DB(shiftIDs);
  if (!signups) return base::Fail(signups.error().Wrap("getShiftSignupVolunteerIDsBatch_DB: "));
  // volunteerIDs dates from before the filters and contains everyone in kept, so the names and
  // schedules cover each remaining recipient.
  auto names = getVolunteerNamesBatch_DB(volunteerIDs);
  if (!names) return base::Fail(names.error().Wrap("getVolunteerNamesBatch_DB: "));
  auto schedules = getVolunteerSchedulesBatch_DB(volunteerIDs);
  if (!schedules) return base::Fail(schedules.error().Wrap("getVolunteerSchedulesBatch_DB: "));

  // An empty list with a lasting address, so that the conditional in the loop yields a reference
  // in both cases and copies no schedule.
  static const std::vector<volunteerScheduleEntry> kNoSchedule;
  std::vector<alertDeliveryRow> deliveries;
  for (const auto& r : kept) {
    auto sched = schedules->find(r.VolunteerID);
    auto offered = offeredShifts(r.VolunteerID, *shifts, *signups, sched == schedules->end() ? kNoSchedule : sched->second);
    // Someone who is on every listed shift or busy during the others gets no delivery instead of
    // an empty list.
    if (offered.empty()) continue;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto* s : offered) {
      // A minimum of 5 with 3 sign-ups gives 2. The query returns only shifts below their minimum,
      // so the result is at least 1.
      list.push_back({{"positions_needed", s->minVolunteers - s->signupCount},
                      {"shift_name", s->name},
                      {"start_time", base::FormatRFC3339Unix(s->startUnix)}});
    }
    auto name = names->find(r.VolunteerID);
    nlohmann::ordered_json context{{"foodbank_name", fbName},
                           {"shift_count", static_cast<int64_t>(offered.size())},
                           {"shifts", std::move(list)},
                           {"volunteer_name", name == names->end() ? std::string{} : name->second}};
    try {
      // dump() throws here on text that is not valid UTF-8. The catch then drops this one delivery
      // and the loop goes on with the next recipient.
      deliveries.push_back({r.VolunteerID, r.DeliveryMethod, context.dump()});
    } catch (const std::exception& e) {
      logging::Error(ctx, "fireUnfilledShiftDigest: failed to marshal volunteer context, skipping", "module", "alerts",
                     "volunteer_id", r.VolunteerID, "error", std::string(e.what()));
    }
  }
  // Recipients exist, but none of them has a list to receive. The markers are written for the same
  // reason as above.
  if (deliveries.empty()) {
    logging::Info(ctx, "fireUnfilledShiftDigest: no eligible volunteers after shift filtering, writing dedup markers",
                  "module", "alerts", "foodbank_id", fbID);
    return writeUnfilledShiftDedupMarkers(fbID, markerType->ID, newShifts);
  }

  // Text that is not valid UTF-8 is replaced rather than failing the whole digest.
  const std::string eventContext =
      nlohmann::ordered_json{{"foodbank_name", fbName}, {"shift_count", static_cast<int64_t>(shifts->size())}}.dump(
          -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The digest covers many shifts and so refers to none. Its type differs from UNFILLED_SHIFT, so
  // it does not act as a marker; those are written separately.
  auto eventID = insertAlertEvent(fbID, digestType->ID, "", 0, eventContext);
  if (!eventID) return base::Fail(eventID.error().Wrap("insertAlertEvent: "));
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error().Wrap("insertDigestDeliveries GetDB: "));
  // Must come before the dispatch, which is given nothing but the event id.
  if (auto st = insertAlertDeliveriesOn(**db, *eventID, deliveries); !st) {
    return base::Fail(st.error().Wrap("insertDigestDeliveries: "));
  }

  // A failure is only logged, since the deliveries are already stored and should still go out.
  // Shifts left without a marker count as new in the next pass.
  if (auto st = writeUnfilledShiftDedupMarkers(fbID, markerType->ID, newShifts); !st) {
    logging::Error(ctx, "fireUnfilledShiftDigest: failed to write dedup markers", "module", "alerts", "foodbank_id",
                   fbID, "error", st.error());
  }
  // Copied so that the background jobs hold no reference to this function's locals.
  const int64_t ev = *eventID;
  logging::Info(ctx, "fireUnfilledShiftDigest: dispatching digest", "module", "alerts", "alert_event_id", ev,
                "foodbank_id", fbID, "delivery_count", static_cast<int64_t>(deliveries.size()));
  base::Go("dispatchAlertEmails", [ev] { processAlertEmailDeliveries(ev); });
  base::Go("dispatchAlertPush", [ev] { processAlertPushDeliveries(ev); });
  return {};
}

// Expects the caller to hold the food bank's lock: reading the new shifts and marking them must
// not interleave with another server, or both would announce the same shift.
base::Status checkUnfilledShiftsForFoodbank(const logging::Context& ctx, int64_t fbID, const std::string& fbName) {
  auto shifts = getUnfilledShiftsForFoodbank_DB(fbID);
  if (!shifts) return base::Fail(shifts.error().Wrap("getUnfilledShiftsForFoodbank_DB: "));
  // Ends here even if shifts announced earlier are still unfilled; only a new one sets off a
  // digest.
  if (shifts->empty()) return {};
  logging::Info(ctx, "unfilled-shift-alert: new shifts found, firing digest", "module", "alerts", "foodbank_id", fbID,
                "new_shift_count", static_cast<int64_t>(shifts->size()));
  return fireUnfilledShiftDigest(ctx, fbID, fbName, *shifts);
}

void CheckUnfilledShiftAlerts() {
  const auto ctx = logging::Context::Background();
  logging::Info(ctx, "unfilled-shift-alert: starting check", "module", "alerts");
  auto banks = foodbanks::getAllFoodbanks_DB(/*activeOnly=*/true);
  if (!banks) {
    logging::Error(ctx, "unfilled-shift-alert: failed to load foodbanks", "module", "alerts", "error", banks.error());
    return;
  }
  // The same value is used to take and to release the lock, which ties the release to this server.
  const std::string holder = fmt::format("{}", core::MyServerDetails().ID);
  for (const auto& fb : *banks) {
    const std::string key = unfilledShiftLockKey(fb.ID);
    auto got = core::GetRedisLockWithValue(key, kFoodbankLockTTL, holder);
    // Three outcomes are kept apart: an error, a lock held elsewhere, and success. Only the last
    // goes on, and the other two skip just this food bank.
    if (got.err) {
      logging::Error(ctx, "unfilled-shift-alert: failed to acquire lock, skipping foodbank", "module", "alerts",
                     "foodbank_id", fb.ID, "error", *got.err);
      continue;
    }
    if (!got.value) {
      logging::Info(ctx, "unfilled-shift-alert: foodbank lock held by another pod, skipping", "module", "alerts",
                    "foodbank_id", fb.ID);
      continue;
    }
    // Created only once the lock is held, and released at the end of each round, also when the
    // check fails, so at most one food bank is locked at a time here.
    const core::RedisLockGuard release(key, core::GetRedis(), holder);
    if (auto st = checkUnfilledShiftsForFoodbank(logging::Context::Background(), fb.ID, fb.Name); !st) {
      logging::Error(ctx, "unfilled-shift-alert: error processing foodbank", "module", "alerts", "foodbank_id", fb.ID,
                     "error", st.error());
    }
  }
  logging::Info(ctx, "unfilled-shift-alert: check complete", "module", "alerts");
}

}  // namespace messaging
