/*
 * Runs one reminder pass: it takes a cluster-wide Redis lock, starts a background sender, and
 * walks the active food banks for shifts starting soon. Registered volunteers go through a bounded
 * queue to the sender, which claims a Redis marker for each before mailing over SES or SMTP.
 * Anonymous volunteers are mailed directly by the producing side and marked afterwards. The queue
 * must be closed for the sender to finish, and the sender must keep popping, even when it cannot
 * send, or the producer would block on a full queue.
 */
#include "shifts/routes/reminders.h"

#include <ctime>
#include <thread>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/background.h"
#include "base/clock.h"
#include "base/local_time.h"
#include "core/locks.h"
#include "core/server_details.h"
#include "foodbanks/foodbank.h"
#include "messaging/emails.h"
#include "shifts/anonymousVolunteer.h"
#include "shifts/routes/anonymousVolunteerEmail.h"

namespace shifts {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReminderModule = "shifts";
constexpr std::string_view kGlobalLock = "foodbank:global:shift-reminder-lock";
// Outlasts the three-hour look-ahead, so a marker set when a shift first comes into range is still
// there when the shift starts.
constexpr auto kMarkerTTL = std::chrono::hours(24);

// One key per shift and person. Shift 12 gives "foodbank:shift:email:sent:12:7" for volunteer 7
// and "foodbank:shift:email:sent:12:a7" for anonymous volunteer 7; the "a" keeps the two kinds of
// ID from colliding.
std::string sentKey(int64_t shiftID, const std::string& person) {
  return fmt::format("foodbank:shift:email:sent:{}:{}", shiftID, person);
}

// The marker's value: now in the server's zone, "2024-03-05 14:30:00 EST".
std::string markerValue() {
  return base::FormatServerLocalTime(static_cast<int64_t>(std::chrono::system_clock::to_time_t(base::Now())),
                                     "%Y-%m-%d %H:%M:%S %Z");
}

std::string durationText(std::chrono::steady_clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  if (secs < 60) return fmt::format("{:.3f}s", secs);
  // Whole minutes are cut off first and the rest stays in seconds: 125.5 becomes 125 / 60 = 2 and
  // 125.5 - 120 = 5.5, printed "2m5.500s".
  return fmt::format("{}m{:.3f}s", static_cast<int64_t>(secs) / 60, secs - 60 * (static_cast<int64_t>(secs) / 60));
}

std::string reminderText(const ShiftReminderEmailDetails& r) {
  return fmt::format("{{{} {} {} {} {} {}}}", r.Name, r.ShiftName, r.Date, r.FoodBank, r.VolunteerEmail,
                     r.EmailSendKey);
}

std::string batchText(const std::vector<ShiftReminderEmailDetails>& batch) {
  std::string out = "[";
  for (size_t i = 0; i < batch.size(); ++i) out += (i ? " " : "") + reminderText(batch[i]);
  return out + "]";
}

// SET NX: true when this sender now holds the reminder.
base::Result<bool> claim(const std::shared_ptr<core::RedisClient>& client, const std::string& key) {
  // The expiry is set together with the key, so a sender that dies after claiming cannot leave the
  // marker behind for good. An error is distinct from false: it means the claim's outcome is
  // unknown.
  return client->Set(key, markerValue(), core::RedisSetOptions{.ttl = kMarkerTTL, .nx = true});
}

// A failed delete is logged and the loop goes on to the other keys. A marker that stays behind
// keeps its person from being reminded until it expires.
void dropClaims(const std::shared_ptr<core::RedisClient>& client, const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    if (auto d = client->Del({k}); !d) {
      FB_PLAIN("Shift-Reminders: Error releasing reminder claim {}. Error {}\n", k, d.error().message);
    }
  }
}

}  // namespace

// Blocks while the queue is at capacity. Closing wakes a blocked caller, and its reminder is then
// dropped without an error.
void ReminderQueue::push(ShiftReminderEmailDetails r) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return items_.size() < capacity_ || closed_; });
  if (closed_) return;
  items_.push_back(std::move(r));
  // Producers and the consumer wait on the same condition variable, so waking just one thread
  // could pick one whose condition still does not hold.
  changed_.notify_all();
}

