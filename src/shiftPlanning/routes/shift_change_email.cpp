// One digest e-mail per person and committed shift change (or reinstatement), claimed once in
// Redis so that a second run of the same operation mails nobody twice.
#include "shiftPlanning/routes/shift_change_email.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <date/tz.h>
#include <fmt/format.h>

#include "accounts/records/volunteer.h"
#include "base/background.h"
#include "base/random.h"
#include "core/email_address.h"
#include "core/locks.h"
#include "core/redis.h"
#include "core/server_details.h"
#include "foodbanks/foodbank.h"
#include "messaging/alerts.h"
#include "messaging/email_transport.h"
#include "shifts/routes/anonymousVolunteerEmail.h"

namespace shiftPlanning {

namespace {

constexpr std::string_view kModule = "shifts";
// The placeholder takes the operation id, a colon and the person's key, so a claim covers one
// person in one operation. The two prefixes differ so that a change digest and a reinstatement
// digest can't block each other.
constexpr std::string_view kDigestClaim = "foodbank:shift-digest:{}";
constexpr std::string_view kReinstatedClaim = "foodbank:shift-reinstated:{}";
// How long a claim holds. The same operation run again after 24 hours would find no claim and mail
// its people again.
constexpr std::chrono::hours kClaimTTL{24};

// Text of whitespace alone gives an empty string, which callers use as their test for a missing
// name or address. For two spaces, "Ann" and one space, b is 2 and e is 4, so 4 - 2 + 1 = 3
// characters are kept.
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\n\r\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string myShiftsURL() { return shifts::publicLink("/fb/shift_signup"); }

// Falls back to UTC when the food bank's zone can't be read or is null, so the digest builders get
// a zone to format with and a bad setting doesn't stop the mail.
const date::time_zone* digestZone(foodbanks::FoodBank& fb) {
  auto zone = fb.GetTimezone();
  if (!zone || *zone == nullptr) return date::locate_zone("UTC");
  return *zone;
}

// The value stored with a claim. Claiming and releasing both take it from here, so they agree on
// who holds the key.
std::string serverID() { return std::to_string(core::MyServerDetails().ID); }


// Both spellings carry the same values, and every key is written even when its text is empty. The
// keys are what the templates read, so a renamed or added field has to be changed in both
// spellings and in the templates.
nlohmann::ordered_json changeJSON(const ShiftChangeItem& i, bool recordNames) {
  nlohmann::ordered_json j;
  j[recordNames ? "Moved" : "moved"] = i.Moved;
  j[recordNames ? "Updated" : "updated"] = i.Updated;
  j[recordNames ? "Status" : "status"] = i.Status;
  j[recordNames ? "Role" : "role"] = i.Role;
  j[recordNames ? "When" : "when"] = i.When;
  j[recordNames ? "NewWhen" : "new_when"] = i.NewWhen;
  j[recordNames ? "Reason" : "reason"] = i.Reason;
  return j;
}

nlohmann::ordered_json reinstatedJSON(const ReinstatedShiftItem& i, bool recordNames) {
  nlohmann::ordered_json j;
  j[recordNames ? "Role" : "role"] = i.Role;
  j[recordNames ? "When" : "when"] = i.When;
  return j;
}

// Shared by both kinds of digest and both key spellings. A new field in either data struct reaches
// the templates only if it is added here or in the item helpers above.
nlohmann::ordered_json dataJSON(const shiftDigestData& d, bool recordNames) {
  nlohmann::ordered_json j;
  std::visit(
      [&](const auto& data) {
        j[recordNames ? "Name" : "name"] = data.Name;
        j[recordNames ? "FoodBank" : "foodbank"] = data.FoodBank;
        j[recordNames ? "Subject" : "subject"] = data.Subject;
        // Starts as an explicit array, so a digest without items gives [] and not null.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        using T = std::decay_t<decltype(data)>;
        // The choice must be made at compile time: one struct has Changes and the other has
        // Shifts, so a plain if would not compile for either.
        if constexpr (std::is_same_v<T, ShiftChangesDigestData>) {
          for (const auto& i : data.Changes) list.push_back(changeJSON(i, recordNames));
          j[recordNames ? "Changes" : "changes"] = std::move(list);
        } else {
          for (const auto& i : data.Shifts) list.push_back(reinstatedJSON(i, recordNames));
          j[recordNames ? "Shifts" : "shifts"] = std::move(list);
        }
        j[recordNames ? "MyShiftsURL" : "my_shifts_url"] = data.MyShiftsURL;
        j[recordNames ? "UnsubscribeURL" : "unsubscribe_url"] = data.UnsubscribeURL;
      },
      d);
  return j;
}

// Writes the row that shows what became of one person's e-mail. It returns nothing and only logs
// its own failures, so a missing alert type or a failed insert never changes the result of the
// send.
void recordShiftEmailEvent(const logging::Context& ctx, int64_t fbID, const std::string& alertType, int64_t shiftID,
                           int64_t volunteerID, const std::string& planID, std::string_view status,
                           const std::string& detail) {
  auto type = messaging::getAlertTypeByName(alertType);
  if (!type) {
    logging::Warn(ctx, "shift email: alert type not seeded, skipping visibility row", "module", kModule, "alert_type",
                  alertType, "error", type.error());
    return;
  }
  // The object is put together by hand, so each string goes through dump() to be quoted and
  // escaped. The detail can hold an arbitrary error message; with the replace handler, invalid
  // UTF-8 in it is substituted, where the default handler would throw.
  const std::string context =
      fmt::format("{{\"volunteer_id\":{},\"plan_id\":{},\"status\":{},\"detail\":{}}}", volunteerID,
                  nlohmann::ordered_json(planID).dump(), nlohmann::ordered_json(status).dump(),
                  nlohmann::ordered_json(detail).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (auto id = messaging::insertAlertEvent(fbID, type->ID, "SHIFT", shiftID, context); !id) {
    logging::Warn(ctx, "shift email: failed to write visibility row", "module", kModule, "alert_type", alertType,
                  "error", id.error());
  }
}

// Trimming after joining means a missing half leaves no stray space: an empty first name and "Lee"
// give "Lee".
std::string recipientName(const std::string& first, const std::string& last) { return trimmed(first + " " + last); }

// Has three outcomes: true when the mail was handed over, false when the person was skipped for a
// recorded reason, and an error when loading or sending failed. The dispatcher releases the claim
// only on an error, so a skipped person stays claimed for this plan.
base::Result<bool> sendProfileShiftDigest(const logging::Context& ctx, const foodbanks::FoodBank& fb,
                                          shiftDigest& d, const std::string& planID) {
  accounts::Volunteer v;
  v.ID = d.Person.VolunteerID;
  // Reads the volunteer afresh, so the address, name and alert setting are those at sending time,
  // while IsActive below comes from the plan. A failure here returns before any visibility row is
  // written.
  if (auto st = v.refreshFromDB(); !st) return base::Fail(st.error());
  auto record = [&](std::string_view status, const std::string& detail) {
    recordShiftEmailEvent(ctx, fb.ID, "SHIFT_CHANGES_DIGEST", d.RefShiftID, v.ID, planID, status, detail);
  };
  if (!d.Person.IsActive) {
    record("SKIPPED", "inactive");
    return false;
  }
  if (!v.EmailAlerts) {
    record("SKIPPED", "no_email_alerts");
    return false;
  }
  if (trimmed(v.Email).empty()) {
    record("SKIPPED", "no_address");
    return false;
  }
  // Replaces the name the builder took from the plan with the one just loaded.
  d.Data.Name = trimmed(v.FirstName);
  if (auto st = sendShiftChangeEmail("ShiftChangesDigestV2", recipientName(v.FirstName, v.LastName), v.Email, fb,
                                     d.Data.Subject, d.Data, {});
      !st) {
    record("FAILED", st.error().message);
    return base::Fail(st.error());
  }
  record("SENT", "");
  return true;
}

// Serves both digest types, which share the Name, UnsubscribeURL and Subject members used here.
// The reference shift carries just its two ids; nothing else on it is filled in, so the gated
// sender can't count on its times or role.
template <class Data>
base::Result<bool> sendAnonymousDigest(const logging::Context& ctx, const foodbanks::FoodBank& fb, int64_t anonID,
                                       int64_t refShiftID, const std::string& alertType,
                                       const std::string& templateName, const Data& data) {
  shifts::Shift ref;
  ref.FoodbankID = fb.ID;
  ref.ShiftID = refShiftID;
  return shifts::sendGatedAnonymousEmail(
      ctx, anonID, alertType, &ref,
      [&](const shifts::AnonymousVolunteer& a, const std::string& unsubscribeURL,
          const std::vector<messaging::EmailHeader>& headers) -> base::Status {
        // The name, address and unsubscribe link are known only inside this callback, and the
        // digest is const, so they go on a copy.
        Data copy = data;
        copy.Name = trimmed(a.FirstName);
        copy.UnsubscribeURL = unsubscribeURL;
        return sendShiftChangeEmail(templateName, recipientName(a.FirstName, a.LastName), a.Email, fb,
                                    copy.Subject, copy, headers);
      });
}

// Handles each person on their own: claim, send, and release if the send failed. One person's
// failure is logged and the loop goes on. The claim comes before the send, so two instances
// working on the same plan don't both mail the person.
int dispatchShiftDigests(const logging::Context& ctx, const std::string& planID, const foodbanks::FoodBank& fb,
                         std::vector<shiftDigest>& digests) {
  int sent = 0;
  for (auto& d : digests) {
    // Without a plan id the claim is empty, which claimShiftEmailOnce grants without asking Redis.
    // Such a run is therefore not protected against repeats.
    const std::string claim = planID.empty() ? std::string() : planID + ":" + d.Person.Key;
    if (!claimShiftEmailOnce(ctx, kDigestClaim, claim)) continue;
    base::Result<bool> r = d.Person.Anonymous
                               ? sendAnonymousDigest(ctx, fb, d.Person.AnonymousVolunteerID, d.RefShiftID,
                                                     "SHIFT_CHANGES_DIGEST", "ShiftChangesDigestV2", d.Data)
                               : sendProfileShiftDigest(ctx, fb, d, planID);
    if (!r) {
      logging::Error(ctx, "shift digest: send failed", "module", kModule, "plan_id", planID, "person", d.Person.Key,
                     "error", r.error());
      // Gives the claim back so that a later run of the same plan can try this person again.
      releaseShiftEmailClaim(ctx, kDigestClaim, claim);
      continue;
    }
    // Skipped people return false and are not counted, so the total can be lower than the number
    // of digests.
    if (*r) ++sent;
  }
  logging::Info(ctx, "shift digest: sent", "module", kModule, "plan_id", planID, "foodbank_id", fb.ID, "emails", sent);
  return sent;
}

// The food bank of the source, loaded and kept on it when it has none.
foodbanks::FoodBank* digestFoodbank(shifts::Shift& source, const std::string& planID, std::string_view failure) {
  if (!source.Foodbank) {
    auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), source.FoodbankID);
    if (!fb) {
      logging::Error(logging::Context::Background(), failure, "module", kModule, "plan_id", planID, "foodbank_id",
                     source.FoodbankID, "error", fb.error());
      return nullptr;
    }
    source.Foodbank = std::make_shared<foodbanks::FoodBank>(std::move(*fb));
  }
  // The food bank belongs to the source's shared pointer, so the source must outlive the returned
  // pointer.
  return source.Foodbank.get();
}

// Completes the digests once all items are in, because the subject depends on their number: one
// gives "Changes to your shift at …", three give "Changes to 3 of your shifts at …". Output
// follows the order in which people first appeared, since the map itself sorts by key. Each digest
// is moved out, so byKey must not be read afterwards.
void finishDigest(std::map<std::string, shiftDigest>& byKey, const std::vector<std::string>& order,
                  std::vector<shiftDigest>& out, const std::string& foodbankName) {
  for (const auto& key : order) {
    auto& d = byKey.at(key);
    d.ChangedCount = static_cast<int64_t>(d.Data.Changes.size());
    d.Data.Subject = d.ChangedCount == 1
                         ? fmt::format("Changes to your shift at {}", foodbankName)
                         : fmt::format("Changes to {} of your shifts at {}", d.ChangedCount, foodbankName);
    d.Data.Name = trimmed(d.Person.FirstName);
    out.push_back(std::move(d));
  }
}

// Finds the person's digest or starts one. Only the first call for a key sets the reference shift
// and adds the key to the order; later calls ignore refShiftID. The returned reference stays good
// while others are added, because std::map does not move its elements. A key missing from the
// people gives a person with only the key set.
shiftDigest& digestFor(std::map<std::string, shiftDigest>& byKey, std::vector<std::string>& order,
                       const shiftPlanPeople& people, const std::string& key, int64_t refShiftID,
                       const std::string& foodbankName) {
  auto it = byKey.find(key);
  if (it != byKey.end()) return it->second;
  shiftDigest d;
  if (auto p = people.find(key); p != people.end()) {
    d.Person = p->second;
  } else {
    d.Person.Key = key;
  }
  d.RefShiftID = refShiftID;
  d.Data.FoodBank = foodbankName;
  d.Data.MyShiftsURL = myShiftsURL();
  order.push_back(key);
  return byKey.emplace(key, std::move(d)).first->second;
}

}  // namespace

