// The opening periods and mission statement behind a food bank's homepage.
#include <fmt/format.h>

#include "database/database.h"
#include "database/rows.h"
#include "foodbanks/foodbank.h"
#include "helpers/list_diff.h"

namespace foodbanks {

std::string FoodbankAvailability::GetId() const {
  return fmt::format("{}_{}:{}-{}:{}", DayOfWeek, OpenHour, OpenMinute, CloseHour, CloseMinute);
}

void to_json(nlohmann::json& j, const FoodbankAvailability& a) {
  j = nlohmann::json{{"dayOfWeek", a.DayOfWeek},
                     {"openHour", a.OpenHour},
                     {"openMinute", a.OpenMinute},
                     {"closeHour", a.CloseHour},
                     {"closeMinute", a.CloseMinute}};
}
void from_json(const nlohmann::json& j, FoodbankAvailability& a) {
  a.DayOfWeek = j.value("dayOfWeek", int64_t{0});
  a.OpenHour = j.value("openHour", int64_t{0});
  a.OpenMinute = j.value("openMinute", int64_t{0});
  a.CloseHour = j.value("closeHour", int64_t{0});
  a.CloseMinute = j.value("closeMinute", int64_t{0});
}

void to_json(nlohmann::json& j, const FoodbankHomepageStaticValues& v) {
  j = nlohmann::json{{"missionStatement", v.MissionStatement}, {"availability", v.Availability}};
}
void from_json(const nlohmann::json& j, FoodbankHomepageStaticValues& v) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "homepage values must be a JSON object", &j);
  v.MissionStatement = j.value("missionStatement", std::string{});
  v.Availability.clear();
  if (auto it = j.find("availability"); it != j.end() && !it->is_null()) {
    v.Availability = it->get<std::vector<FoodbankAvailability>>();
  }
}

constexpr std::string_view kSelectAvailability =
    "SELECT dayOfWeek, openTime, closeTime FROM foodbankAvailibility WHERE foodbankID = ? ORDER BY dayOfWeek, openTime";

base::Result<std::vector<FoodbankAvailability>> getFoodbankAvailibility_DB(int64_t fbID, database::Tx* tx) {
  base::Result<database::Rows> rows;
  if (tx != nullptr) {
    rows = tx->Query(kSelectAvailability, fbID);
  } else {
    auto db = database::GetDB(/*readOnly=*/true);
    if (!db) return base::Fail(db.error());
    rows = (*db)->Query(kSelectAvailability, fbID);
  }
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<FoodbankAvailability> {
    int64_t day = 0, open = 0, close = 0;
    if (auto st = row.Scan(day, open, close); !st) return base::Fail(st.error());
    return FoodbankAvailability{day, open / 100, open % 100, close / 100, close % 100};
  });
}

constexpr std::string_view kSelectHomepage =
    "SELECT missionStatment, imagePath FROM foodbankHomepage WHERE foodbankID = ?";

base::Result<FoodbankHomepageStaticValues> GetFoodbankHomepageStaticValues_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  std::optional<std::string> mission, image;
  if (auto st = (*db)->QueryRow(kSelectHomepage, fbID).Scan(mission, image); !st) return base::Fail(st.error());
  FoodbankHomepageStaticValues out{mission.value_or(""), {}, image.value_or("")};
  auto periods = getFoodbankAvailibility_DB(fbID, nullptr);
  if (!periods) return base::Fail(periods.error());
  out.Availability = std::move(*periods);
  return out;
}

constexpr std::string_view kUpsertHomepage =
    "INSERT INTO foodbankHomepage (foodbankID, missionStatment, imagePath) VALUES (?, ?, ?) "
    "ON DUPLICATE KEY UPDATE missionStatment = VALUES(missionStatment)";
constexpr std::string_view kDeleteAvailability =
    "DELETE FROM foodbankAvailibility WHERE foodbankID = ? AND dayOfWeek = ? AND openTime = ? AND closeTime = ?";
constexpr std::string_view kInsertAvailability =
    "INSERT INTO foodbankAvailibility (foodbankID, dayOfWeek, openTime, closeTime) VALUES (?, ?, ?, ?)";

base::Status UpdateFoodbankHomepageStaticValues_DB(int64_t fbID, const FoodbankHomepageStaticValues& values,
                                                   database::Tx* tx) {
  std::optional<database::Tx> own;
  if (tx == nullptr) {
    auto begun = database::GetTx();
    if (!begun) return base::Fail(begun.error());
    own.emplace(std::move(*begun));
    tx = &*own;
  }
  // On every failure below an own transaction rolls back as it goes out of scope.
  FoodBank fb;
  fb.ID = fbID;
  if (auto res = tx->Exec(kUpsertHomepage, fbID, values.MissionStatement, fb.LogoPath()); !res) {
    return base::Fail(res.error());
  }
  auto stored = getFoodbankAvailibility_DB(fbID, tx);
  if (!stored) return base::Fail(stored.error());
  auto changes = helpers::IdentifyArrayChangesS(*stored, values.Availability);
  for (const auto& p : changes.removed) {
    if (auto res = tx->Exec(kDeleteAvailability, fbID, p.DayOfWeek, p.OpenHour * 100 + p.OpenMinute,
                            p.CloseHour * 100 + p.CloseMinute);
        !res) {
      return base::Fail(res.error());
    }
  }
  for (const auto& p : changes.added) {
    if (auto res = tx->Exec(kInsertAvailability, fbID, p.DayOfWeek, p.OpenHour * 100 + p.OpenMinute,
                            p.CloseHour * 100 + p.CloseMinute);
        !res) {
      return base::Fail(res.error());
    }
  }
  if (own) return own->Commit();
  return {};
}

}  // namespace foodbanks
