#pragma once
// The rule vocabulary order and family tags share: field types, operators, the check of a rule
// value at validation, and the comparison of a field's value with a rule value.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tags {

using OrderTagFieldType = int;
inline constexpr OrderTagFieldType OrderTagFieldString = 0;
inline constexpr OrderTagFieldType OrderTagFieldInt = 1;
inline constexpr OrderTagFieldType OrderTagFieldFloat = 2;
inline bool isNumericFieldType(OrderTagFieldType t) { return t == OrderTagFieldInt || t == OrderTagFieldFloat; }

const std::set<std::string, std::less<>>& orderTagValidOperators();
const std::set<std::string, std::less<>>& orderTagUnaryOperators();
// The order field keys a rule or a dynamic tag may name, with their types.
const std::map<std::string, OrderTagFieldType, std::less<>>& OrderTagFieldWhitelist();
// The household field keys a family tag's rule or dynamic value may name, with their types.
const std::map<std::string, OrderTagFieldType, std::less<>>& FamilyTagFieldWhitelist();

// The value parsed as a 64-bit float (decimal, hexadecimal with a p exponent, inf, nan), after
// trimming white space; none when it does not parse or lies beyond the range.
std::optional<double> parseTagNumber(std::string_view value);
bool isNumeric(std::string_view value);
// The shortest plain decimal that reads back as the same double ("12.5", "100", "0.1").
std::string orderTagFormatFloat(double v);
// end - start as decimal text when both are above 0 and end is not before start; else empty.
std::string orderTagDurationSeconds(const std::optional<int64_t>& start, const std::optional<int64_t>& end);

// Unicode white space removed at both ends, then each character lower-cased (simple mapping).
std::string normaliseRuleText(std::string_view s);
// Unicode white space removed at both ends.
std::string trimUnicodeSpace(std::string_view s);

// Whether a rule value suits its operator and the rule field's type (at tag validation).
base::Status validateRuleOperatorForType(std::string_view op, OrderTagFieldType fieldType, std::string_view ruleValue);
// The field's value against the rule value: numeric when the field type is numeric, else as text.
base::Result<bool> compareAutoTagRule(OrderTagFieldType fieldType, std::string_view op, std::string_view actual,
                                      std::string_view expected);
bool compareStringRule(std::string_view op, std::string_view actual, std::string_view expected);
base::Result<bool> compareNumericRule(std::string_view op, std::string_view actual, std::string_view expected);

}  // namespace tags