nlohmann::ordered_json digestJSON(const shiftDigestData& d) { return dataJSON(d, false); }
nlohmann::ordered_json digestRecordFields(const shiftDigestData& d) { return dataJSON(d, true); }

ShiftChangeEmailSender sendShiftChangeEmail = deliverShiftChangeEmail;

// Turns each planned signup into one item and groups the items by person, so somebody with four
// affected shifts gets one e-mail listing four changes. A signup whose source shift is not in the
// plan is passed over before a digest is started for it.
std::vector<shiftDigest> buildShiftChangeDigests(const ShiftDeletePlan& plan, const std::string& foodbankName,
                                                 const date::time_zone* zone) {
  std::map<int64_t, std::optional<int64_t>> rowTargets;
  for (const auto& r : plan.Rows) rowTargets[r.ShiftID] = r.TargetShiftID;
  std::map<std::string, shiftDigest> byKey;
  std::vector<std::string> order;
  for (const auto& s : plan.PlannedSignups) {
    auto src = plan.ShiftsByID.find(s.SourceShiftID);
    if (src == plan.ShiftsByID.end()) continue;
    const auto& source = src->second;
    auto& d = digestFor(byKey, order, plan.People, s.PersonKey, source.ShiftID, foodbankName);
    ShiftChangeItem item{.Status = "Cancelled",
                         .Role = source.Role,
                         .When = formatShiftWindow(source.StartUnix, source.EndUnix, zone)};
    // The signup's own target wins over the one planned for its whole row. If neither exists, or
    // the shift is not in ShiftsByID, target stays null and the reasons below use wording without
    // a date.
    std::optional<int64_t> targetID = s.TargetShiftID ? s.TargetShiftID : rowTargets[s.SourceShiftID];
    const shifts::Shift* target = nullptr;
    if (targetID) {
      if (auto t = plan.ShiftsByID.find(*targetID); t != plan.ShiftsByID.end()) target = &t->second;
    }
    if (s.Outcome == "moved") {
      if (target != nullptr) {
        item.Moved = true;
        item.Status = "Moved";
        item.NewWhen = formatShiftWindow(target->StartUnix, target->EndUnix, zone);
        // The role is named only when it changes with the move, as in the new time followed by "
        // as Driver".
        if (target->Role != source.Role) item.NewWhen += " as " + target->Role;
      }
    } else if (s.Outcome == "cancelled_capacity") {
      item.Reason = target != nullptr
                        ? fmt::format("The shift on {} was full, so this one could not be moved.",
                                      formatShiftDay(target->StartUnix, zone))
                        : "The shift it would have moved to was full.";
    } else if (s.Outcome == "cancelled_conflict") {
      item.Reason = target != nullptr ? fmt::format("You are already signed up for {}, so this one was not moved.",
                                                    formatShiftDay(target->StartUnix, zone))
                                      : "You are already signed up for another shift at that time.";
    } else if (s.Outcome == "cancelled_no_match") {
      item.Reason = "There was no matching shift to move you to.";
    } else {
      // Any outcome not named above is told as a plain cancellation, so a new outcome needs its
      // own branch to be explained differently.
      item.Reason = "This shift has been cancelled.";
    }
    d.Data.Changes.push_back(std::move(item));
  }
  std::vector<shiftDigest> out;
  finishDigest(byKey, order, out, foodbankName);
  return out;
}

