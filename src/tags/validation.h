#pragma once
// The bodies of the tag definition routes and their validation.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "tags/rules.h"
#include "tags/tags.h"

namespace tags {

struct TagRequest {
  std::string EntityType;
  std::string Name;
  std::string Color;
  int64_t TagType = 0;
  std::optional<std::string> SourceField;
  bool AutoApply = false;
  std::optional<std::string> RuleField;
  std::optional<std::string> RuleOperator;
  std::optional<std::string> RuleValue;
  bool ResetsOnPointReset = false;
  bool ShowOnCartPicker = false;
  bool ShowInFamilyTable = false;
  bool ShowOnCartSelect = false;
};
void from_json(const nlohmann::ordered_json& j, TagRequest& r);

struct OrderTagRequest {
  std::string Name;
  std::string Color;
  int64_t TagType = 0;
  std::optional<std::string> SourceField;
  bool AutoApply = false;
  std::optional<std::string> RuleField;
  std::optional<std::string> RuleOperator;
  std::optional<std::string> RuleValue;
};
void from_json(const nlohmann::ordered_json& j, OrderTagRequest& r);

// The field whitelist of an entity type; null for an unknown one.
const std::map<std::string, OrderTagFieldType, std::less<>>* tagFieldWhitelistFor(std::string_view entityType);

// Checks the request and normalises it in place (trimmed name, emptied fields set to null).
base::Status validateTagRequest(TagRequest& r);
base::Status validateOrderTagRequest(OrderTagRequest& r);
// The order tag request as a general tag request on orders.
TagRequest asTagRequest(const OrderTagRequest& r);

// The order-only JSON form of a tag: no entity type, no family flags.
nlohmann::ordered_json toOrderTagWire(const Tag& t);

}  // namespace tags
