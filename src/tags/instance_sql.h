#pragma once
// Statements on `tag_instances` and `tag_suppressions` that the order and household sides share.
#include <string>
#include <string_view>

namespace tags::sql {

inline constexpr std::string_view kInstanceColumns =
    "ti.id, ti.tagID, ti.entityID, ti.value, ti.origin, ti.appliedBy, UNIX_TIMESTAMP(ti.appliedAt)";
inline constexpr std::string_view kInsertInstance =
    "INSERT INTO tag_instances (tagID, entityID, value, origin, appliedBy, appliedAt) "
    "VALUES (?, ?, ?, ?, ?, FROM_UNIXTIME(?))";
// The replacing write of a pair's suppression.
inline constexpr std::string_view kUpsertSuppression =
    "INSERT INTO tag_suppressions (tagID, entityID, suppressionType, suppressedBy, suppressedAt) "
    "VALUES (?, ?, ?, ?, FROM_UNIXTIME(?)) ON DUPLICATE KEY UPDATE suppressionType = VALUES(suppressionType), "
    "suppressedBy = VALUES(suppressedBy), suppressedAt = VALUES(suppressedAt)";
inline constexpr std::string_view kDeletePairSuppressions =
    "DELETE FROM tag_suppressions WHERE tagID = ? AND entityID = ?";
inline constexpr std::string_view kDeleteInstanceByID = "DELETE FROM tag_instances WHERE id = ?";
inline constexpr std::string_view kCountPairSuppressions =
    "SELECT COUNT(*) FROM tag_suppressions WHERE tagID = ? AND entityID = ?";
inline constexpr std::string_view kUpdateInstanceValue = "UPDATE tag_instances SET value = ? WHERE id = ?";

// "?" once per id, joined by commas; n must be at least 1.
inline std::string inPlaceholders(size_t n) {
  std::string out = "?";
  for (size_t i = 1; i < n; ++i) out += ",?";
  return out;
}

}  // namespace tags::sql