// Works like the deletion builder, but takes the new times and role from the plan's row, and the
// old ones from ShiftsByID. A signup needs both; lacking either, it adds no item and starts no
// digest.
std::vector<shiftDigest> buildShiftUpdateDigests(const ShiftUpdatePlan& plan, const std::string& foodbankName,
                                                 const date::time_zone* zone) {
  std::map<int64_t, const ShiftUpdateRow*> rows;
  // Holds pointers into plan.Rows, which works because the plan is not changed during this call.
  for (const auto& r : plan.Rows) rows[r.ShiftID] = &r;
  std::map<std::string, shiftDigest> byKey;
  std::vector<std::string> order;
  for (const auto& s : plan.PlannedSignups) {
    auto src = plan.ShiftsByID.find(s.SourceShiftID);
    auto row = rows.find(s.SourceShiftID);
    if (src == plan.ShiftsByID.end() || row == rows.end()) continue;
    const auto& source = src->second;
    auto& d = digestFor(byKey, order, plan.People, s.PersonKey, source.ShiftID, foodbankName);
    ShiftChangeItem item{.Role = source.Role, .When = formatShiftWindow(source.StartUnix, source.EndUnix, zone)};
    // Losing the place is the only cancellation an update can report; every other outcome is shown
    // as updated.
    if (s.Outcome == "cancelled_capacity") {
      item.Status = "Cancelled";
      item.Reason = "This shift is now full, so your place has been released.";
    } else {
      item.Updated = true;
      item.Status = "Updated";
      // NewWhen stays empty unless the start or the end differs, so a change of role alone shows
      // no new time.
      if (row->second->NewStartUnix != source.StartUnix || row->second->NewEndUnix != source.EndUnix) {
        item.NewWhen = formatShiftWindow(row->second->NewStartUnix, row->second->NewEndUnix, zone);
      }
      if (row->second->NewRole != source.Role) {
        // The item's Role keeps the old name, by which the person knows the shift, and Reason
        // carries the new one.
        item.Reason = fmt::format("This role is now called {}.", row->second->NewRole);
      }
    }
    d.Data.Changes.push_back(std::move(item));
  }
  std::vector<shiftDigest> out;
  finishDigest(byKey, order, out, foodbankName);
  return out;
}

