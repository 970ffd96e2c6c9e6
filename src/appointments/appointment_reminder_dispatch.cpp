// The reminder job: for every food bank with appointments on, once per rule offset, one e-mail per
// appointment and start, claimed in the database so that passes and instances never send twice.
#include <fmt/format.h>

#include "appointments/appointment_booking.h"
#include "appointments/appointment_config.h"
#include "appointments/appointment_email.h"
#include "appointments/appointment_internal.h"
#include "appointments/reminders.h"
#include "core/locks.h"
#include "core/redis.h"
#include "core/server_details.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"

namespace appointments {

namespace {

using detail::bg;

// Compared with the count from before the current failure. Failures one to three see 0, 1 and 2
// and release the claim; the fourth sees 3 and keeps it.
constexpr int64_t kGiveUpAfterFailures = 3;

std::string reminderLockKey(int64_t fbID) { return fmt::format("foodbank:appointments:reminders:{}", fbID); }
std::string reminderFailKey(int64_t apptID, int64_t offset) {
  return fmt::format("foodbank:appointments:reminderfail:{}:{}", apptID, offset);
}

// Both ends of the range are included. Only the status 'scheduled' qualifies, so cancelled or
// already checked-in appointments get no reminder.
base::Result<std::vector<Appointment>> appointmentsDueForReminder(int64_t fbID, Time from, Time to) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(fmt::format("SELECT {} FROM appointments WHERE foodbankID = ? AND status = 'scheduled' AND "
                                       "scheduled_at BETWEEN ? AND ? ORDER BY scheduled_at ASC",
                                       kAppointmentColumns),
                           fbID, from, to);
  if (!rows) return base::Fail(rows.error());
  return scanAppointmentRows(*rows);
}

// Only claimed permits sending. With duplicate, a row for this reminder already exists; with
// failed, it is unknown whether one does, so nothing is sent either.
enum class Claim { claimed, duplicate, failed };

// Inserts the reminder's row before the e-mail goes out and lets the table's unique key decide
// between competing senders. Checking first and inserting after the send would let two servers
// both pass the check.
Claim claimReminderSend(const Appointment& a, const AppointmentReminderRule& rule, Time now) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) {
    logging::Error(bg(), "Failed to claim a reminder send", "error", db.error(), "appointment_id", a.ID);
    return Claim::failed;
  }
  // A rule without a positive id is stored with a NULL rule id; its offset still identifies the
  // reminder. The row's sent_at is the time of the pass, set before the actual send.
  auto r = (*db)->Exec("INSERT INTO appointment_reminders (appointment_id, reminder_rule_id, offset_hours, channel, "
                       "scheduled_for, sent_at, magic_link_expires_at) VALUES (?, ?, ?, 'email', ?, ?, ?)",
                       a.ID, rule.ID > 0 ? std::optional<int64_t>(rule.ID) : std::nullopt, rule.OffsetHours,
                       a.ScheduledAt, now, now + std::chrono::hours(1));
  if (r) return Claim::claimed;
  if (isDuplicateKeyError(r.error())) return Claim::duplicate;
  logging::Error(bg(), "Failed to claim a reminder send", "error", r.error(), "appointment_id", a.ID);
  return Claim::failed;
}

// Called after a failed send. Deleting the claim lets a later pass try again, as long as the start
// still lies within that pass's window.
void releaseReminderSend(const Appointment& a, int64_t offset) {
  const std::string key = reminderFailKey(a.ID, offset);
  // Stays 0 when Redis is unreachable or holds no readable number, and the claim is then released
  // as after a first failure.
  int64_t failures = 0;
  if (auto client = core::GetRedis()) {
    if (auto v = client->Get(key)) {
      try {
        failures = std::stoll(*v);
      } catch (const std::exception&) {
        failures = 0;
      }
    }
  }
  if (failures >= kGiveUpAfterFailures) {
    logging::Error(bg(), "Giving up on an appointment reminder after repeated failures", "appointment_id", a.ID,
                   "offset_hours", offset, "failures", failures);
    // The row stays in place, so later passes see a duplicate and leave this reminder alone.
    return;
  }
  auto db = database::GetDB(/*readOnly=*/false);
  // Matching on the start as well leaves a claim made for a different start of the same
  // appointment untouched.
  base::Result<database::ExecResult> r = db ? (*db)->Exec("DELETE FROM appointment_reminders WHERE appointment_id = ? AND "
                                                          "offset_hours = ? AND channel = 'email' AND scheduled_for = ?",
                                                          a.ID, offset, a.ScheduledAt)
                                            : base::Result<database::ExecResult>(std::unexpected(db.error()));
  if (!r) {
    logging::Error(bg(), "Failed to release a reminder claim", "error", r.error(), "appointment_id", a.ID);
    // The claim still stands here, so no retry will follow and the failure count is left as it
    // was.
    return;
  }
  // noteAppointmentReminderFailure: the count lives a day from its latest increment.
  if (auto client = core::GetRedis()) {
    (void)client->Incr(key);
    (void)client->Expire(key, std::chrono::hours(24));
  }
}

// Within one rule each candidate ends in exactly one of the other four counters, so they add up to
// candidates. An appointment due under two rules is counted twice.
struct appointmentReminderStats {
  int64_t candidates = 0, sent = 0, duplicate = 0, failed = 0, skippedNoEmail = 0;
  void add(const appointmentReminderStats& o) {
    candidates += o.candidates;
    sent += o.sent;
    duplicate += o.duplicate;
    failed += o.failed;
    skippedNoEmail += o.skippedNoEmail;
  }
};

