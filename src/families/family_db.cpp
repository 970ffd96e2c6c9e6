// The `family` and `members` tables: household reads by id, the household's live members and the
// ownership check that guards every route naming a household.
#include <chrono>

#include <fmt/format.h>

#include "database/database.h"
#include "database/rows.h"
#include "families/family.h"

namespace families {
namespace {

// Every read of a whole household selects these columns, in this order, and scanFamily reads them.
constexpr std::string_view kFamilyColumns =
    "id, PointsAvailable, MonthlyPoints, Address, Children, Infants, Adults, fbID, FamilySize, OtherInfo, "
    "LastName, lastPointRefresh, lastResetPeriod, refreshDay, onlineOrdersEnabled, nextResetDate, external_id, "
    "fulfillment_mode, pickup_appointment_mode, delivery_appointment_mode";

base::Status scanFamily(database::rowScanner& row, Family& f) {
  return row.Scan(f.ID, f.PointsAvailable, f.MonthlyPoints, f.Address, f.Children, f.Infants, f.Adults, f.FBID,
                  f.FamilySize, f.OtherInfo, f.LastName, f.LastPointRefresh, f.LastResetPeriod, f.RefreshDay,
                  f.SupportsOnlineOrders, f.NextResetDate, f.ExternalID, f.FulfillmentMode, f.PickupAppointmentMode,
                  f.DeliveryAppointmentMode);
}

std::string dateText(database::TimePoint t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string timeText(database::TimePoint t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - day)};
  return fmt::format("{}T{:02}:{:02}:{:02}Z", dateText(t), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

const std::string kSelectFamilyByID = fmt::format("SELECT {} FROM family WHERE id = ?", kFamilyColumns);

}  // namespace

base::Result<Family> getFamilyByID_DB(int64_t familyID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  Family f;
  auto row = (*db)->QueryRow(kSelectFamilyByID, familyID);
  if (auto st = scanFamily(row, f); !st) return base::Fail(st.error());
  return f;
}

constexpr std::string_view kSelectMembersOfFamily =
    "SELECT m.id, m.FirstName, m.last_name_override, m.FamilyID, m.emailAlerts, m.email, cd.userName, "
    "m.external_id, m.date_of_birth, m.deleted_at FROM members m LEFT JOIN clientDetail cd ON cd.memberID = m.id "
    "WHERE m.FamilyID = ? AND m.deleted_at IS NULL";

base::Status Family::loadMembers() {
  Members.clear();
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectMembersOfFamily, ID);
  if (!rows) return base::Fail(rows.error());
  return database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    Member m;
    int64_t emailAlerts = 0;
    std::optional<std::string> userName;
    std::optional<database::TimePoint> dateOfBirth, deletedAt;
    if (auto st = row.Scan(m.ID, m.FirstName, m.LastNameOverride, m.FamilyID, emailAlerts, m.Email, userName,
                           m.ExternalID, dateOfBirth, deletedAt);
        !st) {
      return st;
    }
    m.EmailAlerts = emailAlerts > 0;
    m.Username = userName.value_or("");
    if (dateOfBirth) m.DateOfBirth = dateText(*dateOfBirth);
    if (deletedAt) m.DeletedAt = timeText(*deletedAt);
    Members.push_back(std::move(m));
    return {};
  });
}

constexpr std::string_view kCountFamilyInFoodbank = "SELECT COUNT(*) FROM family WHERE id = ? AND fbID = ?";

base::Result<bool> doesFamilyBelongToFB_DB(int64_t familyID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountFamilyInFoodbank, familyID, fbID).Scan(n); !st) return base::Fail(st.error());
  return n > 0;
}

// Family groups with online ordering on will also let their households order; until groups are
// stored, the household's own switch decides alone.
base::Result<bool> Family::CanOrderOnline() { return SupportsOnlineOrders; }

}  // namespace families
