#pragma once
// Tag definitions and the tags on orders: the records with their JSON form and their storage. One
// model serves orders and households; a tag's entity type says which one `entityID` names.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace database {
class Tx;
}

namespace tags {

inline constexpr int64_t OrderTagTypeStatic = 0;
inline constexpr int64_t OrderTagTypeDynamic = 1;
inline constexpr int64_t OrderTagOriginManual = 0;
inline constexpr int64_t OrderTagOriginAuto = 1;
inline constexpr int64_t TagSuppressionPermanent = 0;
inline constexpr int64_t TagSuppressionTemporary = 1;  // until the household's next points reset

inline constexpr std::string_view kEntityOrder = "order";
inline constexpr std::string_view kEntityFamily = "family";

inline const base::Error ErrTagNotFound{"tag not found", "tags.not_found"};
inline const base::Error& ErrOrderTagNotFound = ErrTagNotFound;

// One tag definition, a row of `tags`.
struct Tag {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  std::string EntityType;
  std::string Name;
  std::string Color;
  int64_t TagType = OrderTagTypeStatic;
  std::optional<std::string> SourceField;
  bool AutoApply = false;
  std::optional<std::string> RuleField;
  std::optional<std::string> RuleOperator;
  std::optional<std::string> RuleValue;
  bool ResetsOnPointReset = false;
  bool ShowOnCartPicker = false;
  bool ShowInFamilyTable = false;
  bool ShowOnCartSelect = false;
  std::optional<int64_t> CreatedBy;
  int64_t CreatedAt = 0;
  std::optional<int64_t> DeletedAt;
};
void to_json(nlohmann::ordered_json& j, const Tag& t);

// One tag on an order. The tag's name, colour, type and source field are filled only by the batch
// read of order listings.
struct OrderTagInstance {
  int64_t ID = 0;
  int64_t TagID = 0;
  int64_t OrderID = 0;
  std::optional<std::string> Value;
  int64_t Origin = OrderTagOriginManual;
  std::optional<int64_t> AppliedBy;
  int64_t AppliedAt = 0;
  std::string TagName;
  std::string TagColor;
  std::optional<int64_t> TagType;
  std::optional<std::string> SourceField;
};
void to_json(nlohmann::ordered_json& j, const OrderTagInstance& t);

// ---- definitions ----
// The live tag of the food bank (of that entity type unless it is empty); ErrTagNotFound otherwise.
base::Result<Tag> getTagByID_DB(int64_t id, int64_t fbID, std::string_view entityType);
// The food bank's tags by name (of that entity type unless empty), live ones unless includeDeleted.
base::Result<std::vector<Tag>> getTags_DB(int64_t fbID, std::string_view entityType, bool includeDeleted);
// Inserts the tag and sets its id.
base::Status createTag_DB(Tag& t);
// Rewrites the live tag's editable columns; ErrTagNotFound when no live tag has its id and food bank.
base::Status updateTag_DB(const Tag& t);
base::Status softDeleteTag_DB(int64_t id, int64_t fbID);
// The live automatic tags of the food bank and entity type, by id.
base::Result<std::vector<Tag>> getActiveAutoApplyTagsForEntity_DB(int64_t fbID, std::string_view entityType);
// Whether another live tag of the food bank and entity type has the name (trimmed, any case).
base::Result<bool> tagNameExists_DB(int64_t fbID, std::string_view entityType, std::string_view name,
                                    int64_t excludeID);
// The food banks that have a live automatic family tag.
base::Result<std::vector<int64_t>> getFoodbankIDsWithAutoFamilyTags_DB();

// ---- instances on orders ----
// Order id -> its order-tag instances (tag name, colour, type, source field filled), oldest applied
// first. An empty id list reads nothing.
base::Result<std::map<int64_t, std::vector<OrderTagInstance>>> getTagInstancesForOrders_DB(
    const std::vector<int64_t>& orderIDs);
// Deletes the pair's automatic instance; true when one went. Manual instances stay.
base::Result<bool> removeAutoTagInstance_DB(int64_t tagID, int64_t entityID);
// The pair's instance of either origin, read in the transaction; none when there is no row.
base::Result<std::optional<OrderTagInstance>> getTagInstanceByTagAndOrder_tx(database::Tx& tx, int64_t tagID,
                                                                              int64_t entityID);
// A person's application: lifts the pair's suppression, inserts and audits in one transaction.
// false with the stored instance in `inst` when the pair already had one.
base::Result<bool> applyTagToOrder_DB(OrderTagInstance& inst, int64_t volunteerID, int64_t fbID,
                                      const std::string& clientIP);
// A person's removal of an order tag of the food bank; an automatic instance leaves a permanent
// suppression. false when the order does not carry the tag.
base::Result<bool> removeTagFromOrder_DB(int64_t tagID, int64_t orderID, int64_t volunteerID, int64_t fbID,
                                         const std::string& clientIP);

// What one automatic application did.
enum AutoApplyOutcome : int {
  autoApplyNoMatch = 0,
  autoApplyApplied = 1,
  autoApplySuppressed = 2,
  autoApplyAlreadyTagged = 3,
};
// A rule's application of `inst` (origin automatic): nothing on a suppressed pair, a value refresh
// on the pair's automatic instance, else an insert.
base::Result<AutoApplyOutcome> autoApplyTagToOrder_DB(OrderTagInstance& inst);
// The same for several tags of one order (`insts` all on one order), the outcome of each in its
// place: the pairs not suppressed inserted in one statement (each inserted one gets its id). When
// a pair is already tagged, the pairs' suppressions and instances are read in one statement and the
// new ones inserted together; a pair tagged meanwhile sends those through autoApplyTagToOrder_DB
// one by one.
std::vector<base::Result<AutoApplyOutcome>> autoApplyTagsToOrder_DB(std::vector<OrderTagInstance>& insts);

// True when `err` is MySQL's refusal of a second row for a unique key.
bool isDuplicateKey(const base::Error& err);

}  // namespace tags