// Sends one rule's reminders. It returns an error only when the query fails, before any claim;
// trouble with a single appointment is counted and the loop goes on.
base::Result<appointmentReminderStats> dispatchReminderRule(int64_t fbID, const AppointmentReminderRule& rule,
                                                             Time now) {
  appointmentReminderStats s;
  // With an offset of 24 hours and a pass at 10:00, starts from 09:50 to 10:10 the next day are
  // due. Passes less than 20 minutes apart overlap, and the claims filter out the repeats.
  const Time due = now + std::chrono::hours(rule.OffsetHours);
  auto appts = appointmentsDueForReminder(fbID, due - std::chrono::minutes(10), due + std::chrono::minutes(10));
  if (!appts) return base::Fail(appts.error());
  s.candidates = static_cast<int64_t>(appts->size());
  for (const auto& a : *appts) {
    auto [address, found] = AppointmentRecipientEmail(&a);
    // Skipped before claiming, so an address added while the start is still in the window can yet
    // be used.
    if (!found) {
      ++s.skippedNoEmail;
      continue;
    }
    switch (claimReminderSend(a, rule, now)) {
      case Claim::duplicate:
        ++s.duplicate;
        // Here continue moves on to the next appointment, while the break below leaves only the
        // switch and falls through to the send.
        continue;
      case Claim::failed:
        ++s.failed;
        continue;
      case Claim::claimed:
        break;
    }
    if (auto st = sendAppointmentReminder(a, rule.OffsetHours); !st) {
      logging::Error(bg(), "Failed to send an appointment reminder", "error", st.error(), "appointment_id", a.ID,
                     "offset_hours", rule.OffsetHours, "recipient_known", true);
      releaseReminderSend(a, rule.OffsetHours);
      ++s.failed;
      continue;
    }
    ++s.sent;
  }
  return s;
}

// Runs all rules of one food bank under a Redis lock. Finding the lock held is normal and returns
// zero counts, not an error.
base::Result<appointmentReminderStats> sendAppointmentRemindersForFB(int64_t fbID) {
  const std::string key = reminderLockKey(fbID);
  // The lock lasts four minutes. It saves duplicate work, while the claims are what decide who
  // sends, so a pass that outlives its lock still meets them.
  auto lock = core::GetRedisLockForUser(key, core::MyServerDetails().ID, std::chrono::seconds(240));
  if (!lock) return base::Fail(lock.error());
  if (!lock->taken) {
    logging::Info(bg(), "Another server is sending appointment reminders for this foodbank", "foodbank_id", fbID,
                  "holder", lock->holder);
    return appointmentReminderStats{};
  }
  // Created only once the lock is ours, so a server that lost the race does not remove the
  // holder's lock. It also covers the early returns below.
  core::RedisLockGuard release(key, bg(), core::GetRedis(), /*del=*/true);
  auto rules = ResolveEffectiveReminderRules(fbID);
  if (!rules) return base::Fail(rules.error());
  if (rules->second.empty()) {
    logging::Info(bg(), "Foodbank sends no appointment reminders", "foodbank_id", fbID, "source", rules->first);
    return appointmentReminderStats{};
  }
  appointmentReminderStats total;
  // Taken once, so slow sending under one rule does not shift the window of the next.
  const Time now = utcNow();
  for (const auto& rule : rules->second) {
    if (!rule.EmailEnabled) continue;
    auto s = dispatchReminderRule(fbID, rule, now);
    if (!s) {
      logging::Error(bg(), "Failed to dispatch a reminder rule", "error", s.error(), "foodbank_id", fbID,
                     "offset_hours", rule.OffsetHours);
      // One broken rule does not stop the others.
      continue;
    }
    total.add(*s);
  }
  return total;
}

}  // namespace

// Entry point of a pass. A food bank that fails is logged and skipped, so it cannot hold up those
// after it.
void SendAllAppointmentReminders(std::string_view reason) {
  // A steady clock keeps the elapsed time right if the system time is changed during the pass.
  const auto started = std::chrono::steady_clock::now();
  auto fbs = foodbanks::getAllFoodbanks_DB(/*activeOnly=*/true);
  if (!fbs) {
    logging::Error(bg(), "Failed to list foodbanks for appointment reminders", "error", fbs.error(), "reason", reason);
    return;
  }
  appointmentReminderStats total;
  int64_t enabledCount = 0;
  for (const auto& fb : *fbs) {
    auto on = appointmentsEnabledForFB(fb.ID);
    if (!on) {
      logging::Error(bg(), "Failed to read appointments flag", "error", on.error(), "foodbank_id", fb.ID);
      continue;
    }
    if (!*on) continue;
    // Counted before the send, so it includes food banks whose lock another server holds or whose
    // dispatch fails.
    ++enabledCount;
    auto s = sendAppointmentRemindersForFB(fb.ID);
    if (!s) {
      logging::Error(bg(), "Failed to send appointment reminders", "error", s.error(), "foodbank_id", fb.ID);
      continue;
    }
    total.add(*s);
  }
  // A pass that finds nothing due writes no summary. The failed counter covers single
  // appointments; food banks and rules that failed have their own log lines.
  if (total.candidates > 0 || total.failed > 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    logging::LogAttrs(bg(), logging::Level::Info, "Appointment reminder pass complete",
                      {{"reason", logging::ToValue(reason)},
                       {"foodbanks", logging::ToValue(enabledCount)},
                       {"candidates", logging::ToValue(total.candidates)},
                       {"sent", logging::ToValue(total.sent)},
                       {"duplicate", logging::ToValue(total.duplicate)},
                       {"failed", logging::ToValue(total.failed)},
                       {"skipped_no_email", logging::ToValue(total.skippedNoEmail)},
                       {"elapsed", logging::ToValue(fmt::format("{}ms", elapsed.count()))}});
  }
}

}  // namespace appointments