std::optional<ShiftReminderEmailDetails> ReminderQueue::pop() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !items_.empty() || closed_; });
  // Reached empty only after close. Items left at closing time are still handed out first, so
  // nullopt means that nothing more will come.
  if (items_.empty()) return std::nullopt;
  auto r = std::move(items_.front());
  items_.pop_front();
  changed_.notify_all();
  return r;
}

void ReminderQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

// Chooses SES or SMTP once for the whole pass. The queue is held by shared_ptr because this task
// can outlive the pass that started it.
void shiftReminderEmailSendingThread(std::shared_ptr<ReminderQueue> queue) {
  const auto started = std::chrono::steady_clock::now();
  const bool ses = messaging::IsUsingAmazonSES() && messaging::IsTemplateInSES("ShiftStartingSoon");
  auto client = core::GetRedis();
  // Pops until the queue is closed, not just until it is empty, so a producer waiting for room
  // gets on. Discarded reminders were never claimed, which leaves them open to a later pass.
  auto discardAll = [&] {
    while (auto r = queue->pop()) FB_PLAIN("Shift-Reminders: Discarding reminder: {}", reminderText(*r));
  };
  if (!client) {
    discardAll();
    return;
  }
  std::optional<messaging::SMTPConnection> conn;
  if (!ses) {
    auto dialer = messaging::GetEmailDialer();
    if (!dialer) {
      discardAll();
      return;
    }
    conn.emplace(*dialer);
  }
  int64_t sent = 0, batches = 0;
  bool connected = false;
  std::vector<ShiftReminderEmailDetails> batch;
  // Set an hour back so that the first flush does not wait.
  auto lastBatch = std::chrono::steady_clock::now() - 1h;
  auto flush = [&] {
    // Spaces out SES batches: if the last one ended 0.4 s ago, this sleeps a full second, not the
    // remaining 0.6 s.
    if (std::chrono::steady_clock::now() - lastBatch < 1s) std::this_thread::sleep_for(1s);
    if (auto st = messaging::SendShiftReminderEmailSES(batch); !st) {
      FB_PLAIN("Shift-Reminders: Failed to send batch of reminder\nShift-Reminders: Error:{}\nShift-Reminders: Shifts {}\n",
               st.error().message, batchText(batch));
      // Nobody in it was reminded: the next pass takes them again.
      std::vector<std::string> keys;
      for (const auto& r : batch) keys.push_back(r.EmailSendKey);
      dropClaims(client, keys);
      // These were counted when they joined the batch. With 25 reminders in batches of 10, 10 and
      // 5, a failed second batch leaves sent at 15, while batches still ends at 3.
      sent -= static_cast<int64_t>(batch.size());
    }
    lastBatch = std::chrono::steady_clock::now();
    batch.clear();
    ++batches;
  };
  while (auto r = queue->pop()) {
    // Claiming comes before sending, so of two senders holding the same reminder only one gets
    // true and mails it. If Redis fails here the reminder is skipped, not sent unmarked.
    auto claimed = claim(client, r->EmailSendKey);
    if (!claimed) {
      FB_PLAIN("Shift-Reminders: Error recording email reminder as sent. Error {}\n", claimed.error().message);
      continue;
    }
    // Another sender holds it, or it was sent already.
    if (!*claimed) continue;
    if (ses) {
      batch.push_back(std::move(*r));
      ++sent;
      if (batch.size() == 10) flush();
      continue;
    }
    if (auto st = messaging::SendShiftReminder(*r, *conn); !st) {
      dropClaims(client, {r->EmailSendKey});
      // The connection opens at the first send: when that cannot reach the server, nothing of this
      // pass goes out, and the next pass takes everyone again.
      if (!connected && messaging::IsDialFailure(st.error())) {
        FB_PLAIN("Shift-Reminders: Failed to dial email server: {}", st.error().message);
        FB_PLAIN("Shift-Reminders: Discarding reminder: {}", reminderText(*r));
        discardAll();
        conn->Close();
        return;
      }
      FB_PLAIN("Shift-Reminders: Failed to send reminder: {}", st.error().message);
      continue;
    }
    connected = true;
    ++sent;
  }
  // Sends the last batch of fewer than 10, which the loop never flushes.
  if (ses && !batch.empty()) flush();
  if (conn) conn->Close();
  FB_PLAIN("Shift-Reminders: Sent {} shift reminder emails in {} batches, took {}\n", sent, batches,
           durationText(std::chrono::steady_clock::now() - started));
}

