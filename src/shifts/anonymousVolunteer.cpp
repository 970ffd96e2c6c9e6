// The anonymous volunteer record: its JSON form, consent texts and the staff editing rules.
#include "shifts/anonymousVolunteer.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/rfc3339.h"
#include "core/email_address.h"

namespace shifts {
namespace {

// Moves an index in from each end and copies what lies between, so " Ann " gives b=1, e=4 and
// "Ann". Blank or empty input ends with b equal to e and yields an empty string.
std::string trimmed(std::string_view s) {
  // std::isspace is undefined for negative values other than EOF, so bytes above 127 must arrive
  // as unsigned char.
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// A record built in memory and never read back (the create answer) has no stamps yet: the zero
// date-time, as the shift records write an unset stamp.
template <class J>
J timeText(const database::TimePoint& t) {
  if (t == database::TimePoint{}) return J("0001-01-01T00:00:00Z");
  // Flooring drops the fraction: a stamp at 5.9 seconds is written as 5.
  return J(base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)));
}

}  // namespace

// The outer trim also removes the joining space when either name is empty.
std::string AnonymousVolunteer::FullName() const { return trimmed(FirstName + " " + LastName); }

bool AnonymousVolunteer::canReceiveAlertEmail() const {
  return IsActive && !IsUpgraded() && EmailConsentStatus == ANON_CONSENT_CONFIRMED && !trimmed(Email).empty();
}

base::Status AnonymousVolunteer::Validate() const {
  if (trimmed(FirstName).empty()) return base::Fail("first name is required");
  if (trimmed(LastName).empty()) return base::Fail("last name is required");
  if (FirstName.size() > 100 || LastName.size() > 100) return base::Fail("names are limited to 100 characters");
  // An empty or blank address passes, as email is optional; the length and syntax checks see the
  // trimmed text.
  if (const std::string email = trimmed(Email); !email.empty()) {
    if (email.size() > 255) return base::Fail("email is limited to 255 characters");
    if (!core::ParseEmailAddress(email)) return base::Fail("email address is not valid");
  }
  if (Phone.size() > 32) return base::Fail("phone is limited to 32 characters");
  if (FoodbankID <= 0) return base::Fail("anonymous volunteer has an impossible foodbank id");
  return {};
}

// Identity, consent and activity fields of the input are ignored, so a caller cannot change them
// through this method.
bool AnonymousVolunteer::applyStaffEditableFields(const AnonymousVolunteer& input) {
  FirstName = trimmed(input.FirstName);
  LastName = trimmed(input.LastName);
  Phone = trimmed(input.Phone);
  Notes = input.Notes;
  // Must be computed before Email is overwritten, or the comparison would always find them equal.
  // A difference only in letter case or surrounding blanks does not count as a change.
  const bool changed = normalizeEmail(input.Email) != normalizeEmail(Email);
  Email = normalizeEmail(input.Email);
  return changed;
}

std::string ConsentStatusString(int status) {
  switch (status) {
    case ANON_CONSENT_NONE: return "no email on file";
    case ANON_CONSENT_PENDING: return "awaiting confirmation";
    case ANON_CONSENT_CONFIRMED: return "confirmed";
    case ANON_CONSENT_UNSUBSCRIBED: return "unsubscribed";
    // Keeps an unlisted value visible: 7 gives "unknown (7)".
    default: return fmt::format("unknown ({})", status);
  }
}

std::string normalizeEmail(std::string_view email) {
  std::string out = trimmed(email);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

template <class J>
void to_json(J& j, const AnonymousVolunteer& a) {
  // Starts from an empty object; with ordered_json the assignments below fix the key order of the
  // output.
  j = J::object();
  j["id"] = a.ID;
  j["foodbank_id"] = a.FoodbankID;
  j["first_name"] = a.FirstName;
  j["last_name"] = a.LastName;
  j["email"] = a.Email;
  j["phone"] = a.Phone;
  j["notes"] = a.Notes;
  j["email_consent_status"] = a.EmailConsentStatus;
  // An unset optional leaves its key out instead of writing null, here and for the other optionals
  // below.
  if (a.ConsentRequestedAt) j["consent_requested_at"] = timeText<J>(*a.ConsentRequestedAt);
  if (a.ConsentConfirmedAt) j["consent_confirmed_at"] = timeText<J>(*a.ConsentConfirmedAt);
  if (a.UnsubscribedAt) j["unsubscribed_at"] = timeText<J>(*a.UnsubscribedAt);
  j["is_active"] = a.IsActive;
  if (a.LinkedVolunteerID) j["linked_volunteer_id"] = *a.LinkedVolunteerID;
  if (a.CreatedBy) j["created_by"] = *a.CreatedBy;
  j["created_at"] = timeText<J>(a.CreatedAt);
  j["updated_at"] = timeText<J>(a.UpdatedAt);
  j["total_shifts"] = a.TotalShifts;
  j["total_hours"] = a.TotalHours;
  if (a.ShiftMinutesVolunteered) j["shift_minutes_volunteered"] = *a.ShiftMinutesVolunteered;
}
// The template body lives in this source file, so other files can link only against the JSON types
// instantiated here.
template void to_json(nlohmann::json&, const AnonymousVolunteer&);
template void to_json(nlohmann::ordered_json&, const AnonymousVolunteer&);

}  // namespace shifts
