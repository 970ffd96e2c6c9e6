// Raising alerts: the repeat rule under a short cluster-wide lock, the event with its per-recipient
// deliveries written in one transaction, and the e-mail and push workers started in the background.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/background.h"
#include "core/locks.h"
#include "core/redis.h"
#include "core/server_details.h"
#include "database/database.h"
#include "database/id_batches.h"
#include "database/rows.h"
#include "messaging/alert_internal.h"
#include "messaging/alerts.h"
#include "messaging/email_transport.h"
#include "observability/logging/logging.h"

namespace messaging {
namespace {

// Shared by the queries here that select a single id column; a failed query and a failed scan both
// come back as the error.
base::Result<std::vector<int64_t>> readIDs(database::querier& q, std::string_view sql, const database::Args& args) {
  auto rows = q.Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  return database::ScanIDs(*rows);
}

// A disabled type is not matched, so FireAlert stops at its first step for it and writes no event.
constexpr std::string_view kSelectAlertTypeByName =
    "SELECT id, category_id, ses_template_name FROM alert_types WHERE name = ? AND enabled = 1";
// The reference columns may be NULL, and <=> treats two NULLs as equal. With a plain = an event
// without a reference would never be counted.
constexpr std::string_view kCountAlertEvents =
    "SELECT COUNT(*) FROM alert_events WHERE foodbank_id = ? AND alert_type_id = ? AND reference_type <=> ? "
    "AND reference_id <=> ?";
constexpr std::string_view kCountAlertEventsSince =
    "SELECT COUNT(*) FROM alert_events WHERE foodbank_id = ? AND alert_type_id = ? AND reference_type <=> ? "
    "AND reference_id <=> ? AND triggered_at > ?";
constexpr std::string_view kInsertAlertEvent =
    "INSERT INTO alert_events (foodbank_id, alert_type_id, reference_type, reference_id, triggered_at, context_json) "
    "VALUES (?, ?, ?, ?, UTC_TIMESTAMP(), ?)";
// Inactive subscriptions are left out here; who stands behind each target is worked out in
// resolveAlertRecipients.
constexpr std::string_view kSelectSubscriptionsForType =
    "SELECT id, target_type, target_id, delivery_method FROM alert_subscriptions "
    "WHERE foodbank_id = ? AND alert_type_id = ? AND active = 1";
// Being in the group and active is enough here. Membership of the food bank is not tested, which
// is why FireAlert passes the result through approvedActiveMembers.
constexpr std::string_view kSelectGroupVolunteers =
    "SELECT v.id FROM volunteer v JOIN volunteer_volunteerGroup vg ON vg.idVolunteer = v.id "
    "WHERE vg.idGroup = ? AND v.isActive = 1";
constexpr std::string_view kSelectFoodbankVolunteers =
    "SELECT v.id FROM volunteer v JOIN volunteer_foodbanks vf ON vf.volunteerID = v.id "
    "WHERE vf.foodbankID = ? AND vf.aproved = 1 AND v.isActive = 1";

// An empty reference type and a reference id of 0 mean "none" and are bound as NULL. The insert
// and both counts must use the same conversion, or the repeat rule would not find the events
// written here.
std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}
std::optional<int64_t> nullIfZero(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

// Takes the connection from the caller, so the same insert works inside FireAlert's transaction
// and on a plain connection in insertAlertEvent.
base::Result<int64_t> insertAlertEventOn(database::execQuerier& q, int64_t fbID, int64_t alertTypeID,
                                         const std::string& refType, int64_t refID, const std::string& contextJSON) {
  auto res = q.Exec(kInsertAlertEvent, fbID, alertTypeID, nullIfEmpty(refType), nullIfZero(refID), contextJSON);
  if (!res) return base::Fail(res.error());
  return res->lastInsertId;
}

}  // namespace

// Builds one INSERT with a value group per delivery and four arguments per group, in the order of
// the column list: two deliveries give two groups and eight arguments.
base::Status insertAlertDeliveriesOn(database::execQuerier& q, int64_t eventID,
                                     const std::vector<alertDeliveryRow>& deliveries) {
  // Without rows the statement would end after VALUES, which is not valid SQL.
  if (deliveries.empty()) return {};
  std::string sql =
      "INSERT INTO alert_event_deliveries (alert_event_id, volunteer_id, delivery_method, status, context_json) "
      "VALUES ";
  database::Args args;
  for (size_t i = 0; i < deliveries.size(); ++i) {
    sql += i == 0 ? "(?, ?, ?, 'PENDING', ?)" : ", (?, ?, ?, 'PENDING', ?)";
    const auto& d = deliveries[i];
    args.emplace_back(eventID);
    args.emplace_back(d.VolunteerID);
    args.emplace_back(d.DeliveryMethod);
    // A delivery without its own context gets an empty value in this column; the e-mail worker
    // then falls back to the context of the event.
    args.push_back(d.ContextJSON ? database::Value(*d.ContextJSON) : database::Value());
  }
  auto res = q.Exec(sql, args);
  if (!res) return base::Fail(res.error());
  return {};
}

// A volunteer appears in the recipients once per delivery method, while the filters work on
// people. Recipients for volunteers 7, 3, 7 give 7, 3.
std::vector<int64_t> distinctRecipientVolunteers(const std::vector<alertRecipient>& rs) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (const auto& r : rs) {
    if (seen.insert(r.VolunteerID).second) out.push_back(r.VolunteerID);
  }
  return out;
}

