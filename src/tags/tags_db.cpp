// Storage of tag definitions and of the tags on orders. `tag_instances` and `tag_suppressions` hold
// order ids and household ids in one column, so every statement that must see one entity type
// joins `tags` and tests its entityType.
#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "base/clock.h"
#include "database/database.h"
#include "database/rows.h"
#include "tags/instance_reads.h"
#include "tags/instance_sql.h"
#include "tags/tags.h"

namespace tags {
namespace {

using namespace sql;

// An absent value becomes an explicit JSON null, so the key stays in the object and a client can
// tell "not set" from an empty text.
template <class J>
J optionalJSON(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}
template <class J>
J optionalJSON(const std::optional<int64_t>& v) {
  return v ? J(*v) : J(nullptr);
}

int64_t nowUnix() { return base::NowUnix(); }

// The order here is the order in which scanTag reads, so a column added, dropped or moved must
// change in both places. The `t.` prefix obliges each statement using the list to alias `tags` as
// t. Both times leave the database as Unix seconds.
constexpr std::string_view kTagColumns =
    "t.id, t.foodbankID, t.entityType, t.name, t.color, t.tagType, t.sourceField, t.autoApply, t.ruleField, "
    "t.ruleOperator, t.ruleValue, t.resetsOnPointReset, t.showOnCartPicker, t.showInFamilyTable, "
    "t.showOnCartSelect, t.createdBy, UNIX_TIMESTAMP(t.createdAt), UNIX_TIMESTAMP(t.deletedAt)";

// Reads the eighteen columns of kTagColumns by position. Nothing matches them by name, so two
// swapped columns of the same type would go unnoticed.
base::Result<Tag> scanTag(database::rowScanner& row) {
  Tag t;
  if (auto st = row.Scan(t.ID, t.FoodbankID, t.EntityType, t.Name, t.Color, t.TagType, t.SourceField, t.AutoApply,
                         t.RuleField, t.RuleOperator, t.RuleValue, t.ResetsOnPointReset, t.ShowOnCartPicker,
                         t.ShowInFamilyTable, t.ShowOnCartSelect, t.CreatedBy, t.CreatedAt, t.DeletedAt);
      !st) {
    return base::Fail(st.error());
  }
  return t;
}

// Shared by the tag reads that return whole definitions. It takes a read-only handle and no
// transaction, so a caller that must see its own uncommitted changes can't use it.
base::Result<std::vector<Tag>> readTags(std::string_view sql, const database::Args& args) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanTag);
}

// Takes the seven columns of kInstanceColumns by position and leaves the tag's name, color, type
// and source field unset, as those come from a join this reader doesn't expect.
base::Result<OrderTagInstance> scanOrderTagInstance(database::rowScanner& row) {
  OrderTagInstance i;
  if (auto st = row.Scan(i.ID, i.TagID, i.OrderID, i.Value, i.Origin, i.AppliedBy, i.AppliedAt); !st) {
    return base::Fail(st.error());
  }
  return i;
}

// Links one audit entry to the volunteer, the tag and the order, so that tagging and untagging
// record the same three references.
std::vector<auditLog::EntityRef> orderRefs(int64_t volunteerID, int64_t tagID, int64_t orderID) {
  return {{"volunteer", volunteerID}, {"tag", tagID}, {"order", orderID}};
}

}  // namespace

// 1062 is MySQL's duplicate entry error on a unique key. The tagging functions below take it to
// mean that the pair already holds an instance and not as a failure, so other error codes must not
// be let in here.
bool isDuplicateKey(const base::Error& err) { return err.Is("mysql") && err.code == 1062; }

// Each key is written for each tag, with null for an absent optional. toOrderTagWire in
// validation.cpp builds a narrower object for order tags, so a new field may need adding there
// too.
void to_json(nlohmann::ordered_json& j, const Tag& t) {
  using J = nlohmann::ordered_json;
  j = J::object();
  j["id"] = t.ID;
  j["foodbankID"] = t.FoodbankID;
  j["entityType"] = t.EntityType;
  j["name"] = t.Name;
  j["color"] = t.Color;
  j["tagType"] = t.TagType;
  j["sourceField"] = optionalJSON<J>(t.SourceField);
  j["autoApply"] = t.AutoApply;
  j["ruleField"] = optionalJSON<J>(t.RuleField);
  j["ruleOperator"] = optionalJSON<J>(t.RuleOperator);
  j["ruleValue"] = optionalJSON<J>(t.RuleValue);
  j["resetsOnPointReset"] = t.ResetsOnPointReset;
  j["showOnCartPicker"] = t.ShowOnCartPicker;
  j["showInFamilyTable"] = t.ShowInFamilyTable;
  j["showOnCartSelect"] = t.ShowOnCartSelect;
  j["createdBy"] = optionalJSON<J>(t.CreatedBy);
  j["createdAt"] = t.CreatedAt;
  j["deletedAt"] = optionalJSON<J>(t.DeletedAt);
}