// Groups reinstated shifts by person. Sorting by start first puts each person's list in time order
// and makes their earliest listed shift the reference shift.
std::vector<reinstatedDigest> buildReinstatedDigests(const std::vector<reinstatedShift>& shifts,
                                                     const std::string& foodbankName, const date::time_zone* zone,
                                                     int64_t now) {
  std::vector<reinstatedShift> sorted = shifts;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.Shift.StartUnix < b.Shift.StartUnix; });
  std::map<std::string, reinstatedDigest> byKey;
  std::vector<std::string> order;
  auto add = [&](const std::string& key, int64_t volunteerID, int64_t anonID, const reinstatedShift& r) {
    auto it = byKey.find(key);
    if (it == byKey.end()) {
      reinstatedDigest d{.Key = key, .VolunteerID = volunteerID, .AnonID = anonID, .RefShiftID = r.Shift.ShiftID};
      d.Data.FoodBank = foodbankName;
      d.Data.MyShiftsURL = myShiftsURL();
      order.push_back(key);
      it = byKey.emplace(key, std::move(d)).first;
    }
    it->second.Data.Shifts.push_back(
        {.Role = r.Shift.Role, .When = formatShiftWindow(r.Shift.StartUnix, r.Shift.EndUnix, zone)});
  };
  for (const auto& r : sorted) {
    // Leaves out shifts that have begun, including one starting this very second: with now at
    // 1000, a start of 1000 is dropped and 1001 is kept. Somebody whose shifts have all begun gets
    // no digest.
    if (now >= r.Shift.StartUnix) continue;
    // The prefix keeps the two id spaces apart: volunteer 7 becomes "v7" and anonymous volunteer 7
    // becomes "a7". The unused id stays 0, which the sender later uses to tell them apart.
    for (int64_t id : r.VolunteerIDs) add("v" + std::to_string(id), id, 0, r);
    for (int64_t id : r.AnonIDs) add("a" + std::to_string(id), 0, id, r);
  }
  std::vector<reinstatedDigest> out;
  for (const auto& key : order) {
    auto& d = byKey.at(key);
    d.Data.Subject = d.Data.Shifts.size() == 1
                         ? fmt::format("Your shift at {} is back on", foodbankName)
                         : fmt::format("{} of your shifts at {} are back on", d.Data.Shifts.size(), foodbankName);
    out.push_back(std::move(d));
  }
  return out;
}

