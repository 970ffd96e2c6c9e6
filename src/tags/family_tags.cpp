// Family tags on households: their instances, suppressions, the cart snapshot, the reset expiry and
// the family-change fan-out's entry point.
#include "tags/family_tags.h"

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "base/background.h"
#include "base/clock.h"
#include "database/database.h"
#include "database/rows.h"
#include "observability/logging/logging.h"
#include "tags/instance_reads.h"
#include "tags/instance_sql.h"
#include "tags/tags.h"

namespace tags {
namespace {

using namespace sql;

// Keeps the tags that sit on households, along with the suppressions that hold automatic ones
// back, and gives both their JSON form. A volunteer's apply clears the pair's suppressions, and a
// volunteer's removal of an automatic tag can leave one, which applyAutoFamilyTag_DB then obeys.
// Applying and removing look at the pair's stored state and write inside one transaction; when two
// writers tag at once, the duplicate-key error decides. A points reset ends flagged tags and
// temporary suppressions through expireFamilyTagResetState. Household changes are passed on in the
// background to a function registered beforehand.
template <class J>
void tagToJSON(J& j, const FamilyTagInstance& t) {
  j = J::object();
  j["id"] = t.ID;
  j["tagID"] = t.TagID;
  j["familyID"] = t.FamilyID;
  // Value and applier are written as null when absent, while the tag's own details further down
  // are left out.
  j["value"] = t.Value ? J(*t.Value) : J(nullptr);
  j["origin"] = t.Origin;
  j["appliedBy"] = t.AppliedBy ? J(*t.AppliedBy) : J(nullptr);
  j["appliedAt"] = t.AppliedAt;
  // The name, colour and other tag details are filled by the joined read in
  // getTagInstancesForFamilies_DB. An instance from scanFamilyTagInstance has none of them, so its
  // JSON stops at appliedAt.
  if (!t.TagName.empty()) j["tagName"] = t.TagName;
  if (!t.TagColor.empty()) j["tagColor"] = t.TagColor;
  if (t.TagType) j["tagType"] = *t.TagType;
  if (t.SourceField) j["sourceField"] = *t.SourceField;
  // The flags appear only when true, so a reader has to take a missing one as false.
  if (t.ShowOnCartPicker) j["showOnCartPicker"] = true;
  if (t.ShowInFamilyTable) j["showInFamilyTable"] = true;
  if (t.ShowOnCartSelect) j["showOnCartSelect"] = true;
  if (t.ResetsOnPointReset) j["resetsOnPointReset"] = true;
}

base::Result<FamilyTagInstance> scanFamilyTagInstance(database::rowScanner& row) {
  FamilyTagInstance i;
  // The targets must stay in the column order that pairInstance_tx selects.
  if (auto st = row.Scan(i.ID, i.TagID, i.FamilyID, i.Value, i.Origin, i.AppliedBy, i.AppliedAt); !st) {
    return base::Fail(st.error());
  }
  return i;
}

std::vector<auditLog::EntityRef> familyRefs(int64_t volunteerID, int64_t tagID, int64_t familyID) {
  return {{"volunteer", volunteerID}, {"tag", tagID}, {"family", familyID}};
}

// Atomic because it may be set on one thread and read on another. It stays null until
// SetFamilyChangeWork is called.
std::atomic<FamilyChangeWork> familyChangeWork{nullptr};

}  // namespace

// Both JSON types share the template. ordered_json keeps the keys in the order they were written,
// while plain json sorts them.
void to_json(nlohmann::json& j, const FamilyTagInstance& t) { tagToJSON(j, t); }
void to_json(nlohmann::ordered_json& j, const FamilyTagInstance& t) { tagToJSON(j, t); }

void to_json(nlohmann::ordered_json& j, const FamilyTagSuppression& s) {
  using J = nlohmann::ordered_json;
  j = J::object();
  j["id"] = s.ID;
  j["tagID"] = s.TagID;
  j["familyID"] = s.FamilyID;
  j["suppressionType"] = s.SuppressionType;
  j["suppressedBy"] = s.SuppressedBy ? J(*s.SuppressedBy) : J(nullptr);
  j["suppressedAt"] = s.SuppressedAt;
  if (!s.TagName.empty()) j["tagName"] = s.TagName;
  if (!s.TagColor.empty()) j["tagColor"] = s.TagColor;
}

void to_json(nlohmann::ordered_json& j, const CartFamilyTag& t) {
  j = nlohmann::ordered_json::object();
  j["tagID"] = t.TagID;
  j["name"] = t.Name;
  j["color"] = t.Color;
  // Left out when absent instead of written as null. from_json accepts either form as "no value".
  if (t.Value) j["value"] = *t.Value;
}

// Missing keys fall back to 0 and empty strings, so a partial snapshot still loads. A key that is
// present with the wrong type makes j.value throw, except for "value", which is skipped unless it
// is a string.
void from_json(const nlohmann::ordered_json& j, CartFamilyTag& t) {
  t.TagID = j.value("tagID", int64_t{0});
  t.Name = j.value("name", std::string{});
  t.Color = j.value("color", std::string{});
  if (auto it = j.find("value"); it != j.end() && it->is_string()) t.Value = it->get<std::string>();
}

base::Result<std::map<int64_t, std::vector<FamilyTagInstance>>> getTagInstancesForFamilies_DB(
    const std::vector<int64_t>& familyIDs) {
  return instancesOfEntities_DB<FamilyTagInstance>(
      "family",
      "t.name, t.color, t.tagType, t.sourceField, t.showOnCartPicker, t.showInFamilyTable, t.showOnCartSelect, "
      "t.resetsOnPointReset",
      familyIDs, [](database::rowScanner& row, FamilyTagInstance& i) -> base::Result<int64_t> {
        int64_t type = 0;
        // The first seven targets are the instance's own columns and the other eight follow the
        // column list passed above, so the list and the targets must change together. The returned
        // FamilyID is the key the instances are grouped by.
        if (auto s = row.Scan(i.ID, i.TagID, i.FamilyID, i.Value, i.Origin, i.AppliedBy, i.AppliedAt, i.TagName,
                              i.TagColor, type, i.SourceField, i.ShowOnCartPicker, i.ShowInFamilyTable,
                              i.ShowOnCartSelect, i.ResetsOnPointReset);
            !s) {
          return base::Fail(s.error());
        }
        i.TagType = type;
        return i.FamilyID;
      });
}

// entityID alone doesn't tell what kind of thing is tagged, so the entityType test keeps out a tag
// of another kind whose entity has the same number. Deleted tags and those not flagged for the
// cart are left out too.
constexpr std::string_view kCartSnapshot =
    "SELECT t.id, t.name, t.color, ti.value FROM tag_instances ti JOIN tags t ON t.id = ti.tagID "
    "WHERE ti.entityID = ? AND t.entityType = 'family' AND t.deletedAt IS NULL AND t.showOnCartSelect = 1 "
    "ORDER BY t.name ASC";

base::Result<std::vector<CartFamilyTag>> getCartFamilyTagSnapshot_DB(int64_t familyID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kCartSnapshot, familyID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<CartFamilyTag> {
    CartFamilyTag t;
    if (auto st = row.Scan(t.TagID, t.Name, t.Color, t.Value); !st) return base::Fail(st.error());
    return t;
  });
}

