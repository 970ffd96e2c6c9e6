// The opening periods and mission statement behind a food bank's homepage.
#include <fmt/format.h>

#include "database/database.h"
#include "database/rows.h"
#include "foodbanks/foodbank.h"
#include "helpers/list_diff.h"
#include "http/bind.h"

namespace foodbanks {

// Turns opening periods and the mission statement into JSON and back, and reads and stores them in
// the tables foodbankHomepage and foodbankAvailibility. In memory a time is an hour and a minute;
// in the table it is one integer, hour * 100 + minute, so 9:30 is stored as 930, and each query
// here converts between the two. A save compares the given periods with the stored ones and writes
// only the difference, inside one transaction. The id built here joins the day and both times, so
// two periods share it only when they agree in every value.
std::string FoodbankAvailability::GetId() const {
  return fmt::format("{}_{}:{}-{}:{}", DayOfWeek, OpenHour, OpenMinute, CloseHour, CloseMinute);
}

void to_json(nlohmann::ordered_json& j, const FoodbankAvailability& a) {
  j = nlohmann::ordered_json{{"dayOfWeek", a.DayOfWeek},
                     {"openHour", a.OpenHour},
                     {"openMinute", a.OpenMinute},
                     {"closeHour", a.CloseHour},
                     {"closeMinute", a.CloseMinute}};
}
// The day and both times (hour * 100 + minute) are stored in INT columns.
void from_json(const nlohmann::ordered_json& j, FoodbankAvailability& a) {
  a.DayOfWeek = http::intField<int32_t>(j, "dayOfWeek");
  a.OpenHour = http::intField<int32_t>(j, "openHour");
  a.OpenMinute = http::intField<int32_t>(j, "openMinute");
  a.CloseHour = http::intField<int32_t>(j, "closeHour");
  a.CloseMinute = http::intField<int32_t>(j, "closeMinute");
  // The sum is formed in 64 bits, so the range check sees the true value before it reaches the INT
  // column. Hour 21474836 with minute 47 gives 2147483647 and just fits; minute 48 is refused.
  if (!std::in_range<int32_t>(a.OpenHour * 100 + a.OpenMinute)) http::refuseField("openHour", "time is out of range");
  if (!std::in_range<int32_t>(a.CloseHour * 100 + a.CloseMinute)) {
    http::refuseField("closeHour", "time is out of range");
  }
}

// The image path that the read below fills in as the third member is not part of this JSON, in
// either direction.
void to_json(nlohmann::ordered_json& j, const FoodbankHomepageStaticValues& v) {
  j = nlohmann::ordered_json{{"missionStatement", v.MissionStatement}, {"availability", v.Availability}};
}
void from_json(const nlohmann::ordered_json& j, FoodbankHomepageStaticValues& v) {
  if (!j.is_object()) http::refuseBody("homepage values must be a JSON object");
  v.MissionStatement = http::textField(j, "missionStatement", http::kTextColumn);
  // Cleared first, so an object that is reused does not keep its old periods when the key is
  // missing or null. Such a body therefore means "no periods", and saving it removes the stored
  // ones.
  v.Availability.clear();
  if (auto it = j.find("availability"); it != j.end() && !it->is_null()) {
    v.Availability = it->get<std::vector<FoodbankAvailability>>();
  }
}

constexpr std::string_view kSelectAvailability =
    "SELECT dayOfWeek, openTime, closeTime FROM foodbankAvailibility WHERE foodbankID = ? ORDER BY dayOfWeek, openTime";

// With a transaction the query runs inside it and sees that transaction's own uncommitted changes;
// with nullptr it uses a read-only handle. The periods come back ordered by day, then by opening
// time.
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
    // Undoes the stored form: 1745 / 100 is 17 and 1745 % 100 is 45.
    return FoodbankAvailability{day, open / 100, open % 100, close / 100, close % 100};
  });
}

constexpr std::string_view kSelectHomepage =
    "SELECT missionStatment, imagePath FROM foodbankHomepage WHERE foodbankID = ?";

base::Result<FoodbankHomepageStaticValues> GetFoodbankHomepageStaticValues_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // Both columns may be NULL, hence the optionals; a NULL becomes an empty string in the result.
  std::optional<std::string> mission, image;
  if (auto st = (*db)->QueryRow(kSelectHomepage, fbID).Scan(mission, image); !st) return base::Fail(st.error());
  FoodbankHomepageStaticValues out{mission.value_or(""), {}, image.value_or("")};
  auto periods = getFoodbankAvailibility_DB(fbID, nullptr);
  if (!periods) return base::Fail(periods.error());
  out.Availability = std::move(*periods);
  return out;
}

// The image path counts only when the row is first inserted. For a food bank that already has a
// row, just the statement changes and the stored path stays.
constexpr std::string_view kUpsertHomepage =
    "INSERT INTO foodbankHomepage (foodbankID, missionStatment, imagePath) VALUES (?, ?, ?) "
    "ON DUPLICATE KEY UPDATE missionStatment = VALUES(missionStatment)";
constexpr std::string_view kDeleteAvailability =
    "DELETE FROM foodbankAvailibility WHERE foodbankID = ? AND dayOfWeek = ? AND openTime = ? AND closeTime = ?";
constexpr std::string_view kInsertAvailability =
    "INSERT INTO foodbankAvailibility (foodbankID, dayOfWeek, openTime, closeTime) VALUES (?, ?, ?, ?)";

base::Status UpdateFoodbankHomepageStaticValues_DB(int64_t fbID, const FoodbankHomepageStaticValues& values,
                                                   database::Tx* tx) {
  // In the caller's transaction, or in one of its own that rolls back on any failure.
  return database::InTx(tx, [&](database::Tx& txn) -> base::Status {
    // Only the ID is set, as this record exists just to ask for LogoPath; nothing is loaded from
    // the database.
    FoodBank fb;
    fb.ID = fbID;
    if (auto res = txn.Exec(kUpsertHomepage, fbID, values.MissionStatement, fb.LogoPath()); !res) {
      return base::Fail(res.error());
    }
    // Read through the same transaction as the writes below, so the comparison and the changes
    // work on one state.
    auto stored = getFoodbankAvailibility_DB(fbID, &txn);
    if (!stored) return base::Fail(stored.error());
    auto changes = helpers::IdentifyArrayChangesS(*stored, values.Availability);
    // A period is deleted by its day and both times, so the other periods of the same day stay.
    for (const auto& p : changes.removed) {
      if (auto res = txn.Exec(kDeleteAvailability, fbID, p.DayOfWeek, p.OpenHour * 100 + p.OpenMinute,
                              p.CloseHour * 100 + p.CloseMinute);
          !res) {
        return base::Fail(res.error());
      }
    }
    for (const auto& p : changes.added) {
      if (auto res = txn.Exec(kInsertAvailability, fbID, p.DayOfWeek, p.OpenHour * 100 + p.OpenMinute,
                              p.CloseHour * 100 + p.CloseMinute);
          !res) {
        return base::Fail(res.error());
      }
    }
    return {};
  });
}

}  // namespace foodbanks