// True means go ahead and send. Only a claim already held by an earlier run gives false. When
// Redis reports an error the answer is still true, so an outage may cause a repeated e-mail but
// not a lost one.
bool claimShiftEmailOnce(const logging::Context& ctx, std::string_view keyFormat, const std::string& idPart) {
  if (idPart.empty()) return true;
  const std::string key = fmt::format(fmt::runtime(keyFormat), idPart);
  auto won = core::GetRedisLockWithValue(key, kClaimTTL, serverID());
  if (won.err) {
    logging::Warn(ctx, "shift email: could not claim operation in Redis, sending anyway", "module", kModule, "key",
                  key, "error", *won.err);
    return true;
  }
  if (!won.value) {
    logging::Info(ctx, "shift email: already sent for this operation", "module", kModule, "key", key);
    return false;
  }
  return true;
}

// Needs the same format and id part as the claim, or it builds a different key. The result is
// ignored: if the release fails, the claim is left to lapse by its TTL.
void releaseShiftEmailClaim(const logging::Context& ctx, std::string_view keyFormat, const std::string& idPart) {
  if (idPart.empty()) return;
  (void)core::ReleaseRedisLockWithValue(fmt::format(fmt::runtime(keyFormat), idPart), ctx, core::GetRedis(),
                                        serverID());
}