void to_json(nlohmann::ordered_json& j, const OrderTagInstance& t) {
  using J = nlohmann::ordered_json;
  j = J::object();
  j["id"] = t.ID;
  j["tagID"] = t.TagID;
  j["orderID"] = t.OrderID;
  j["value"] = optionalJSON<J>(t.Value);
  j["origin"] = t.Origin;
  j["appliedBy"] = optionalJSON<J>(t.AppliedBy);
  j["appliedAt"] = t.AppliedAt;
  // These four describe the tag and not the instance. They are filled only by the joined read in
  // getTagInstancesForOrders_DB; for an instance read or inserted by the other functions here the
  // keys are left out instead of being sent as null.
  if (!t.TagName.empty()) j["tagName"] = t.TagName;
  if (!t.TagColor.empty()) j["tagColor"] = t.TagColor;
  if (t.TagType) j["tagType"] = *t.TagType;
  if (t.SourceField) j["sourceField"] = *t.SourceField;
}

// ---- definitions ----

const std::string kSelectTagByID =
    fmt::format("SELECT {} FROM tags t WHERE t.id = ? AND t.foodbankID = ? AND t.deletedAt IS NULL "
                "AND (? = '' OR t.entityType = ?)",
                kTagColumns);

// A tag of another foodbank, of another entity type or already soft-deleted gives the same
// ErrTagNotFound as an id that doesn't exist. entityType is bound twice because the statement
// first tests whether to filter at all and then compares it with the row.
base::Result<Tag> getTagByID_DB(int64_t id, int64_t fbID, std::string_view entityType) {
  auto got = readTags(kSelectTagByID, database::makeArgs(id, fbID, entityType, entityType));
  if (!got) return base::Fail(got.error());
  if (got->empty()) return base::Fail(ErrTagNotFound);
  return std::move(got->front());
}

const std::string kSelectTags =
    fmt::format("SELECT {} FROM tags t WHERE t.foodbankID = ? AND (? = '' OR t.entityType = ?) "
                "AND (? OR t.deletedAt IS NULL) ORDER BY t.name ASC",
                kTagColumns);

// includeDeleted is bound as the left side of an OR: true lets soft-deleted rows through, false
// leaves the deletedAt test to decide. No match gives an empty list, not an error.
base::Result<std::vector<Tag>> getTags_DB(int64_t fbID, std::string_view entityType, bool includeDeleted) {
  return readTags(kSelectTags, database::makeArgs(fbID, entityType, entityType, includeDeleted));
}

// Sixteen columns and sixteen placeholders, the last wrapped in FROM_UNIXTIME because CreatedAt is
// held as Unix seconds. The arguments in createTag_DB follow this order.
constexpr std::string_view kInsertTag =
    "INSERT INTO tags (foodbankID, entityType, name, color, tagType, sourceField, autoApply, ruleField, "
    "ruleOperator, ruleValue, resetsOnPointReset, showOnCartPicker, showInFamilyTable, showOnCartSelect, "
    "createdBy, createdAt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, FROM_UNIXTIME(?))";

// Stores t as given, so validation and CreatedAt are the caller's job. t.ID is written only once
// the insert has succeeded.
base::Status createTag_DB(Tag& t) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kInsertTag, t.FoodbankID, t.EntityType, t.Name, t.Color, t.TagType, t.SourceField, t.AutoApply,
                       t.RuleField, t.RuleOperator, t.RuleValue, t.ResetsOnPointReset, t.ShowOnCartPicker,
                       t.ShowInFamilyTable, t.ShowOnCartSelect, t.CreatedBy, t.CreatedAt);
  if (!r) return base::Fail(r.error());
  t.ID = r->lastInsertId;
  return {};
}