// For n = 3 this gives "?, ?, ?". For 0 it gives an empty text, and "IN ()" is not valid in MySQL,
// so callers must deal with an empty list first.
std::string sqlPlaceholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Whatever the subscriptions say, only approved members with an active account receive an alert.
base::Result<std::set<int64_t>> approvedActiveMembers(int64_t fbID, const std::vector<int64_t>& ids) {
  std::set<int64_t> out;
  if (ids.empty()) return out;
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error());
  // The ids are queried in batches and the results gathered in one set, so a long list does not
  // become one huge IN list. An error in a batch is returned as the error of the whole call, never
  // as a partial set.
  auto st = database::ForEachIDBatch(ids, [&](std::span<const int64_t> batch) -> base::Status {
    // The food bank comes first because its placeholder stands before the IN list; the batch ids
    // then fill the list in order.
    database::Args args{fbID};
    args.insert(args.end(), batch.begin(), batch.end());
    auto got = readIDs(**db,
                       fmt::format("SELECT v.id FROM volunteer v JOIN volunteer_foodbanks vf ON vf.volunteerID = v.id "
                                   "WHERE vf.foodbankID = ? AND vf.aproved = 1 AND v.isActive = 1 AND v.id IN ({})",
                                   sqlPlaceholders(batch.size())),
                       args);
    if (!got) return base::Fail(got.error());
    out.insert(got->begin(), got->end());
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<alertTypeRecord> getAlertTypeByName(const std::string& name) {
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error().Wrap(fmt::format("getAlertTypeByName \"{}\": ", name)));
  alertTypeRecord r;
  if (auto st = (*db)->QueryRow(kSelectAlertTypeByName, name).Scan(r.ID, r.CategoryID, r.SESTemplateName); !st) {
    return base::Fail(st.error().Wrap(fmt::format("getAlertTypeByName \"{}\": ", name)));
  }
  return r;
}

// A cooldown of 0 means once ever: an event with the same reference counts, however old. Any other
// value counts only events from the last that many hours. FireAlert does not call this for
// negative values, which would put the limit in the future.
base::Result<bool> alertEventExists(int64_t fbID, int64_t alertTypeID, const std::string& refType, int64_t refID,
                                    int cooldownHours) {
  // The main pool: an event that another instance wrote an instant ago must count.
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  base::Status st;
  if (cooldownHours != 0) {
    // With a cooldown of 6 at 14:00 the limit is 08:00, and the comparison is strict: an event at
    // exactly 08:00 no longer suppresses the alert.
    auto limit = base::Now() - std::chrono::hours(cooldownHours);
    st = (*db)->QueryRow(kCountAlertEventsSince, fbID, alertTypeID, nullIfEmpty(refType), nullIfZero(refID), limit)
             .Scan(n);
  } else {
    st = (*db)->QueryRow(kCountAlertEvents, fbID, alertTypeID, nullIfEmpty(refType), nullIfZero(refID)).Scan(n);
  }
  if (!st) return base::Fail(st.error());
  return n > 0;
}

// Writes the event alone, with no deliveries and outside any transaction of the caller; FireAlert
// uses insertAlertEventOn instead to keep the two together.
base::Result<int64_t> insertAlertEvent(int64_t fbID, int64_t alertTypeID, const std::string& refType, int64_t refID,
                                       const std::string& contextJSON) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  return insertAlertEventOn(**db, fbID, alertTypeID, refType, refID, contextJSON);
}