// A blank food bank name gives the service name alone, so the sender never begins with " via".
std::string shiftEmailSenderName(const foodbanks::FoodBank& fb) {
  const std::string name = trimmed(fb.Name);
  return name.empty() ? "Pellimore" : name + " via Pellimore";
}

// Gives an empty string when the address is blank or can't be parsed, so a badly entered contact
// address costs the reply-to and not the whole e-mail.
std::string shiftEmailReplyTo(const foodbanks::FoodBank& fb) {
  const std::string address = trimmed(fb.Email);
  if (address.empty() || !core::ParseEmailAddress(address)) return {};
  return address;
}

base::Status deliverShiftChangeEmail(const std::string& templateName, const std::string& recipientName,
                                     const std::string& recipientAddress, const foodbanks::FoodBank& fb,
                                     const std::string& subject, const shiftDigestData& data,
                                     const std::vector<messaging::EmailHeader>& headers) {
  // Reports success though nothing is sent. A caller that must tell the two apart has to check the
  // address first, as the profile senders do before they record SENT.
  if (trimmed(recipientAddress).empty()) return {};
  const std::string replyTo = shiftEmailReplyTo(fb);
  const std::string sender = shiftEmailSenderName(fb);
  // Both conditions are needed: with SES in use but the template not stored there, the mail goes
  // by SMTP with the template file.
  if (messaging::IsUsingAmazonSES() && messaging::IsTemplateInSES(templateName)) {
    // The subject parameter is not passed on here; SES gets the subject only as a key inside the
    // JSON. The data's Subject must therefore be filled in, not just the argument.
    return messaging::SendEmailTemplateV2JSONWithSender(sender, recipientName, recipientAddress, templateName, replyTo,
                                                        digestJSON(data), headers);
  }
  auto dialer = messaging::GetEmailDialer();
  if (!dialer) return base::Fail("no email dialer configured");
  // The file is read anew for each send, so an edited template takes effect at once.
  auto body = messaging::RenderBodyTemplate("templates/" + templateName + ".html", digestRecordFields(data));
  if (!body) return base::Fail(body.error());
  messaging::SMTPMessage m{.from = messaging::smtpMailbox(sender, messaging::senderAddr()),
                           .to = {messaging::smtpMailbox(recipientName, recipientAddress)},
                           .replyTo = replyTo,
                           .subject = subject,
                           .headers = headers,
                           .html = std::move(*body)};
  return messaging::DialAndSend(*dialer, m);
}