base::Result<std::optional<FamilyTagInstance>> getFamilyTagInstanceByTagAndFamily_tx(database::Tx& tx, int64_t tagID,
                                                                                      int64_t familyID) {
  // Reads through the caller's transaction, so that the check and the write that depends on it
  // belong to the same unit.
  return pairInstance_tx<FamilyTagInstance>(tx, tagID, familyID, scanFamilyTagInstance);
}

// Returns true only when a new instance was stored. On false the household already had the tag,
// and inst has been overwritten with the stored row, including its value, origin and applier.
base::Result<bool> applyTagToFamily_DB(FamilyTagInstance& inst, int64_t volunteerID, int64_t fbID,
                                       const std::string& clientIP) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto fail = [&](base::Error e) -> base::Result<bool> {
    (void)tx->Rollback();
    return base::Fail(std::move(e));
  };
  auto existing = getFamilyTagInstanceByTagAndFamily_tx(*tx, inst.TagID, inst.FamilyID);
  if (!existing) return fail(existing.error());
  if (*existing) {
    inst = **existing;
    if (auto st = tx->Commit(); !st) return base::Fail(st.error());
    return false;
  }
  // Applying by hand overrides an earlier suppression; if it stayed, applyAutoFamilyTag_DB would
  // go on skipping the pair. It shares the insert's transaction, so a failed insert brings the
  // suppression back.
  if (auto r = tx->Exec(kDeletePairSuppressions, inst.TagID, inst.FamilyID); !r) return fail(r.error());
  auto ins =
      tx->Exec(kInsertInstance, inst.TagID, inst.FamilyID, inst.Value, inst.Origin, inst.AppliedBy, inst.AppliedAt);
  if (!ins) {
    if (!isDuplicateKey(ins.error())) return fail(ins.error());
    // Another writer tagged the household meanwhile: it already carries the tag.
    (void)tx->Rollback();
    // A new transaction is needed because the old one could still be reading from a snapshot
    // without the other writer's row.
    auto again = database::GetTx();
    if (!again) return base::Fail(again.error());
    auto stored = getFamilyTagInstanceByTagAndFamily_tx(*again, inst.TagID, inst.FamilyID);
    (void)again->Rollback();
    if (!stored) return base::Fail(stored.error());
    // The other writer's row may have been removed again by now; then the original duplicate-key
    // error is reported.
    if (!*stored) return base::Fail(ins.error());
    inst = **stored;
    return false;
  }
  // Set before the audit entry and the commit, so inst.ID means something only if the call
  // succeeds.
  inst.ID = ins->lastInsertId;
  // The audit entry is written through the same transaction, so the tag and its record are kept or
  // dropped together.
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Volunteer {} applied tag {} to family {}", volunteerID, inst.TagID, inst.FamilyID), "APPLY_TAG",
          volunteerID, fbID, clientIP, &*tx, familyRefs(volunteerID, inst.TagID, inst.FamilyID));
      !st) {
    return fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return true;
}