base::Result<std::vector<int64_t>> getActiveVolunteerIDsForFoodbank(int64_t fbID) {
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error());
  return readIDs(**db, kSelectFoodbankVolunteers, database::makeArgs(fbID));
}

base::Result<std::vector<int64_t>> getVolunteerIDsForGroup(int64_t groupID) {
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error());
  return readIDs(**db, kSelectGroupVolunteers, database::makeArgs(groupID));
}

// Turns the active subscriptions into volunteer and method pairs. The subscriptions are read
// completely before the lookups start. This is only the raw list: preferences, exclusions and, for
// single volunteers, even the account state are checked later in FireAlert.
base::Result<std::vector<alertRecipient>> resolveAlertRecipients(int64_t fbID, int64_t alertTypeID) {
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectSubscriptionsForType, fbID, alertTypeID);
  if (!rows) return base::Fail(rows.error());
  struct Sub {
    int64_t id;
    std::string type;
    std::optional<int64_t> target;
    std::string method;
  };
  auto subs = database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<Sub> {
    Sub s{};
    if (auto st = row.Scan(s.id, s.type, s.target, s.method); !st) return base::Fail(st.error());
    return s;
  });
  if (!subs) return base::Fail(subs.error());
  std::vector<alertRecipient> out;
  for (const auto& s : *subs) {
    // Starts as an empty list, so a subscription of another type, or a GROUP or VOLUNTEER one
    // without a target, adds nobody and is not an error.
    base::Result<std::vector<int64_t>> ids = std::vector<int64_t>{};
    if (s.type == "GROUP" && s.target) {
      ids = getVolunteerIDsForGroup(*s.target);
    } else if (s.type == "GLOBAL") {
      ids = getActiveVolunteerIDsForFoodbank(fbID);
    } else if (s.type == "VOLUNTEER" && s.target) {
      ids = std::vector<int64_t>{*s.target};
    }
    // One failed lookup fails the whole result, so that a partial list is not taken for the full
    // one.
    if (!ids) {
      return base::Fail(ids.error().Wrap(fmt::format("resolveAlertRecipients subscription {} ({}): ", s.id, s.type)));
    }
    for (auto id : *ids) {
      alertRecipient r{id, s.method};
      // Overlapping subscriptions, such as a group and the whole food bank, would otherwise give a
      // volunteer the same message twice. The search is linear and keeps the order of first
      // appearance.
      if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    }
  }
  return out;
}

// Works by opting out: only a stored row with enabled = 0 removes a volunteer, and one without a
// row for this category stays in. The order of the input is kept.
base::Result<std::vector<int64_t>> filterByNotificationCategory(const std::vector<int64_t>& volunteerIDs, int64_t fbID,
                                                                int64_t categoryID) {
  if (volunteerIDs.empty()) return volunteerIDs;
  auto db = database::GetDB(true);
  if (!db) return base::Fail(db.error());
  std::set<int64_t> off;
  auto st = database::ForEachIDBatch(volunteerIDs, [&](std::span<const int64_t> batch) -> base::Status {
    database::Args args{fbID, categoryID};
    args.insert(args.end(), batch.begin(), batch.end());
    auto got = readIDs(**db,
                       fmt::format("SELECT volunteer_id FROM volunteer_notification_preferences WHERE foodbank_id = ? "
                                   "AND category_id = ? AND enabled = 0 AND volunteer_id IN ({})",
                                   sqlPlaceholders(batch.size())),
                       args);
    if (!got) return base::Fail(got.error());
    off.insert(got->begin(), got->end());
    return {};
  });
  if (!st) return base::Fail(st.error());
  if (off.empty()) return volunteerIDs;
  std::vector<int64_t> kept;
  for (auto id : volunteerIDs) {
    if (!off.contains(id)) kept.push_back(id);
  }
  return kept;
}