// entityType, foodbankID and the creation fields are not in the SET list, so an edit can't move a
// tag to another foodbank or turn an order tag into a family tag. The id and foodbank serve only
// to find the row.
constexpr std::string_view kUpdateTag =
    "UPDATE tags SET name = ?, color = ?, tagType = ?, sourceField = ?, autoApply = ?, ruleField = ?, "
    "ruleOperator = ?, ruleValue = ?, resetsOnPointReset = ?, showOnCartPicker = ?, showInFamilyTable = ?, "
    "showOnCartSelect = ? WHERE id = ? AND foodbankID = ? AND deletedAt IS NULL";
constexpr std::string_view kCountLiveTag =
    "SELECT COUNT(*) FROM tags WHERE id = ? AND foodbankID = ? AND deletedAt IS NULL";

// Zero affected rows has two meanings here, so a count follows. Saving a tag with unchanged values
// gives 0 affected rows and a count of 1, which is success; a deleted or foreign tag gives 0 and
// 0, which is ErrTagNotFound.
base::Status updateTag_DB(const Tag& t) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kUpdateTag, t.Name, t.Color, t.TagType, t.SourceField, t.AutoApply, t.RuleField, t.RuleOperator,
                       t.RuleValue, t.ResetsOnPointReset, t.ShowOnCartPicker, t.ShowInFamilyTable, t.ShowOnCartSelect,
                       t.ID, t.FoodbankID);
  if (!r) return base::Fail(r.error());
  if (r->rowsAffected > 0) return {};
  // A rewrite with the same values changes no row: tell it from a missing tag on the main pool.
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kCountLiveTag, t.ID, t.FoodbankID).Scan(n); !st) return base::Fail(st.error());
  if (n == 0) return base::Fail(ErrTagNotFound);
  return {};
}

constexpr std::string_view kSoftDeleteTag =
    "UPDATE tags SET deletedAt = FROM_UNIXTIME(?) WHERE id = ? AND foodbankID = ? AND deletedAt IS NULL";

// Only marks the definition; the rows in `tag_instances` and `tag_suppressions` stay. A second
// call for the same tag finds no live row and returns ErrTagNotFound.
base::Status softDeleteTag_DB(int64_t id, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kSoftDeleteTag, nowUnix(), id, fbID);
  if (!r) return base::Fail(r.error());
  // No recount is needed as in updateTag_DB: the statement matches only rows whose deletedAt is
  // null and sets it to a time, so a matched row is a changed row.
  if (r->rowsAffected == 0) return base::Fail(ErrTagNotFound);
  return {};
}

const std::string kSelectAutoTags =
    fmt::format("SELECT {} FROM tags t WHERE t.foodbankID = ? AND t.entityType = ? AND t.autoApply = 1 "
                "AND t.deletedAt IS NULL ORDER BY t.id ASC",
                kTagColumns);

// Sorted by id, so automatic tags come back in the order they were created and not by name as in
// getTags_DB.
base::Result<std::vector<Tag>> getActiveAutoApplyTagsForEntity_DB(int64_t fbID, std::string_view entityType) {
  return readTags(kSelectAutoTags, database::makeArgs(fbID, entityType));
}

// Both sides are trimmed and lowered, so " Vegan " clashes with "vegan". The same name may be used
// once for orders and once for families, and the name of a soft-deleted tag is free again.
constexpr std::string_view kTagNameExists =
    "SELECT COUNT(*) FROM tags WHERE foodbankID = ? AND entityType = ? AND deletedAt IS NULL AND id <> ? "
    "AND LOWER(TRIM(name)) = LOWER(TRIM(?))";

// excludeID leaves out the tag being edited, which would otherwise clash with its own name. For a
// new tag it has to be an id that no row holds.
base::Result<bool> tagNameExists_DB(int64_t fbID, std::string_view entityType, std::string_view name,
                                    int64_t excludeID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  if (auto st = (*db)->QueryRow(kTagNameExists, fbID, entityType, excludeID, name).Scan(n); !st) {
    return base::Fail(st.error());
  }
  return n > 0;
}

// DISTINCT gives a foodbank once however many automatic family tags it has, so a caller looping
// over the ids handles it a single time.
constexpr std::string_view kAutoFamilyTagFoodbanks =
    "SELECT DISTINCT foodbankID FROM tags WHERE entityType = 'family' AND autoApply = 1 AND deletedAt IS NULL";

base::Result<std::vector<int64_t>> getFoodbankIDsWithAutoFamilyTags_DB() {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kAutoFamilyTagFoodbanks);
  if (!rows) return base::Fail(rows.error());
  return database::ScanIDs(*rows);
}

