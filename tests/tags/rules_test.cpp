// The rule vocabulary in-process: number forms, decimal text, text and numeric comparison, the
// value check at validation and the whole validation of a tag request with its texts.
#include <gtest/gtest.h>

#include <cmath>

#include "tags/rules.h"
#include "tags/validation.h"

namespace {

using namespace tags;

// Blanks around a number are accepted, as are a bare leading or trailing point and any letter case
// for infinity and NaN. Hexadecimal needs a binary exponent, so "0x1p3" passes and "0x10" does
// not. Out-of-range "1e400" is refused rather than turned into infinity, and so is text with
// anything left over, such as "12abc".
TEST(TagRules, NumberForms) {
  struct Case {
    std::string text;
    bool numeric;
  };
  const Case cases[] = {
      {"12", true},   {" -0.5 ", true}, {"1e3", true},   {"1E-2", true},    {".5", true},     {"5.", true},
      {"0x1p3", true}, {"0X1.8P1", true}, {"inf", true}, {"-Infinity", true}, {"NaN", true},  {"+inf", true},
      {"", false},    {"abc", false},   {"1e", false},   {"0x10", false},   {"1e400", false}, {"1_000", false},
      {"12abc", false}, {"--1", false}, {".", false},    {"in", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNumeric(c.text), c.numeric) << c.text;
  // 1 times 2 to the power 3 is 8. The fallback 0 makes a failed parse fail this check and the
  // next one.
  EXPECT_EQ(parseTagNumber("0x1p3").value_or(0), 8);
  // NaN is unequal to itself, so an equality check would fail even on the right result.
  EXPECT_TRUE(std::isnan(parseTagNumber("nan").value_or(0)));
}

TEST(TagRules, DecimalTextIsShortestPlain) {
  EXPECT_EQ(orderTagFormatFloat(12.5), "12.5");
  EXPECT_EQ(orderTagFormatFloat(100), "100");
  EXPECT_EQ(orderTagFormatFloat(0.1), "0.1");
  EXPECT_EQ(orderTagFormatFloat(-3), "-3");
  // Very large and very small values must stay in plain digits; default %g formatting would switch
  // to an exponent for both this value and the next.
  EXPECT_EQ(orderTagFormatFloat(1e21), "1000000000000000000000");
  EXPECT_EQ(orderTagFormatFloat(0.000001), "0.000001");
  EXPECT_EQ(orderTagDurationSeconds(100, 190), "90");
  // An end before the start gives empty text, not "-90". A missing start does the same, and a
  // start of 0 counts as missing, otherwise the last check would yield "100".
  EXPECT_EQ(orderTagDurationSeconds(190, 100), "");
  EXPECT_EQ(orderTagDurationSeconds(std::nullopt, 100), "");
  EXPECT_EQ(orderTagDurationSeconds(0, 100), "");
}

TEST(TagRules, Comparisons) {
  struct Case {
    OrderTagFieldType type;
    std::string op, actual, expected;
    bool match;
  };
  // Text rows ignore case, including É, and blanks around the expected value or list elements; an
  // ordering operator on text gives false, not an error. Numeric rows compare values, so 2 < 10
  // holds although "2" sorts after "10" as text. An empty actual value matches neither "=" nor
  // "!=", so "!=" is not the negation of "=", yet NaN does satisfy "!=". Non-numeric elements of a
  // numeric list are skipped: "x,1" still matches 1.
  const Case cases[] = {
      {OrderTagFieldString, "=", "smith", "  SMITH ", true},
      {OrderTagFieldString, "!=", "smith", "  SMITH ", false},
      {OrderTagFieldString, "=", "ÉCOLE", "école", true},
      {OrderTagFieldString, "contains", "", "", true},
      {OrderTagFieldString, "contains", "Northside", "", true},
      {OrderTagFieldString, "contains", "Northside", "THS", true},
      {OrderTagFieldString, "in", "south", "north, South ,east", true},
      {OrderTagFieldString, "in", "west", "north, South ,east", false},
      {OrderTagFieldString, "in", "", "a,,b", true},
      {OrderTagFieldString, ">", "b", "a", false},
      {OrderTagFieldInt, "in", "10", "1, 10", true},
      {OrderTagFieldInt, "in", "11", "1, 10, x", false},
      {OrderTagFieldInt, "in", "1", "x,1", true},
      {OrderTagFieldFloat, "=", "100", "1e2", true},
      {OrderTagFieldFloat, "=", "", "0", false},
      {OrderTagFieldFloat, "!=", "", "0", false},
      {OrderTagFieldFloat, "<", "2", "10", true},
      {OrderTagFieldFloat, ">=", "10", "10", true},
      {OrderTagFieldFloat, "=", "nan", "nan", false},
      {OrderTagFieldFloat, "!=", "nan", "nan", true},
      {OrderTagFieldFloat, "<=", "0x1p3", "8", true},
      {OrderTagFieldInt, "=", "abc", "1", false},
  };
  for (const auto& c : cases) {
    // The result holds either a match flag or an error, so success is asserted before it is
    // dereferenced below.
    auto r = compareAutoTagRule(c.type, c.op, c.actual, c.expected);
    ASSERT_TRUE(r) << c.op << " " << c.actual << " " << r.error().message;
    EXPECT_EQ(*r, c.match) << c.op << " '" << c.actual << "' '" << c.expected << "'";
  }
  // An operator that does not fit a numeric field is an error, even though the text "12.5" does
  // contain "1".
  auto contains = compareAutoTagRule(OrderTagFieldFloat, "contains", "12.5", "1");
  ASSERT_FALSE(contains);
  EXPECT_EQ(contains.error().message, "operator \"contains\" is not valid on a numeric field");
  auto unknown = compareAutoTagRule(OrderTagFieldInt, "~", "1", "1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown operator \"~\"");
}

TEST(TagRules, ValidationTexts) {
  // A valid request that the cases below alter, so an expected error comes from the alteration.
  // The blanks in the name and the mixed-case colour serve the normalisation checks at the end.
  auto base = [] {
    return TagRequest{.EntityType = "order", .Name = " Big order ", .Color = "#aBc123"};
  };
  auto autoRule = [&](std::string field, std::string op, std::optional<std::string> value) {
    TagRequest r = base();
    r.AutoApply = true;
    // An empty field argument stands for an unset one, while the operator is stored as given, even
    // when empty.
    r.RuleField = field.empty() ? std::nullopt : std::optional<std::string>(field);
    r.RuleOperator = op;
    r.RuleValue = value;
    return r;
  };
  struct Case {
    std::string what;
    TagRequest req;
    std::string error;  // empty: valid
  };
  std::vector<Case> cases;
  cases.push_back({"valid", base(), ""});
  {
    TagRequest r = base();
    r.EntityType = "Order";
    cases.push_back({"entity", r, "entityType must be \"order\" or \"family\""});
  }
  {
    TagRequest r = base();
    r.Name = "   ";
    cases.push_back({"blank name", r, "name is required"});
  }
  {
    TagRequest r = base();
    r.Name = std::string(100, 'a');
    cases.push_back({"100 bytes", r, ""});
    r.Name = std::string(101, 'a');
    cases.push_back({"101 bytes", r, "name must be 100 characters or fewer"});
    r.Name.clear();
    // Each of these characters takes three bytes in UTF-8, so 40 of them make 120 bytes and are
    // refused: the limit counts bytes.
    for (int i = 0; i < 40; ++i) r.Name += "日";
    cases.push_back({"120 bytes", r, "name must be 100 characters or fewer"});
  }
  // The colour is not trimmed, unlike the name, so a leading blank is refused along with a missing
  // #, a wrong digit count and a non-hex letter.
  for (std::string color : {"abc123", "#abc", "#abc1234", " #abc123", "#abc12g"}) {
    TagRequest r = base();
    r.Color = color;
    cases.push_back({"colour " + color, r, "color must be a valid #RRGGBB hex value"});
  }
  {
    TagRequest r = base();
    r.TagType = 2;
    cases.push_back({"type", r, "tagType must be 0 (static) or 1 (dynamic)"});
    // The request carries over from case to case here; each push stores a copy, so later changes
    // do not reach earlier cases.
    r.TagType = 1;
    cases.push_back({"dynamic without field", r, "dynamic tags require a sourceField"});
    // The key is matched exactly, so one trailing blank takes it off the list.
    r.SourceField = "order.waitTime ";
    cases.push_back({"dynamic trailing blank", r, "sourceField \"order.waitTime \" is not a whitelisted field key"});
    r.TagType = 0;
    r.SourceField = "order.waitTime";
    cases.push_back({"static with field", r, "static tags must not set sourceField"});
  }
  cases.push_back({"no operator", autoRule("order.date", "", std::nullopt), "autoApply tags require ruleOperator"});
  cases.push_back({"blank operator", autoRule("order.date", " = ", "1"), "ruleOperator \" = \" is not a valid operator"});
  cases.push_back({"always with field", autoRule("order.date", "always", std::nullopt),
                   "operator \"always\" must not set ruleField or ruleValue"});
  cases.push_back({"always", autoRule("", "always", std::nullopt), ""});
  cases.push_back({"isNull no field", autoRule("", "isNull", std::nullopt), "operator \"isNull\" requires ruleField"});
  cases.push_back({"isNull off list", autoRule("order.nope", "isNull", std::nullopt),
                   "ruleField \"order.nope\" is not a whitelisted field key"});
  cases.push_back({"isNull value", autoRule("order.waitTime", "isNull", "1"), "operator \"isNull\" must not set ruleValue"});
  cases.push_back({"no field", autoRule("", "=", "1"), "autoApply tags require ruleField"});
  // A value made only of blanks counts as missing.
  cases.push_back({"no value", autoRule("order.date", "=", " "), "autoApply tags require ruleValue"});
  cases.push_back({"letters on int", autoRule("order.itemCount", "=", "abc"),
                   "ruleValue \"abc\" must be numeric for operator \"=\""});
  cases.push_back({"> on text", autoRule("member.email", ">", "1"), "operator \">\" is only valid on numeric fields"});
  cases.push_back({"contains on int", autoRule("order.itemCount", "contains", "1"),
                   "operator \"contains\" is only valid on string fields"});
  // Validation is stricter than comparison, which accepts lists with empty or non-numeric
  // elements; both are refused here.
  cases.push_back({"in empty element", autoRule("order.orderType", "in", "1,,10"),
                   "ruleValue for \"in\" must be a non-empty comma-separated list"});
  cases.push_back({"in letters", autoRule("order.orderType", "in", "1, x"),
                   "ruleValue element \"x\" must be numeric for a numeric field"});
  {
    TagRequest r = base();
    r.RuleValue = "x";
    cases.push_back({"rule without auto", r, "ruleField, ruleOperator, and ruleValue must be empty when autoApply is false"});
    // Starting afresh drops the stray rule value, leaving the flag as the only fault.
    r = base();
    r.ShowOnCartSelect = true;
    cases.push_back({"order flags", r, "display and reset flags are only valid on family tags"});
    r.EntityType = "family";
    cases.push_back({"family flags", r, ""});
  }
  {
    // The permitted fields depend on the entity type: the same rule fails for an order and passes
    // for a family.
    TagRequest r = autoRule("family.daysSinceLastOrder", ">", "30");
    cases.push_back({"order tag on a family field", r, "ruleField \"family.daysSinceLastOrder\" is not a whitelisted field key"});
    r.EntityType = "family";
    cases.push_back({"family tag on it", r, ""});
  }
  // The loop variable is not const because validation rewrites the request in place.
  for (auto& c : cases) {
    auto st = validateTagRequest(c.req);
    // Success maps to an empty string, so one comparison covers valid and invalid cases.
    EXPECT_EQ(st ? std::string() : st.error().message, c.error) << c.what;
  }

  // What passes is normalised: the name trimmed, the fields a rule does not use nulled.
  TagRequest r = base();
  // Blank text counts as unset, so neither this nor the blank rule value below trips the checks
  // that refused "order.waitTime" on a static tag and "1" with isNull.
  r.SourceField = "  ";
  r.AutoApply = true;
  r.RuleOperator = "isNull";
  r.RuleField = "order.waitTime";
  r.RuleValue = " ";
  ASSERT_TRUE(validateTagRequest(r));
  EXPECT_EQ(r.Name, "Big order");
  EXPECT_FALSE(r.SourceField);
  EXPECT_FALSE(r.RuleValue);
  // The colour keeps its letter case.
  EXPECT_EQ(r.Color, "#aBc123");
}

}  // namespace
