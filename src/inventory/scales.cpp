/*
 * Database reads that link scales to food banks, plus the key of a scale's last reading. A scale
 * row holds no food bank in these queries; ownership runs through the device whose device_uuid it
 * shares, so both queries join iot_devices. Both use the read-only connection and turn each row
 * into a value, passing on the first error they meet.
 */
#include "inventory/scales.h"

#include <fmt/format.h>

#include "database/database.h"
#include "database/rows.h"

namespace inventory {

// For scale 7 the key is "foodbank:scale:7:weight". The scale service uses the same text, so the
// format cannot change on this side alone.
std::string scaleWeightKey(int64_t scaleID) { return fmt::format("foodbank:scale:{}:weight", scaleID); }

// COALESCE falls back to scale_id only when friendly_name is NULL; an empty friendly name is kept
// as it is.
constexpr std::string_view kScalesForFB =
    "SELECT s.id, COALESCE(s.friendly_name, s.scale_id), d.foodbank_id FROM scales s "
    "JOIN iot_devices d ON d.device_uuid = s.device_uuid WHERE d.foodbank_id = ?";

base::Result<std::vector<Scale>> getScalesForFoodbank_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kScalesForFB, fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<Scale> {
    Scale s;
    // Scan fills the fields by position, so their order must follow the SELECT list.
    if (auto st = r.Scan(s.ID, s.Name, s.FoodbankID); !st) return base::Fail(st.error());
    return s;
  });
}

// DISTINCT collapses repeated owners when several device rows match the scale. A scale with no
// matching device yields no rows.
constexpr std::string_view kFoodbanksOfScale =
    "SELECT DISTINCT d.foodbank_id FROM scales s JOIN iot_devices d ON d.device_uuid = s.device_uuid WHERE s.id = ?";

base::Result<std::vector<int64_t>> getFoodbankIDsByScaleID_DB(int64_t scaleID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kFoodbanksOfScale, scaleID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<int64_t> {
    int64_t id = 0;
    if (auto st = r.Scan(id); !st) return base::Fail(st.error());
    return id;
  });
}

}  // namespace inventory