// ---- instances on orders ----

base::Result<std::map<int64_t, std::vector<OrderTagInstance>>> getTagInstancesForOrders_DB(
    const std::vector<int64_t>& orderIDs) {
  // The second argument lists extra columns from the joined tag. They follow the seven instance
  // columns in the row, so the Scan below must name them last and in the same order.
  return instancesOfEntities_DB<OrderTagInstance>(
      "order", "t.name, t.color, t.tagType, t.sourceField", orderIDs,
      [](database::rowScanner& row, OrderTagInstance& i) -> base::Result<int64_t> {
        // TagType is optional in the instance, while a joined tag has a type, so it is read into a
        // plain integer and then set. The order id is returned as the key under which the instance
        // belongs.
        int64_t type = 0;
        if (auto s = row.Scan(i.ID, i.TagID, i.OrderID, i.Value, i.Origin, i.AppliedBy, i.AppliedAt, i.TagName,
                              i.TagColor, type, i.SourceField);
            !s) {
          return base::Fail(s.error());
        }
        i.TagType = type;
        return i.OrderID;
      });
}

// The origin test is part of the DELETE, so the check and the removal are one step: a pair whose
// row has another origin is left in place and the caller gets false.
constexpr std::string_view kRemoveAutoInstance =
    "DELETE FROM tag_instances WHERE tagID = ? AND entityID = ? AND origin = 1";

// Unlike removeTagFromOrder_DB it writes neither a suppression nor an audit entry, so a later
// evaluation is free to apply the tag again.
base::Result<bool> removeAutoTagInstance_DB(int64_t tagID, int64_t entityID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kRemoveAutoInstance, tagID, entityID);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected > 0;
}

// Works inside the caller's transaction and neither commits nor rolls back. A pair without an
// instance is an empty optional, not an error.
base::Result<std::optional<OrderTagInstance>> getTagInstanceByTagAndOrder_tx(database::Tx& tx, int64_t tagID,
                                                                              int64_t entityID) {
  return pairInstance_tx<OrderTagInstance>(tx, tagID, entityID, scanOrderTagInstance);
}

namespace {

// The stored instance of a pair whose insert lost a race with another writer (main pool).
base::Result<std::optional<OrderTagInstance>> storedPairInstance(int64_t tagID, int64_t entityID) {
  // The caller's own transaction is already rolled back. A new one is needed anyway, since under
  // repeatable read a snapshot taken before the other writer's commit would not show its row.
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto got = getTagInstanceByTagAndOrder_tx(*tx, tagID, entityID);
  (void)tx->Rollback();
  return got;
}

}  // namespace

// True means this call tagged the order. False means it was tagged already, and inst then holds
// the stored row instead of what was passed in. Dropping suppressions, inserting and auditing
// share one transaction, so they take effect together or not at all.
base::Result<bool> applyTagToOrder_DB(OrderTagInstance& inst, int64_t volunteerID, int64_t fbID,
                                      const std::string& clientIP) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto fail = [&](base::Error e) -> base::Result<bool> {
    (void)tx->Rollback();
    return base::Fail(std::move(e));
  };
  auto existing = getTagInstanceByTagAndOrder_tx(*tx, inst.TagID, inst.OrderID);
  if (!existing) return fail(existing.error());
  if (*existing) {
    // The stored row wins: its value, origin and author replace the caller's, even when it was
    // applied automatically. No audit entry is written, as nothing changed.
    inst = **existing;
    if (auto st = tx->Commit(); !st) return base::Fail(st.error());
    return false;
  }
  // A person's choice to tag the order overrides an earlier suppression. Because this runs in the
  // same transaction as the insert, a failure further down brings the suppression back.
  if (auto r = tx->Exec(kDeletePairSuppressions, inst.TagID, inst.OrderID); !r) return fail(r.error());
  auto ins = tx->Exec(kInsertInstance, inst.TagID, inst.OrderID, inst.Value, inst.Origin, inst.AppliedBy, inst.AppliedAt);
  if (!ins) {
    if (!isDuplicateKey(ins.error())) return fail(ins.error());
    // Another writer tagged the pair meanwhile: the order already carries the tag.
    (void)tx->Rollback();
    // inst must not be reported with the caller's values here, so the winner's row is read.
    auto stored = storedPairInstance(inst.TagID, inst.OrderID);
    if (!stored) return base::Fail(stored.error());
    // The winner's row may be gone again by the time it is read. With nothing to return, the
    // caller gets the original duplicate key error.
    if (!*stored) return base::Fail(ins.error());
    inst = **stored;
    return false;
  }
  inst.ID = ins->lastInsertId;
  // The entry is written through the open transaction, so a tag can't be stored without its audit
  // record and a failed record undoes the tag.
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Volunteer {} applied tag {} to order {}", volunteerID, inst.TagID, inst.OrderID), "APPLY_TAG",
          volunteerID, fbID, clientIP, &*tx, orderRefs(volunteerID, inst.TagID, inst.OrderID));
      !st) {
    return fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return true;
}

