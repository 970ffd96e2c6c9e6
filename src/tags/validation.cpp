/*
 * Turns JSON bodies into tag requests, checks them and shapes order tags for output. Binding only
 * reads fields; the rules are applied afterwards by validateTagRequest, which also normalises the
 * request, so a request should be stored only after it has passed. Order tag requests are widened
 * to the general form and go through the same rules, and the normalised fields are then copied
 * back. The entity type picks the field whitelist, against which both the source field and the
 * rule field are tested.
 */
#include "tags/validation.h"

#include <cctype>

#include <fmt/format.h>

#include "base/quote.h"
#include "http/bind.h"

namespace tags {
namespace {

// Absent, or empty once white space is removed at both ends.
bool blank(const std::optional<std::string>& s) { return !s || trimUnicodeSpace(*s).empty(); }

// Accepts only a hash and six digits in either case: "#1a2B3c" passes, the short form "#fff" fails
// on its length. The cast is needed because isxdigit is undefined for negative char values.
bool isHexColor(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(c[i]))) return false;
  }
  return true;
}

// Texts checked against fixed sets before they are stored are bound without a column limit here;
// the rule value is stored as sent, so it is bound to its column.
template <class R>
void readCommon(const nlohmann::ordered_json& j, R& r) {
  if (!j.is_object()) http::refuseBody("the body must be a JSON object");
  r.Name = http::textField(j, "name", http::kUnstored);
  r.Color = http::textField(j, "color", http::kUnstored);
  r.TagType = http::intField<int64_t>(j, "tagType");
  r.SourceField = http::optionalTextField(j, "sourceField", http::kUnstored);
  r.AutoApply = http::boolField(j, "autoApply");
  r.RuleField = http::optionalTextField(j, "ruleField", http::kUnstored);
  r.RuleOperator = http::optionalTextField(j, "ruleOperator", http::kUnstored);
  r.RuleValue = http::optionalTextField(j, "ruleValue", http::kTextColumn);
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, TagRequest& r) {
  readCommon(j, r);
  r.EntityType = http::textField(j, "entityType", http::kUnstored);
  r.ResetsOnPointReset = http::boolField(j, "resetsOnPointReset");
  r.ShowOnCartPicker = http::boolField(j, "showOnCartPicker");
  r.ShowInFamilyTable = http::boolField(j, "showInFamilyTable");
  r.ShowOnCartSelect = http::boolField(j, "showOnCartSelect");
}

// Only the common fields are read, so an entityType or display flag sent in an order tag body has
// no effect.
void from_json(const nlohmann::ordered_json& j, OrderTagRequest& r) { readCommon(j, r); }

// Returns a pointer to a shared map that the caller doesn't own, or nullptr for an unknown entity
// type, which validateTagRequest uses as its check of that type.
const std::map<std::string, OrderTagFieldType, std::less<>>* tagFieldWhitelistFor(std::string_view entityType) {
  if (entityType == kEntityOrder) return &OrderTagFieldWhitelist();
  if (entityType == kEntityFamily) return &FamilyTagFieldWhitelist();
  return nullptr;
}