// Returns false, with nothing written or audited, when the household doesn't carry the tag.
base::Result<bool> removeTagFromFamily_DB(int64_t tagID, int64_t familyID, int64_t volunteerID, int64_t fbID,
                                          const std::string& clientIP, std::string_view suppressMode) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto fail = [&](base::Error e) -> base::Result<bool> {
    (void)tx->Rollback();
    return base::Fail(std::move(e));
  };
  auto existing = getFamilyTagInstanceByTagAndFamily_tx(*tx, tagID, familyID);
  if (!existing) return fail(existing.error());
  if (!*existing) {
    (void)tx->Rollback();
    return false;
  }
  if (auto r = tx->Exec(kDeleteInstanceByID, (*existing)->ID); !r) return fail(r.error());
  std::string suffix;
  // An automatic tag could return at the next evaluation, so its removal leaves a suppression
  // unless the mode is "none". An instance of another origin is removed without one.
  if ((*existing)->Origin == OrderTagOriginAuto && suppressMode != "none") {
    // Every mode other than "none" and "until_reset" counts as permanent, including an unknown or
    // empty one.
    const int64_t type = suppressMode == "until_reset" ? TagSuppressionTemporary : TagSuppressionPermanent;
    if (auto r = tx->Exec(kUpsertSuppression, tagID, familyID, type, volunteerID, base::NowUnix()); !r) {
      return fail(r.error());
    }
    suffix = type == TagSuppressionPermanent ? " (permanently suppressed)" : " (suppressed until next points reset)";
  }
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Volunteer {} removed tag {} from family {}{}", volunteerID, tagID, familyID, suffix),
          "REMOVE_TAG", volunteerID, fbID, clientIP, &*tx, familyRefs(volunteerID, tagID, familyID));
      !st) {
    return fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return true;
}

// The suppressions of deleted tags are listed too, as there is no deletedAt test. The ID breaks
// ties between entries made in the same second, which keeps the order stable.
constexpr std::string_view kFamilySuppressions =
    "SELECT s.id, s.tagID, s.entityID, s.suppressionType, s.suppressedBy, UNIX_TIMESTAMP(s.suppressedAt), t.name, "
    "t.color FROM tag_suppressions s JOIN tags t ON t.id = s.tagID WHERE s.entityID = ? AND t.entityType = 'family' "
    "ORDER BY s.suppressedAt DESC, s.id DESC";

base::Result<std::vector<FamilyTagSuppression>> getSuppressionsForFamily_DB(int64_t familyID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kFamilySuppressions, familyID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& row) -> base::Result<FamilyTagSuppression> {
    FamilyTagSuppression s;
    if (auto st = row.Scan(s.ID, s.TagID, s.FamilyID, s.SuppressionType, s.SuppressedBy, s.SuppressedAt, s.TagName,
                           s.TagColor);
        !st) {
      return base::Fail(st.error());
    }
    return s;
  });
}

// Only rows of tag_suppressions are deleted; tags is joined just to make sure that the tag is a
// family tag.
constexpr std::string_view kDeleteFamilySuppression =
    "DELETE s FROM tag_suppressions s JOIN tags t ON t.id = s.tagID WHERE s.tagID = ? AND s.entityID = ? "
    "AND t.entityType = 'family'";

// Returns whether a suppression was there to delete. Lifting it doesn't apply the tag, which has
// to wait for a later evaluation.
base::Result<bool> deleteFamilyTagSuppression_DB(int64_t tagID, int64_t familyID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kDeleteFamilySuppression, tagID, familyID);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected > 0;
}