// An order and a household can share the same number in entityID, so the join decides which is
// meant: with order 7 and household 7, a family tag on 7 is not found here. It also ties the row
// to the foodbank. deletedAt isn't tested, so instances of a soft-deleted tag can still be
// removed.
const std::string kSelectOrderPairOfFB = fmt::format(
    "SELECT {} FROM tag_instances ti JOIN tags t ON t.id = ti.tagID WHERE ti.tagID = ? AND ti.entityID = ? "
    "AND t.entityType = 'order' AND t.foodbankID = ?",
    kInstanceColumns);

// Returns false when the pair has no instance in this foodbank, and then leaves no suppression or
// audit entry. Otherwise the delete, the suppression and the audit entry are committed together.
base::Result<bool> removeTagFromOrder_DB(int64_t tagID, int64_t orderID, int64_t volunteerID, int64_t fbID,
                                         const std::string& clientIP) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto fail = [&](base::Error e) -> base::Result<bool> {
    (void)tx->Rollback();
    return base::Fail(std::move(e));
  };
  auto rows = tx->Query(kSelectOrderPairOfFB, tagID, orderID, fbID);
  if (!rows) return fail(rows.error());
  auto found = database::ScanAll(*rows, scanOrderTagInstance);
  if (!found) return fail(found.error());
  if (found->empty()) {
    (void)tx->Rollback();
    return false;
  }
  const OrderTagInstance& inst = found->front();
  if (auto r = tx->Exec(kDeleteInstanceByID, inst.ID); !r) return fail(r.error());
  // Without the suppression, the next evaluation of the tag's rule would put back what the
  // volunteer has just removed. A manually applied tag leaves none, so removing it doesn't stop
  // the rule from tagging the order later.
  if (inst.Origin == OrderTagOriginAuto) {
    if (auto r = tx->Exec(kUpsertSuppression, tagID, orderID, TagSuppressionPermanent, volunteerID, nowUnix()); !r) {
      return fail(r.error());
    }
  }
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Volunteer {} removed tag {} from order {}", volunteerID, tagID, orderID), "REMOVE_TAG",
          volunteerID, fbID, clientIP, &*tx, orderRefs(volunteerID, tagID, orderID));
      !st) {
    return fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return true;
}

// The order of the checks matters: a suppression wins over everything, then a stored instance, and
// only then comes an insert. inst.ID is set only for autoApplyApplied. No audit entry is written
// for automatic tagging.
base::Result<AutoApplyOutcome> autoApplyTagToOrder_DB(OrderTagInstance& inst) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  auto fail = [&](base::Error e) -> base::Result<AutoApplyOutcome> {
    (void)tx->Rollback();
    return base::Fail(std::move(e));
  };
  // Outcomes that change nothing also end in a commit, so that each path closes the transaction.
  // If the commit fails the error replaces the outcome.
  auto commit = [&](AutoApplyOutcome o) -> base::Result<AutoApplyOutcome> {
    if (auto st = tx->Commit(); !st) return base::Fail(st.error());
    return o;
  };
  int64_t suppressed = 0;
  if (auto st = tx->QueryRow(kCountPairSuppressions, inst.TagID, inst.OrderID).Scan(suppressed); !st) {
    return fail(st.error());
  }
  // Returning before the instance is read means that a suppressed pair's stored value is not
  // refreshed either.
  if (suppressed > 0) return commit(autoApplySuppressed);
  auto existing = getTagInstanceByTagAndOrder_tx(*tx, inst.TagID, inst.OrderID);
  if (!existing) return fail(existing.error());
  if (*existing) {
    const OrderTagInstance& stored = **existing;
    // Only a value set by an earlier evaluation is refreshed: an automatic "3" becomes "4" when
    // the order now gives 4, while a value entered by a person stays. An equal value costs no
    // write.
    if (stored.Origin == OrderTagOriginAuto && stored.Value != inst.Value) {
      if (auto r = tx->Exec(kUpdateInstanceValue, inst.Value, stored.ID); !r) return fail(r.error());
    }
    return commit(autoApplyAlreadyTagged);
  }
  // The origin and the missing author are fixed here, so whatever inst holds in Origin and
  // AppliedBy is ignored.
  auto ins = tx->Exec(kInsertInstance, inst.TagID, inst.OrderID, inst.Value, OrderTagOriginAuto, std::nullopt,
                      inst.AppliedAt);
  if (!ins) {
    // A person or another evaluation tagged the pair meanwhile.
    if (isDuplicateKey(ins.error())) {
      (void)tx->Rollback();
      return autoApplyAlreadyTagged;
    }
    return fail(ins.error());
  }
  inst.ID = ins->lastInsertId;
  return commit(autoApplyApplied);
}