// Changes r as it goes, trimming the name and clearing blank optionals, so after a failure r may
// be partly normalised. The first broken rule ends the check and gives the message.
base::Status validateTagRequest(TagRequest& r) {
  const auto* whitelist = tagFieldWhitelistFor(r.EntityType);
  if (whitelist == nullptr) {
    return base::Fail(fmt::format("entityType must be {} or {}", base::Quoted(kEntityOrder), base::Quoted(kEntityFamily)));
  }
  r.Name = trimUnicodeSpace(r.Name);
  if (r.Name.empty()) return base::Fail("name is required");
  if (r.Name.size() > 100) return base::Fail("name must be 100 characters or fewer");
  if (!isHexColor(r.Color)) return base::Fail("color must be a valid #RRGGBB hex value");
  if (r.TagType != OrderTagTypeStatic && r.TagType != OrderTagTypeDynamic) {
    return base::Fail(fmt::format("tagType must be {} (static) or {} (dynamic)", OrderTagTypeStatic, OrderTagTypeDynamic));
  }
  if (r.TagType == OrderTagTypeDynamic) {
    if (blank(r.SourceField)) return base::Fail("dynamic tags require a sourceField");
    // The key is looked up exactly as sent, so one with a space at either end is refused even
    // though blank() trims for its own test.
    if (!whitelist->contains(*r.SourceField)) {
      return base::Fail(fmt::format("sourceField {} is not a whitelisted field key", base::Quoted(*r.SourceField)));
    }
  } else {
    if (!blank(r.SourceField)) return base::Fail("static tags must not set sourceField");
    // A text of white space only counts as blank but is still present, so it is reset; otherwise
    // it would be stored in place of NULL. The resets below do the same for the rule fields.
    r.SourceField.reset();
  }
  if (r.AutoApply) {
    if (blank(r.RuleOperator)) return base::Fail("autoApply tags require ruleOperator");
    // A reference into r.RuleOperator, so that field must not be reset or assigned anywhere in
    // this branch.
    const std::string& op = *r.RuleOperator;
    if (!orderTagValidOperators().contains(op)) {
      return base::Fail(fmt::format("ruleOperator {} is not a valid operator", base::Quoted(op)));
    }
    // Operators fall into three groups: "always" takes neither field nor value, unary ones take a
    // field only, and the rest need both. A new unary operator must be in orderTagUnaryOperators,
    // or it will be asked for a value.
    if (op == "always") {
      if (!blank(r.RuleField) || !blank(r.RuleValue)) {
        return base::Fail(fmt::format("operator {} must not set ruleField or ruleValue", base::Quoted(op)));
      }
      r.RuleField.reset();
      r.RuleValue.reset();
    } else if (orderTagUnaryOperators().contains(op)) {
      if (blank(r.RuleField)) return base::Fail(fmt::format("operator {} requires ruleField", base::Quoted(op)));
      if (!whitelist->contains(*r.RuleField)) {
        return base::Fail(fmt::format("ruleField {} is not a whitelisted field key", base::Quoted(*r.RuleField)));
      }
      if (!blank(r.RuleValue)) return base::Fail(fmt::format("operator {} must not set ruleValue", base::Quoted(op)));
      r.RuleValue.reset();
    } else {
      if (blank(r.RuleField)) return base::Fail("autoApply tags require ruleField");
      // Uses find instead of contains because the field's type is needed below, to check that the
      // operator and the value suit it.
      auto field = whitelist->find(*r.RuleField);
      if (field == whitelist->end()) {
        return base::Fail(fmt::format("ruleField {} is not a whitelisted field key", base::Quoted(*r.RuleField)));
      }
      if (blank(r.RuleValue)) return base::Fail("autoApply tags require ruleValue");
      if (auto st = validateRuleOperatorForType(op, field->second, *r.RuleValue); !st) return st;
    }
  } else {
    // Leftover rule parts are refused instead of being dropped silently, so the client learns that
    // its rule would not have run.
    if (!blank(r.RuleField) || !blank(r.RuleOperator) || !blank(r.RuleValue)) {
      return base::Fail("ruleField, ruleOperator, and ruleValue must be empty when autoApply is false");
    }
    r.RuleField.reset();
    r.RuleOperator.reset();
    r.RuleValue.reset();
  }
  if (r.EntityType == kEntityOrder &&
      (r.ResetsOnPointReset || r.ShowOnCartPicker || r.ShowInFamilyTable || r.ShowOnCartSelect)) {
    return base::Fail("display and reset flags are only valid on family tags");
  }
  return {};
}

// The reset and display flags aren't named, so they keep the defaults of TagRequest.
TagRequest asTagRequest(const OrderTagRequest& r) {
  return TagRequest{.EntityType = std::string(kEntityOrder),
                    .Name = r.Name,
                    .Color = r.Color,
                    .TagType = r.TagType,
                    .SourceField = r.SourceField,
                    .AutoApply = r.AutoApply,
                    .RuleField = r.RuleField,
                    .RuleOperator = r.RuleOperator,
                    .RuleValue = r.RuleValue};
}

// Validates a copy, so r is untouched on failure. Only the fields that validateTagRequest may
// change are copied back; if it starts to normalise another one, such as the color, that field
// must be added here.
base::Status validateOrderTagRequest(OrderTagRequest& r) {
  TagRequest t = asTagRequest(r);
  if (auto st = validateTagRequest(t); !st) return st;
  r.Name = t.Name;
  r.SourceField = t.SourceField;
  r.RuleField = t.RuleField;
  r.RuleOperator = t.RuleOperator;
  r.RuleValue = t.RuleValue;
  return {};
}

// Leaves out entityType and the four reset and display flags, which order tags can't use.
// Otherwise it has the keys of to_json for Tag, in the same order, with null for absent values.
nlohmann::ordered_json toOrderTagWire(const Tag& t) {
  using J = nlohmann::ordered_json;
  auto opt = [](const auto& v) { return v ? J(*v) : J(nullptr); };
  J j = J::object();
  j["id"] = t.ID;
  j["foodbankID"] = t.FoodbankID;
  j["name"] = t.Name;
  j["color"] = t.Color;
  j["tagType"] = t.TagType;
  j["sourceField"] = opt(t.SourceField);
  j["autoApply"] = t.AutoApply;
  j["ruleField"] = opt(t.RuleField);
  j["ruleOperator"] = opt(t.RuleOperator);
  j["ruleValue"] = opt(t.RuleValue);
  j["createdBy"] = opt(t.CreatedBy);
  j["createdAt"] = t.CreatedAt;
  j["deletedAt"] = opt(t.DeletedAt);
  return j;
}

}  // namespace tags