// Mails the shift's anonymous volunteers directly, bypassing the queue, and returns how many were
// sent. Errors skip one person, or the whole shift if loading fails, and are not passed to the
// caller.
int64_t sendAnonymousShiftReminders(const logging::Context& ctx, Shift& shift,
                                    const std::shared_ptr<core::RedisClient>& client) {
  auto people = getAnonymousVolunteersForShift_DB(shift.ShiftID);
  if (!people) {
    FB_PLAIN("Shift-Reminders: Error loading anonymous volunteers for shift {}. Error {}\n", shift.ShiftID,
             people.error().message);
    return 0;
  }
  int64_t count = 0;
  for (const auto& a : *people) {
    if (!a.canReceiveAlertEmail()) continue;
    const std::string key = sentKey(shift.ShiftID, fmt::format("a{}", a.ID));
    auto exists = client->Do({"EXISTS", key});
    if (!exists) {
      FB_PLAIN("Shift-Reminders: Error checking anonymous reminder dedupe key. Error {}\n", exists.error().message);
      continue;
    }
    if (exists->integer > 0) continue;
    auto sent = SendAnonShiftReminderAlert(ctx, a.ID, shift);
    if (!sent) {
      FB_PLAIN("Shift-Reminders: Error sending anonymous reminder. Error {}\n", sent.error().message);
      continue;
    }
    // False means no reminder went out, so the person is neither marked nor counted.
    if (!*sent) continue;
    if (auto st = client->Set(key, markerValue(), core::RedisSetOptions{.ttl = kMarkerTTL}); !st) {
      FB_PLAIN("Shift-Reminders: Error recording anonymous reminder as sent. Error {}\n", st.error().message);
    }
    ++count;
  }
  return count;
}

// Queues reminders for one food bank under its own lock. A lock held elsewhere counts as success,
// so the caller moves on to the next food bank.
base::Status GenerateShiftEmailsForFoodbank(ReminderQueue& queue, foodbanks::FoodBank& fb) {
  const auto started = std::chrono::steady_clock::now();
  const auto ctx = logging::Context::Background();
  auto client = core::GetRedis();
  if (!client) return base::Fail("redis unavailable");
  const std::string lockKey = fmt::format("foodbank:shift:email:lock:{}", fb.ID);
  auto locked = core::GetRedisLock(lockKey, ctx, client, /*wait=*/false, 15min);
  if (!locked) return base::Fail(locked.error());
  if (!*locked) {
    FB_PLAIN("Shift-Reminders: Shift reminders locked for {}", fb.ID);
    return {};
  }
  // Created only once the lock is held, so each return below releases it.
  core::RedisLockGuard release(lockKey, ctx, client, /*del=*/true);

  const int64_t now = base::NowUnix();
  // Window in Unix seconds: a pass at 12:00 covers up to 15:00, 10800 seconds later.
  auto shifts = GetShiftsForFoodBankAdmin(fb.ID, now, now + 3 * 3600);
  if (!shifts) return base::Fail(shifts.error());
  auto zone = fb.GetTimezone();
  if (!zone) return base::Fail(zone.error());
  FB_PLAIN("Shift-Reminders: Generating shift reminders for {} shifts at foodbank {}\n", shifts->size(), fb.ID);
  int64_t count = 0;
  for (auto& s : *shifts) {
    if (auto st = s.PopulateVolunteersForShift(); !st) return st;
    // Start time as the food bank's wall clock: 1709667000 in a New York zone reads "2024-03-05
    // 14:30:00".
    const std::string date =
        date::format("%Y-%m-%d %H:%M:%S", date::make_zoned(*zone, std::chrono::sys_seconds{std::chrono::seconds{s.StartUnix}}));
    for (const auto& v : s.VolunteersSignedUp) {
      if (!v->EmailAlerts) {
        FB_PLAIN("Shift-Reminders: Skipping shift reminders for volunteer {} because they have email alerts disabled\n",
                 v->ID);
        continue;
      }
      const std::string key = sentKey(s.ShiftID, std::to_string(v->ID));
      // An early filter that spares the queue; the sender's claim makes the final decision.
      auto exists = client->Do({"EXISTS", key});
      if (!exists) return base::Fail(exists.error());
      if (exists->integer > 0) continue;
      // May block when 500 reminders are waiting, with the food bank's lock still held.
      queue.push(ShiftReminderEmailDetails{.Name = v->FirstName + " " + v->LastName,
                                           .ShiftName = s.Role,
                                           .Date = date,
                                           .FoodBank = fb.Name,
                                           .VolunteerEmail = v->Email,
                                           .EmailSendKey = key});
      ++count;
    }
    s.Foodbank = std::make_shared<foodbanks::FoodBank>(fb);
    count += sendAnonymousShiftReminders(ctx, s, client);
  }
  FB_PLAIN("Shift-Reminders: Generated {} shift reminders for fb {}. Took {}\n", count, fb.ID,
           durationText(std::chrono::steady_clock::now() - started));
  return {};
}