namespace {

// Every suppressed pair and stored instance of one order among the given tags, in one read:
// kind 1 rows are suppressions (any type), kind 0 rows instances.
std::string orderPairStatesSQL(size_t tags) {
  // The same placeholder list serves both halves of the UNION, so the caller binds the order id
  // and tag ids twice. tags must be at least 1, since MySQL rejects an empty IN list. The
  // suppression half pads with seven NULLs to match the seven instance columns.
  const std::string in = inPlaceholders(tags);
  return fmt::format(
      "SELECT ti.tagID, 0, {} FROM tag_instances ti WHERE ti.entityID = ? AND ti.tagID IN ({}) UNION ALL "
      "SELECT s.tagID, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM tag_suppressions s "
      "WHERE s.entityID = ? AND s.tagID IN ({})",
      kInstanceColumns, in, in);
}

// Both members can be set at once, as with a manual instance beside a suppression. A map entry is
// created only from a row, so an entry that isn't suppressed does have a stored instance;
// autoApplyByPairStates relies on that.
struct orderPairState {
  bool suppressed = false;
  std::optional<OrderTagInstance> stored;
};

// Tags without a suppression or an instance have no entry in the map, which is how the caller
// recognises a new pair.
base::Result<std::map<int64_t, orderPairState>> readOrderPairStates(database::DB& db, int64_t orderID,
                                                                    const std::vector<OrderTagInstance>& insts) {
  // For order 70 and tags 4 and 9 the arguments run 70, 4, 9, 70, 4, 9, one group for each half of
  // the UNION.
  database::Args args{orderID};
  for (const auto& i : insts) args.emplace_back(i.TagID);
  args.emplace_back(orderID);
  for (const auto& i : insts) args.emplace_back(i.TagID);
  auto rows = db.Query(orderPairStatesSQL(insts.size()), args);
  if (!rows) return base::Fail(rows.error());
  std::map<int64_t, orderPairState> out;
  auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t tagID = 0, kind = 0;
    // Optional because a suppression row carries NULL in all seven instance columns; only tagID
    // and kind are present in both kinds of row.
    std::optional<int64_t> id, instTag, entity, origin, appliedBy, appliedAt;
    std::optional<std::string> value;
    if (auto s = row.Scan(tagID, kind, id, instTag, entity, value, origin, appliedBy, appliedAt); !s) return s;
    // Only the flag is set, so an instance already read for the same tag is kept, whichever of the
    // two rows comes first.
    if (kind == 1) {
      out[tagID].suppressed = true;
      return {};
    }
    OrderTagInstance i;
    i.ID = id.value_or(0);
    i.TagID = instTag.value_or(tagID);
    i.OrderID = entity.value_or(orderID);
    i.Value = std::move(value);
    i.Origin = origin.value_or(OrderTagOriginManual);
    i.AppliedBy = appliedBy;
    i.AppliedAt = appliedAt.value_or(0);
    out[tagID].stored = std::move(i);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Every pair that is not suppressed at that moment inserted in one statement, in the order given,
// answering the new rows' tags and ids. A pair that already holds an instance fails the whole
// statement on the pair's unique key, and nothing is inserted.
constexpr std::string_view kInsertUnsuppressedPair =
    "SELECT ?, ?, ?, ?, NULL, FROM_UNIXTIME(?) FROM DUAL WHERE NOT EXISTS "
    "(SELECT 1 FROM tag_suppressions s WHERE s.tagID = ? AND s.entityID = ?)";
// The rows that insert made, read back in its transaction: they hold the statement's first id
// (LAST_INSERT_ID()) or a later one, which the pair's instance from before (a manual one beside a
// suppression) does not, and they stay locked to the commit. A pair it left out keeps its
// suppression meanwhile, read under a shared lock by the insert, so no other evaluation adds one.
constexpr std::string_view kInsertedPairs =
    "SELECT tagID, id FROM tag_instances WHERE entityID = ? AND id >= ? AND origin = ? AND tagID IN ({})";

// Gives the new instance id for each tag inserted; a tag missing from the map was suppressed.
// insts must not be empty and must all belong to one order, since the read-back uses the first
// one's order id.
base::Result<std::map<int64_t, int64_t>> insertUnsuppressedPairs(database::DB& db,
                                                                 const std::vector<OrderTagInstance>& insts) {
  std::string sql = "INSERT INTO tag_instances (tagID, entityID, value, origin, appliedBy, appliedAt) ";
  database::Args args;
  // Seven arguments per pair: five for the selected values, then tag and order once more for the
  // suppression test.
  args.reserve(7 * insts.size());
  for (size_t k = 0; k < insts.size(); ++k) {
    const OrderTagInstance& i = insts[k];
    if (k > 0) sql += " UNION ALL ";
    sql += kInsertUnsuppressedPair;
    database::detail::appendArg(args, i.TagID);
    database::detail::appendArg(args, i.OrderID);
    database::detail::appendArg(args, i.Value);
    database::detail::appendArg(args, OrderTagOriginAuto);
    database::detail::appendArg(args, i.AppliedAt);
    database::detail::appendArg(args, i.TagID);
    database::detail::appendArg(args, i.OrderID);
  }
  std::map<int64_t, int64_t> inserted;  // tag -> instance id
  // One pair: inserted or not, and its id, are the statement's own answer.
  if (insts.size() == 1) {
    auto r = db.Exec(sql, args);
    if (!r) return base::Fail(r.error());
    // Zero affected rows means that NOT EXISTS found a suppression. The map then stays empty and
    // no id is taken from the result.
    if (r->rowsAffected == 1) inserted[insts.front().TagID] = r->lastInsertId;
    return inserted;
  }
  auto st = database::retryTxOnLockErr([&]() -> base::Status {
    // The body can run again after a lock error, so ids from an attempt that was undone must be
    // dropped first.
    inserted.clear();
    auto tx = db.Begin();
    if (!tx) return base::Fail(tx.error());
    auto r = tx->Exec(sql, args);
    if (!r) return base::Fail(r.error());
    if (r->rowsAffected > 0) {
      // For several rows MySQL reports the first generated id only, so the rest are read back by
      // tag. With tags 4, 9 and 12, where 9 is suppressed and the first id is 501, the read might
      // give 4 as 501 and 12 as 502, while 9 is absent.
      database::Args back = database::makeArgs(insts.front().OrderID, r->lastInsertId, OrderTagOriginAuto);
      for (const auto& i : insts) back.emplace_back(i.TagID);
      auto rows = tx->Query(fmt::format(fmt::runtime(kInsertedPairs), inPlaceholders(insts.size())), back);
      if (!rows) return base::Fail(rows.error());
      auto read = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
        int64_t tagID = 0, id = 0;
        if (auto s = row.Scan(tagID, id); !s) return s;
        inserted[tagID] = id;
        return {};
      });
      if (!read) return read;
    }
    return tx->Commit();
  });
  if (!st) return base::Fail(st.error());
  return inserted;
}