// The source is taken by value, so a food bank loaded here lands on this copy and not on the
// caller's shift. Running it again with the same plan id mails only people whose claim was never
// made, was released or has lapsed.
void notifyShiftDeletion(const std::string& planID, shifts::Shift source, const ShiftDeletePlan& plan) {
  const auto ctx = logging::Context::Background();
  auto* fb = digestFoodbank(source, planID, "shift digest: could not load foodbank, nobody was emailed");
  if (fb == nullptr) return;
  if (plan.PlannedSignups.empty()) return;
  auto digests = buildShiftChangeDigests(plan, fb->Name, digestZone(*fb));
  dispatchShiftDigests(ctx, planID, *fb, digests);
}

void notifyShiftUpdate(const std::string& planID, shifts::Shift source, const ShiftUpdatePlan& plan) {
  // Checked before the food bank is loaded, so an update that touches no signup costs no query.
  if (plan.PlannedSignups.empty()) return;
  const auto ctx = logging::Context::Background();
  auto* fb = digestFoodbank(source, planID, "shift update digest: could not load foodbank, nobody was emailed");
  if (fb == nullptr) return;
  auto digests = buildShiftUpdateDigests(plan, fb->Name, digestZone(*fb));
  dispatchShiftDigests(ctx, planID, *fb, digests);
}