// Without Redis nothing is sent, since neither the locks nor the markers would work. Finding the
// global lock taken is a normal outcome and returns success.
base::Status SendAllShiftReminders() {
  const auto started = std::chrono::steady_clock::now();
  const auto ctx = logging::Context::Background();
  logging::Info(ctx, "Starting shift reminder job", "module", kReminderModule);
  auto client = core::GetRedis();
  if (!client) {
    logging::Error(ctx, "Redis unavailable — skipping shift reminders to avoid duplicate sending", "module", kReminderModule);
    return base::Fail("redis unavailable");
  }
  const std::string holder = std::to_string(core::MyServerDetails().ID);
  auto got = core::GetRedisLockWithValue(std::string(kGlobalLock), 25min, holder);
  if (got.err) {
    logging::Error(ctx, "Error acquiring shift-reminder lock — skipping cycle", "module", kReminderModule, "error", *got.err);
    return base::Fail(*got.err);
  }
  if (!got.value) {
    logging::Info(ctx, "Shift-reminder lock held by another pod — skipping cycle", "module", kReminderModule);
    return {};
  }
  logging::Info(ctx, "Shift-reminder lock acquired", "module", kReminderModule);
  // Gets the same holder value the lock was taken with, this server's ID.
  core::RedisLockGuard release(std::string(kGlobalLock), client, holder);
  auto queue = std::make_shared<ReminderQueue>(kReminderQueueCapacity);
  // Closes the queue on every way out, including the error returns below; otherwise the sender
  // would wait in pop forever. Declared after the lock guard, so it runs before the lock is
  // released.
  struct CloseOnExit {
    ReminderQueue& q;
    ~CloseOnExit() { q.close(); }
  } closer{*queue};
  base::Go("shiftReminderEmailSendingThread", [queue] { shiftReminderEmailSendingThread(queue); });

  auto banks = foodbanks::getAllFoodbanks_DB(/*activeOnly=*/true);
  if (!banks) {
    logging::Error(ctx, "Error fetching foodbanks for shift reminders", "module", kReminderModule, "error", banks.error());
    return base::Fail(banks.error());
  }
  for (auto& fb : *banks) {
    if (auto st = GenerateShiftEmailsForFoodbank(*queue, fb); !st) {
      logging::Error(ctx, "Error generating shift emails for foodbank", "module", kReminderModule, "foodbank_id", fb.ID,
                     "error", st.error());
      return st;
    }
  }
  // Marks the end of producing: the sender may still be draining the queue at this point.
  logging::Info(ctx, "Shift reminders sent", "module", kReminderModule, "duration",
                durationText(std::chrono::steady_clock::now() - started));
  return {};
}

}  // namespace shifts