// The pairs' suppressions and instances read first, then the new ones inserted together.
std::vector<base::Result<AutoApplyOutcome>> autoApplyByPairStates(database::DB& db,
                                                                  std::vector<OrderTagInstance>& insts) {
  // autoApplyNoMatch is only a filler: each position is overwritten below, either in the loop over
  // the states or after the insert of the new pairs.
  std::vector<base::Result<AutoApplyOutcome>> out(insts.size(), autoApplyNoMatch);
  auto failAll = [&](const base::Error& e) {
    for (auto& o : out) o = base::Fail(e);
    return out;
  };
  const int64_t orderID = insts.front().OrderID;
  auto states = readOrderPairStates(db, orderID, insts);
  if (!states) return failAll(states.error());

  // Suppression first; a stored instance of either origin means already tagged (an automatic one
  // gets the new value); the rest are inserted together.
  std::vector<size_t> fresh;
  for (size_t k = 0; k < insts.size(); ++k) {
    auto it = states->find(insts[k].TagID);
    // No row of either kind: the pair is new. Its index is kept, not a copy, so outcomes and ids
    // go back to the right position.
    if (it == states->end()) {
      fresh.push_back(k);
      continue;
    }
    if (it->second.suppressed) {
      out[k] = autoApplySuppressed;
      continue;
    }
    const OrderTagInstance& stored = *it->second.stored;
    if (stored.Origin == OrderTagOriginAuto && stored.Value != insts[k].Value) {
      // A failed refresh spoils only this tag's outcome; the others carry on. These statements run
      // directly on the handle, without a transaction around them.
      if (auto r = db.Exec(kUpdateInstanceValue, insts[k].Value, stored.ID); !r) {
        out[k] = base::Fail(r.error());
        continue;
      }
    }
    out[k] = autoApplyAlreadyTagged;
  }
  // Stops before a VALUES list without rows is built, which would not be valid SQL.
  if (fresh.empty()) return out;
  std::string sql = "INSERT INTO tag_instances (tagID, entityID, value, origin, appliedBy, appliedAt) VALUES ";
  database::Args args;
  for (size_t n = 0; n < fresh.size(); ++n) {
    const OrderTagInstance& i = insts[fresh[n]];
    sql += n == 0 ? "(?, ?, ?, ?, ?, FROM_UNIXTIME(?))" : ", (?, ?, ?, ?, ?, FROM_UNIXTIME(?))";
    database::detail::appendArg(args, i.TagID);
    database::detail::appendArg(args, i.OrderID);
    database::detail::appendArg(args, i.Value);
    database::detail::appendArg(args, OrderTagOriginAuto);
    database::detail::appendArg(args, std::nullopt);
    database::detail::appendArg(args, i.AppliedAt);
  }
  auto ins = db.Exec(sql, args);
  if (!ins) {
    // A person or another evaluation tagged one of the pairs meanwhile: each applied on its own.
    if (isDuplicateKey(ins.error())) {
      // The failed statement inserted nothing, so each new pair goes through its own transaction.
      // That checks suppression and instance again, so one pair that was tagged meanwhile no
      // longer holds up the others.
      for (size_t k : fresh) out[k] = autoApplyTagToOrder_DB(insts[k]);
      return out;
    }
    for (size_t k : fresh) out[k] = base::Fail(ins.error());
    return out;
  }
  for (size_t k : fresh) out[k] = autoApplyApplied;
  // The id reported belongs to the first row, so it is usable only when there was one. With
  // several new pairs the ID in insts stays as the caller passed it.
  if (fresh.size() == 1) insts[fresh.front()].ID = ins->lastInsertId;
  return out;
}

}  // namespace