// Returns true only for a newly stored instance. A suppressed pair, a tag already present, a
// refreshed value and a lost race all return false, so false is not a failure.
base::Result<bool> applyAutoFamilyTag_DB(int64_t tagID, int64_t familyID, const std::optional<std::string>& value) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto fail = [&](base::Error e) -> base::Result<bool> {
    (void)tx->Rollback();
    return base::Fail(std::move(e));
  };
  auto commit = [&](bool applied) -> base::Result<bool> {
    if (auto st = tx->Commit(); !st) return base::Fail(st.error());
    return applied;
  };
  int64_t suppressed = 0;
  // Checked before the instance, so a suppressed pair doesn't get its stored value refreshed
  // either.
  if (auto st = tx->QueryRow(kCountPairSuppressions, tagID, familyID).Scan(suppressed); !st) return fail(st.error());
  if (suppressed > 0) return commit(false);
  auto existing = getFamilyTagInstanceByTagAndFamily_tx(*tx, tagID, familyID);
  if (!existing) return fail(existing.error());
  if (*existing) {
    // Only automatic instances follow the household's data; one applied by hand keeps its value. A
    // stored "4" becomes "5" when the field changes, and an equal value causes no write. No value
    // and an empty string count as different.
    if ((*existing)->Origin == OrderTagOriginAuto && (*existing)->Value != value) {
      if (auto r = tx->Exec(kUpdateInstanceValue, value, (*existing)->ID); !r) return fail(r.error());
    }
    return commit(false);
  }
  auto ins = tx->Exec(kInsertInstance, tagID, familyID, value, OrderTagOriginAuto, std::nullopt, base::NowUnix());
  if (!ins) {
    // Another writer stored the tag after the lookup above. That row is left as it is, without
    // comparing its value.
    if (isDuplicateKey(ins.error())) {
      (void)tx->Rollback();
      return false;
    }
    return fail(ins.error());
  }
  return commit(true);
}

// The origin isn't tested, so instances applied by hand expire along with automatic ones if their
// tag is flagged.
constexpr std::string_view kExpireResetInstances =
    "DELETE ti FROM tag_instances ti JOIN tags t ON t.id = ti.tagID WHERE ti.entityID = ? "
    "AND t.entityType = 'family' AND t.resetsOnPointReset = 1";
// The literal 1 has to stay in step with TagSuppressionTemporary, the type that
// removeTagFromFamily_DB stores for "until_reset".
constexpr std::string_view kExpireTemporarySuppressions =
    "DELETE s FROM tag_suppressions s JOIN tags t ON t.id = s.tagID WHERE s.entityID = ? "
    "AND t.entityType = 'family' AND s.suppressionType = 1";

// The two deletes run without a shared transaction: if one fails it is logged and the other still
// takes effect. True means that at least one row went; false covers both "nothing to expire" and a
// failure.
bool expireFamilyTagResetState(int64_t familyID) {
  const auto ctx = logging::Context::Background();
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) {
    logging::Error(ctx, "Reset tag expiry: error getting DB", "module", "familyTags", "family_id", familyID, "error",
                   db.error().message);
    return false;
  }
  bool deleted = false;
  if (auto r = (*db)->Exec(kExpireResetInstances, familyID); !r) {
    logging::Error(ctx, "Reset tag expiry: error clearing reset-flagged instances", "module", "familyTags",
                   "family_id", familyID, "error", r.error().message);
  } else {
    deleted = r->rowsAffected > 0;
  }
  if (auto r = (*db)->Exec(kExpireTemporarySuppressions, familyID); !r) {
    logging::Error(ctx, "Reset tag expiry: error clearing temporary suppressions", "module", "familyTags",
                   "family_id", familyID, "error", r.error().message);
  } else if (r->rowsAffected > 0) {
    deleted = true;
  }
  return deleted;
}

// Drops IDs that aren't positive and repeats, keeping the order of first appearance: {7, 0, 7, -1,
// 3} becomes {7, 3}.
std::vector<int64_t> familyChangeIDs(const std::vector<int64_t>& familyIDs) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (int64_t id : familyIDs) {
    if (id > 0 && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Must run before the first change that matters, because notifications that arrive while no
// function is set are dropped, not queued.
void SetFamilyChangeWork(FamilyChangeWork work) { familyChangeWork.store(work); }

void notifyFamilyChangedAsync(int64_t fbID, const std::vector<int64_t>& familyIDs) {
  auto ids = familyChangeIDs(familyIDs);
  if (ids.empty()) return;
  // Loaded once into a local, so the null check and the background call use the same function even
  // if it is replaced in between.
  FamilyChangeWork work = familyChangeWork.load();
  if (work == nullptr) return;  // a process that installed no tag engine (some tests)
  // The task owns the filtered list, so it doesn't depend on the caller's vector, which may be
  // gone when it runs.
  base::Go("family-change", [work, fbID, ids = std::move(ids)] { work(fbID, ids); });
}

}  // namespace tags
