#pragma once
// Volunteers kept by staff without an account of their own: the record, its consent states, the
// rules by which staff edit it, and every statement on the anonymous_volunteers table.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "database/database.h"

namespace shifts {

inline constexpr int ANON_CONSENT_NONE = 0;
inline constexpr int ANON_CONSENT_PENDING = 1;
inline constexpr int ANON_CONSENT_CONFIRMED = 2;
inline constexpr int ANON_CONSENT_UNSUBSCRIBED = 3;

struct AnonymousVolunteer {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  std::string FirstName;
  std::string LastName;
  std::string Email;
  std::string Phone;
  std::string Notes;
  int EmailConsentStatus = ANON_CONSENT_NONE;
  std::optional<database::TimePoint> ConsentRequestedAt;
  std::optional<database::TimePoint> ConsentConfirmedAt;
  std::optional<database::TimePoint> UnsubscribedAt;
  bool IsActive = true;
  std::optional<int64_t> LinkedVolunteerID;
  std::optional<int64_t> CreatedBy;
  database::TimePoint CreatedAt{};
  database::TimePoint UpdatedAt{};
  int64_t TotalShifts = 0;   // filled only by the list
  double TotalHours = 0;     // filled only by the list
  std::optional<double> ShiftMinutesVolunteered;  // filled only by the shift loaders

  std::string FullName() const;
  bool IsUpgraded() const { return LinkedVolunteerID.has_value(); }
  bool canReceiveAlertEmail() const;
  base::Status Validate() const;
  // Copies the names, phone, notes and address staff may edit; true when the address changed.
  bool applyStaffEditableFields(const AnonymousVolunteer& input);
};
template <class J>
void to_json(J& j, const AnonymousVolunteer& a);

std::string ConsentStatusString(int status);
// The SHA-256 digest under which consent tokens are stored and looked up; the links carry the token.
std::string consentTokenDigest(std::string_view token);
std::string normalizeEmail(std::string_view email);

// Scans the sixteen record columns, and with withShiftMinutes a seventeenth nullable minutes column.
base::Result<AnonymousVolunteer> scanAnonymousVolunteerRow(database::rowScanner& row, bool withShiftMinutes);
base::Result<AnonymousVolunteer> scanAnonymousVolunteer(database::rowScanner& row);
base::Result<AnonymousVolunteer> scanAnonymousVolunteerWithShiftMinutes(database::rowScanner& row);

base::Result<int64_t> insertAnonymousVolunteer_DB(const AnonymousVolunteer& a, const std::string& consentToken,
                                                  int64_t createdBy);
base::Status updateAnonymousVolunteer_DB(const AnonymousVolunteer& a, const std::string& consentToken,
                                         bool resetConsent);
base::Result<AnonymousVolunteer> getAnonymousVolunteerByID_DB(int64_t id, int64_t fbID);
base::Result<AnonymousVolunteer> getAnonymousVolunteerByID_DBAnyFoodbank(int64_t id);
base::Result<bool> isAddressUnsubscribedAtFoodbank_DB(int64_t fbID, std::string_view email, int64_t excludeID);
base::Status markAnonymousVolunteerUnsubscribed_DB(int64_t id, int64_t fbID);
base::Result<std::string> getAnonymousVolunteerUnsubscribeToken_DB(int64_t id);
base::Result<std::vector<AnonymousVolunteer>> listAnonymousVolunteers_DB(int64_t fbID, bool includeInactive);
// The no-rows error when no row changed (also when the row already had that state).
base::Status setAnonymousVolunteerActive_DB(int64_t id, int64_t fbID, bool active);
base::Result<AnonymousVolunteer> getAnonymousVolunteerByConsentToken_DB(const std::string& token);
base::Result<AnonymousVolunteer> getAnonymousVolunteerByUnsubscribeToken_DB(const std::string& token);
base::Result<bool> confirmAnonymousVolunteerConsent_DB(const std::string& consentToken,
                                                       const std::string& newUnsubscribeToken);
base::Result<bool> unsubscribeAnonymousVolunteer_DB(const std::string& unsubscribeToken);
base::Result<bool> rotateAnonymousVolunteerConsentToken_DB(int64_t id, int64_t fbID, const std::string& newToken);
base::Result<std::vector<AnonymousVolunteer>> getAnonymousVolunteersForShift_DB(int64_t shiftID);
base::Result<std::map<int64_t, std::vector<AnonymousVolunteer>>> batchGetAnonymousVolunteersForShifts_DB(
    const std::vector<int64_t>& shiftIDs, int64_t fbID);
base::Result<AnonymousVolunteer> anonymousVolunteerBelongsToFoodbank_DB(int64_t id, int64_t fbID);

}  // namespace shifts