// A new order holds no instances: the pairs not suppressed are inserted at once, the others are
// suppressed. Only when one of them is already tagged are the pairs' states read first.
std::vector<base::Result<AutoApplyOutcome>> autoApplyTagsToOrder_DB(std::vector<OrderTagInstance>& insts) {
  // The functions called below read insts.front() and build IN lists, neither of which allows an
  // empty vector.
  if (insts.empty()) return {};
  auto db = database::GetDB(/*readOnly=*/false);
  // Even a failure that concerns the whole call gives one result per instance, so callers can pair
  // results and insts by index.
  if (!db) return std::vector<base::Result<AutoApplyOutcome>>(insts.size(), base::Fail(db.error()));
  auto inserted = insertUnsuppressedPairs(**db, insts);
  if (!inserted) {
    // A tag listed twice in insts also ends up here. If it is neither stored nor suppressed, the
    // first copy finally comes out as applied and the second as already tagged.
    if (isDuplicateKey(inserted.error())) return autoApplyByPairStates(**db, insts);
    return std::vector<base::Result<AutoApplyOutcome>>(insts.size(), base::Fail(inserted.error()));
  }
  std::vector<base::Result<AutoApplyOutcome>> out;
  out.reserve(insts.size());
  for (auto& inst : insts) {
    auto it = inserted->find(inst.TagID);
    // The insert skips a pair only for a suppression, and an existing instance would have failed
    // the statement, so absence from the map can mean nothing else.
    if (it == inserted->end()) {
      out.emplace_back(autoApplySuppressed);
      continue;
    }
    inst.ID = it->second;
    out.emplace_back(autoApplyApplied);
  }
  return out;
}

}  // namespace tags