// Does the same claim, send and release round as the plan digests, for both profile and anonymous
// volunteers, and returns how many e-mails went out. The time now decides which shifts are still
// worth announcing.
int sendShiftReinstatedDigests(const logging::Context& ctx, const std::string& operationID,
                               const foodbanks::FoodBank& fb, const std::vector<reinstatedShift>& shifts,
                               int64_t now) {
  // digestZone takes a non-const food bank and fb is const, hence the copy.
  foodbanks::FoodBank zoneSource = fb;
  auto digests = buildReinstatedDigests(shifts, fb.Name, digestZone(zoneSource), now);
  if (digests.empty()) return 0;
  int sent = 0;
  for (auto& d : digests) {
    // The person's key is always part of the claim, so it is never empty, and even a blank
    // operation id is checked in Redis.
    const std::string claim = operationID + ":" + d.Key;
    if (!claimShiftEmailOnce(ctx, kReinstatedClaim, claim)) continue;
    if (d.AnonID > 0) {
      auto r = sendAnonymousDigest(ctx, fb, d.AnonID, d.RefShiftID, "SHIFT_REINSTATED", "ShiftReinstatedDigest",
                                   d.Data);
      if (!r) {
        logging::Error(ctx, "shift reinstated: anonymous send failed", "module", kModule, "anonymous_volunteer_id",
                       d.AnonID, "error", r.error());
        // Only an error frees the claim. A plain false from the gated send keeps it and is not
        // counted.
        releaseShiftEmailClaim(ctx, kReinstatedClaim, claim);
      } else if (*r) {
        ++sent;
      }
      continue;
    }
    accounts::Volunteer v;
    v.ID = d.VolunteerID;
    if (auto st = v.refreshFromDB(); !st) {
      logging::Error(ctx, "shift reinstated: could not load volunteer", "module", kModule, "volunteer_id",
                     d.VolunteerID, "error", st.error());
      releaseShiftEmailClaim(ctx, kReinstatedClaim, claim);
      continue;
    }
    auto record = [&](std::string_view status, const std::string& detail) {
      recordShiftEmailEvent(ctx, fb.ID, "SHIFT_REINSTATED", d.RefShiftID, v.ID, operationID, status, detail);
    };
    if (!v.EmailAlerts) {
      record("SKIPPED", "no_email_alerts");
      // Skipping keeps the claim, so turning alerts on later does not bring this operation's mail.
      continue;
    }
    if (trimmed(v.Email).empty()) {
      record("SKIPPED", "no_address");
      continue;
    }
    d.Data.Name = trimmed(v.FirstName);
    if (auto st = sendShiftChangeEmail("ShiftReinstatedDigest", recipientName(v.FirstName, v.LastName), v.Email, fb,
                                       d.Data.Subject, d.Data, {});
        !st) {
      record("FAILED", st.error().message);
      // Frees the claim after the FAILED row is written, so a rerun with the same operation id can
      // try again and adds its own row.
      releaseShiftEmailClaim(ctx, kReinstatedClaim, claim);
      continue;
    }
    record("SENT", "");
    ++sent;
  }
  logging::Info(ctx, "shift reinstated: sent", "module", kModule, "operation_id", operationID, "foodbank_id", fb.ID,
                "emails", sent);
  return sent;
}

void notifyShiftsReinstated(shifts::Shift source, const std::vector<reinstatedShift>& shifts, int64_t now) {
  const auto ctx = logging::Context::Background();
  if (!source.Foodbank) {
    auto fb = foodbanks::getFoodbankFromDBByID(ctx, source.FoodbankID);
    if (!fb) {
      logging::Error(ctx, "shift reinstated: could not load foodbank, nobody was emailed", "module", kModule,
                     "foodbank_id", source.FoodbankID, "error", fb.error());
      return;
    }
    source.Foodbank = std::make_shared<foodbanks::FoodBank>(std::move(*fb));
  }
  // Each call gets its own random id, so the claims guard only within one call; calling this twice
  // for the same shifts mails people twice.
  auto operationID = base::NewRandomUUID();
  if (!operationID) {
    logging::Error(ctx, "shift reinstated: could not make an operation id, nobody was emailed", "module", kModule,
                   "error", operationID.error());
    return;
  }
  sendShiftReinstatedDigests(ctx, *operationID, *source.Foodbank, shifts, now);
}

}  // namespace shiftPlanning