// Reports nothing to the caller: each failure is logged and ends the call, or is passed over where
// the log text says so. The order matters: lock, repeat check, recipients, one transaction, then
// the workers. The call itself waits for the database work but not for the sending.
void FireAlert(const FireAlertParams& p) {
  auto type = getAlertTypeByName(p.AlertTypeName);
  if (!type) {
    logging::Error(logging::Context::Background(), "FireAlert: failed to load alert type", "module", "alerts", "name", p.AlertTypeName, "error",
                   type.error());
    return;
  }
  // Without a reference id, or with a negative cooldown, both the lock and the check are skipped
  // and each call writes a new event.
  const bool repeatRule = p.RefID != 0 && p.CooldownHours >= 0;
  // Lives at function level so that the lock is kept past the commit. If it ended with the block
  // below, another instance could run its check before this event is visible and raise the alert
  // again.
  std::optional<core::RedisLockGuard> release;
  if (repeatRule) {
    const std::string lockKey = fmt::format("foodbank:alert:lock:{}:{}:{}", p.FoodbankID, type->ID, p.RefID);
    const std::string holder = fmt::format("{}", core::MyServerDetails().ID);
    // The 30 seconds limit how long a lock can outlive an instance that stops before releasing it.
    auto got = core::GetRedisLockWithValue(lockKey, std::chrono::seconds(30), holder);
    // A Redis error does not hold the alert back. The check below still runs, so only calls that
    // overlap closely can both get through.
    if (got.err) {
      logging::Warn(logging::Context::Background(), "FireAlert: failed to acquire dedup lock, proceeding without lock", "module", "alerts",
                    "alert_type", p.AlertTypeName, "lock_key", lockKey, "error", *got.err);
    } else if (!got.value) {
      logging::Info(logging::Context::Background(), "FireAlert: dedup lock held by another instance, skipping", "module", "alerts", "alert_type",
                    p.AlertTypeName, "lock_key", lockKey);
      return;
    } else {
      // Filled only when this call got the lock, so the other paths have nothing to release. The
      // holder value is the one the lock was taken with.
      release.emplace(lockKey, core::GetRedis(), holder);
    }
  }

  if (repeatRule) {
    // Must come after the lock is taken: two instances that both checked first would both find no
    // event.
    auto exists = alertEventExists(p.FoodbankID, type->ID, p.RefType, p.RefID, p.CooldownHours);
    if (!exists) {
      logging::Error(logging::Context::Background(), "FireAlert: dedup check failed", "module", "alerts", "alert_type", p.AlertTypeName, "error",
                     exists.error());
      return;
    }
    if (*exists) {
      logging::Info(logging::Context::Background(), "FireAlert: alert suppressed by cooldown/dedup", "module", "alerts", "alert_type",
                    p.AlertTypeName, "ref_type", p.RefType, "ref_id", p.RefID, "cooldown_hours",
                    static_cast<int64_t>(p.CooldownHours));
      return;
    }
  }
  std::string contextJSON;
  try {
    // An alert without context stores the JSON text null. dump() can throw, and it is caught here,
    // before anything has been written.
    contextJSON = p.Context ? p.Context->dump() : "null";
  } catch (const std::exception& e) {
    logging::Error(logging::Context::Background(), "FireAlert: failed to marshal context", "module", "alerts", "error", std::string(e.what()));
    return;
  }

  // Recipients are worked out before anything is written, so that the event and its deliveries go
  // into the database together.
  auto recipients = resolveAlertRecipients(p.FoodbankID, type->ID);
  std::vector<alertRecipient> kept;
  if (recipients) {
    kept = *recipients;
    auto ids = distinctRecipientVolunteers(kept);
    auto passed = filterByNotificationCategory(ids, p.FoodbankID, type->CategoryID);
    // A failed preference lookup lets everyone through, unlike the membership check below, whose
    // failure means that no deliveries are written.
    if (!passed) {
      logging::Error(logging::Context::Background(), "FireAlert: category filter failed, proceeding unfiltered", "module", "alerts", "error",
                     passed.error());
    } else {
      std::set<int64_t> ok(passed->begin(), passed->end());
      // The test is by volunteer, so someone who turned the category off loses the recipients of
      // every delivery method.
      std::erase_if(kept, [&](const alertRecipient& r) { return !ok.contains(r.VolunteerID); });
    }
    if (!p.ExcludeVolunteerIDs.empty()) {
      std::set<int64_t> ex(p.ExcludeVolunteerIDs.begin(), p.ExcludeVolunteerIDs.end());
      std::erase_if(kept, [&](const alertRecipient& r) { return ex.contains(r.VolunteerID); });
    }
  }
  // Kept for later instead of returning at once: the event is still written, without deliveries,
  // and the error can then be logged with its id.
  std::optional<base::Error> memberErr;
  if (recipients && !kept.empty()) {
    auto members = approvedActiveMembers(p.FoodbankID, distinctRecipientVolunteers(kept));
    if (!members) {
      memberErr = members.error();
    } else {
      std::erase_if(kept, [&](const alertRecipient& r) { return !members->contains(r.VolunteerID); });
    }
  }

  // The function may run more than once, so each run opens its own transaction and builds its rows
  // anew. Anything that must happen once, such as starting the workers, belongs after it.
  auto written = database::retryTxOnLockErr([&]() -> base::Result<int64_t> {
    auto tx = database::GetTx();
    if (!tx) return base::Fail(tx.error());
    auto id = insertAlertEventOn(*tx, p.FoodbankID, type->ID, p.RefType, p.RefID, contextJSON);
    if (!id) return base::Fail(id.error().Wrap("insert event: "));
    // When the recipients are unknown only the event is written. It still counts for the repeat
    // rule, so the next call within the cooldown is suppressed.
    if (recipients && !memberErr) {
      std::vector<alertDeliveryRow> rows;
      rows.reserve(kept.size());
      for (const auto& r : kept) rows.push_back({r.VolunteerID, r.DeliveryMethod, std::nullopt});
      if (auto st = insertAlertDeliveriesOn(*tx, *id, rows); !st)
        return base::Fail(st.error().Wrap("insert deliveries: "));
    }
    if (auto st = tx->Commit(); !st) return base::Fail(st.error());
    return *id;
  });
  if (!written) {
    // Tells the cases apart by the prefix added inside the transaction; the two texts must be
    // changed together.
    const bool eventFailed = written.error().message.starts_with("insert event: ");
    logging::Error(logging::Context::Background(), eventFailed ? "FireAlert: failed to insert alert event" : "FireAlert: failed to insert delivery records",
                   "module", "alerts", "error", written.error());
    return;
  }
  const int64_t eventID = *written;
  if (!recipients) {
    logging::Error(logging::Context::Background(), "FireAlert: failed to resolve recipients", "module", "alerts", "alert_event_id", eventID,
                   "error", recipients.error());
    return;
  }
  if (memberErr) {
    logging::Error(logging::Context::Background(), "FireAlert: failed to resolve recipients", "module", "alerts", "alert_event_id", eventID,
                   "error", *memberErr);
    return;
  }
  if (kept.empty()) {
    logging::Info(logging::Context::Background(), "FireAlert: no recipients after filtering", "module", "alerts", "alert_event_id", eventID,
                  "alert_type", p.AlertTypeName);
    return;
  }
  logging::Info(logging::Context::Background(), "FireAlert: dispatching alert", "module", "alerts", "alert_event_id", eventID, "alert_type",
                p.AlertTypeName, "foodbank_id", p.FoodbankID, "recipient_count", static_cast<int64_t>(kept.size()));
  // Started only after the commit, because the workers find their deliveries in the database by
  // event id. The id is captured by value, as the locals of this call may be gone when they run.
  // Both are started whatever methods the recipients have; the e-mail worker simply ends when it
  // finds no rows.
  base::Go("dispatchAlertEmails", [eventID] { processAlertEmailDeliveries(eventID); });
  base::Go("dispatchAlertPush", [eventID] { processAlertPushDeliveries(eventID); });
}

}  // namespace messaging
