/*
 * Checks rule values when a tag is validated and compares field values with them when a rule is
 * evaluated. Both paths share their helpers: parseTagNumber decides what counts as a number and
 * splitCommas cuts the lists of "in", so a value is read the same way in both. The field type, as
 * the whitelists give it for each key, picks the numeric or the text path. Nothing is stored
 * between calls apart from the constant tables.
 */
#include "tags/rules.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/quote.h"

namespace tags {
namespace {

// Decodes the character at byte i, which must lie below s.size(), and sets len to its byte length
// whether or not it is white space. Malformed UTF-8 makes c negative and counts as non-space.
bool isSpaceAt(std::string_view s, size_t i, size_t& len) {
  UChar32 c = 0;
  size_t j = i;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), j, s.size(), c);
  len = j - i;
  return c >= 0 && u_isUWhiteSpace(c);
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece,
// which lets validation refuse such lists. The pieces are views into s, so s must outlive them.
std::vector<std::string_view> splitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// True for an empty text, so callers must check separately that a digit is there at all.
bool allDigits(std::string_view s, bool hex) {
  for (char c : s) {
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) {
      return false;
    }
  }
  return true;
}

// Mantissa with optional fraction: at least one digit in all.
bool validMantissa(std::string_view m, bool hex) {
  // Either side of the point may be empty but not both: "5." and ".5" pass, "." fails. A second
  // point ends up in frac, where allDigits refuses it.
  const size_t dot = m.find('.');
  std::string_view whole = m.substr(0, dot), frac = dot == std::string_view::npos ? "" : m.substr(dot + 1);
  if (whole.size() + frac.size() == 0) return false;
  return allDigits(whole, hex) && allDigits(frac, hex);
}

bool validExponent(std::string_view e) {
  if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
  return !e.empty() && allDigits(e, false);
}

// The syntax of a 64-bit float literal, before strtod reads it (strtod alone accepts more).
bool validFloatSyntax(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (equalsIgnoreCase(s, "inf") || equalsIgnoreCase(s, "infinity") || equalsIgnoreCase(s, "nan")) return true;
  // This branch has to come before the search for e, since e is a digit in hexadecimal. "0x1.8p3"
  // splits into mantissa "1.8" and exponent "3", worth 1.5 * 8 = 12.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    const size_t p = s.find_first_of("pP");
    if (p == std::string_view::npos) return false;  // a hexadecimal mantissa needs its exponent
    return validMantissa(s.substr(0, p), true) && validExponent(s.substr(p + 1));
  }
  const size_t e = s.find_first_of("eE");
  if (e == std::string_view::npos) return validMantissa(s, false);
  return validMantissa(s.substr(0, e), false) && validExponent(s.substr(e + 1));
}

}  // namespace

// Built once on first use and shared by reference afterwards; std::less<> lets a string_view be
// looked up without building a string.
const std::set<std::string, std::less<>>& orderTagValidOperators() {
  static const std::set<std::string, std::less<>> ops{"=",        "!=", ">",      "<",      ">=",       "<=",
                                                      "contains", "in", "always", "isNull", "isNotNull"};
  return ops;
}

const std::set<std::string, std::less<>>& orderTagUnaryOperators() {
  static const std::set<std::string, std::less<>> ops{"isNull", "isNotNull"};
  return ops;
}

// The type given here decides how rules on the field behave: order.date is an integer, so "=" with
// "monday" is refused at validation.
const std::map<std::string, OrderTagFieldType, std::less<>>& OrderTagFieldWhitelist() {
  static const std::map<std::string, OrderTagFieldType, std::less<>> fields{
      {"family.lastName", OrderTagFieldString},     {"family.externalID", OrderTagFieldString},
      {"family.familySize", OrderTagFieldInt},      {"family.adults", OrderTagFieldInt},
      {"family.children", OrderTagFieldInt},        {"family.infants", OrderTagFieldInt},
      {"family.address", OrderTagFieldString},      {"family.pointsAvailable", OrderTagFieldFloat},
      {"family.monthlyPoints", OrderTagFieldFloat}, {"family.otherInfo", OrderTagFieldString},
      {"member.firstName", OrderTagFieldString},    {"member.lastName", OrderTagFieldString},
      {"member.email", OrderTagFieldString},        {"member.externalID", OrderTagFieldString},
      {"member.username", OrderTagFieldString},     {"order.pointsSpent", OrderTagFieldFloat},
      {"order.pointsBefore", OrderTagFieldFloat},   {"order.pointsAfter", OrderTagFieldFloat},
      {"order.orderType", OrderTagFieldInt},        {"order.itemCount", OrderTagFieldInt},
      {"order.date", OrderTagFieldInt},             {"order.waitTime", OrderTagFieldInt},
      {"order.shoppingTime", OrderTagFieldInt},
  };
  return fields;
}

// Integer and float fields are compared alike, as doubles; only the split between numeric and
// string types changes a comparison.
const std::map<std::string, OrderTagFieldType, std::less<>>& FamilyTagFieldWhitelist() {
  static const std::map<std::string, OrderTagFieldType, std::less<>> fields{
      {"family.externalID", OrderTagFieldString},
      {"family.lastName", OrderTagFieldString},
      {"family.address", OrderTagFieldString},
      {"family.otherInfo", OrderTagFieldString},
      {"family.familySize", OrderTagFieldInt},
      {"family.adults", OrderTagFieldInt},
      {"family.children", OrderTagFieldInt},
      {"family.infants", OrderTagFieldInt},
      {"family.monthlyPoints", OrderTagFieldFloat},
      {"family.pointsAvailable", OrderTagFieldFloat},
      {"family.pointsRemainingPercent", OrderTagFieldInt},
      {"family.canOrderOnline", OrderTagFieldInt},
      {"family.memberCount", OrderTagFieldInt},
      {"family.membersWithExternalID", OrderTagFieldInt},
      {"family.membersMissingExternalID", OrderTagFieldInt},
      {"family.membersWithEmail", OrderTagFieldInt},
      {"family.membersMissingEmail", OrderTagFieldInt},
      {"family.membersMissingDOB", OrderTagFieldInt},
      {"family.pointsSpentThisPeriod", OrderTagFieldFloat},
      {"family.ordersThisPeriod", OrderTagFieldInt},
      {"family.totalOrders", OrderTagFieldInt},
      {"family.daysSinceLastOrder", OrderTagFieldInt},
      {"family.avgPointsPerOrder", OrderTagFieldFloat},
  };
  return fields;
}

std::string trimUnicodeSpace(std::string_view s) {
  size_t begin = 0, len = 0;
  while (begin < s.size() && isSpaceAt(s, begin, len)) begin += len;
  size_t end = s.size();
  // Walk forward to find where the trailing run of white space starts.
  size_t i = begin, lastNonSpaceEnd = begin;
  // Going forward keeps decoding on character boundaries. For " a b " begin is 1 and
  // lastNonSpaceEnd stops at 4, giving "a b"; a text of white space only skips the loop and gives
  // an empty string.
  while (i < end) {
    const bool space = isSpaceAt(s, i, len);
    i += len == 0 ? 1 : len;
    if (!space) lastNonSpaceEnd = i;
  }
  return std::string(s.substr(begin, lastNonSpaceEnd - begin));
}

// Works on code points, so letters outside ASCII are lowered too: " ÉLAN " becomes "élan". White
// space within the text stays as it is.
std::string normaliseRuleText(std::string_view s) {
  const std::string t = trimUnicodeSpace(s);
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    UChar32 c = 0;
    const size_t start = i;
    U8_NEXT(reinterpret_cast<const uint8_t*>(t.data()), i, t.size(), c);
    if (c < 0) {
      out.append(t, start, i - start);  // not UTF-8: kept as it is
      continue;
    }
    const UChar32 lower = u_tolower(c);
    // Four bytes hold any UTF-8 character. The lowered one may differ in length from the original,
    // so it is encoded afresh.
    uint8_t buf[4];
    size_t n = 0;
    UBool err = false;
    U8_APPEND(buf, n, 4, lower, err);
    if (err) {
      out.append(t, start, i - start);
      continue;
    }
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  return out;
}

std::optional<double> parseTagNumber(std::string_view value) {
  const std::string s = trimUnicodeSpace(value);
  if (!validFloatSyntax(s)) return std::nullopt;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE must be
  // removed first.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  // "1e400" overflows to infinity with ERANGE and is refused, a literal "inf" sets no error and is
  // kept, and a tiny "1e-400" underflows and is kept too.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;  // beyond a double's range
  return v;
}

bool isNumeric(std::string_view value) { return parseTagNumber(value).has_value(); }

std::string orderTagFormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation writes out every zero: the largest double has 309 digits before the point and
  // the smallest 324 after it, so 400 bytes suffice and r.ec needs no test.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Equal times give "0", and 1000 to 1090 gives "90". Requiring both above 0 also keeps the
// subtraction from overflowing. An empty result is not a number, so compareNumericRule answers
// false for it.
std::string orderTagDurationSeconds(const std::optional<int64_t>& start, const std::optional<int64_t>& end) {
  if (!start || !end || *start <= 0 || *end <= 0 || *end < *start) return "";
  return std::to_string(*end - *start);
}

base::Status validateRuleOperatorForType(std::string_view op, OrderTagFieldType fieldType, std::string_view ruleValue) {
  const bool numeric = isNumericFieldType(fieldType);
  if (op == "=" || op == "!=") {
    if (numeric && !isNumeric(ruleValue)) {
      return base::Fail(fmt::format("ruleValue {} must be numeric for operator {}", base::Quoted(ruleValue),
                                    base::Quoted(op)));
    }
    return {};
  }
  if (op == ">" || op == "<" || op == ">=" || op == "<=") {
    if (!numeric) return base::Fail(fmt::format("operator {} is only valid on numeric fields", base::Quoted(op)));
    if (!isNumeric(ruleValue)) {
      return base::Fail(fmt::format("ruleValue {} must be numeric for operator {}", base::Quoted(ruleValue),
                                    base::Quoted(op)));
    }
    return {};
  }
  if (op == "contains") {
    if (fieldType != OrderTagFieldString) return base::Fail("operator \"contains\" is only valid on string fields");
    return {};
  }
  if (op == "in") {
    // Each element is checked on its own, so "1, 2," fails on the empty piece after the last
    // comma.
    for (std::string_view element : splitCommas(ruleValue)) {
      const std::string trimmed = trimUnicodeSpace(element);
      if (trimmed.empty()) return base::Fail("ruleValue for \"in\" must be a non-empty comma-separated list");
      if (numeric && !isNumeric(trimmed)) {
        return base::Fail(
            fmt::format("ruleValue element {} must be numeric for a numeric field", base::Quoted(trimmed)));
      }
    }
    return {};
  }
  // The value is not looked at for the remaining operators, among them always, isNull and
  // isNotNull.
  return {};
}

bool compareStringRule(std::string_view op, std::string_view actual, std::string_view expected) {
  const std::string a = normaliseRuleText(actual);
  if (op == "=") return a == normaliseRuleText(expected);
  if (op == "!=") return a != normaliseRuleText(expected);
  if (op == "contains") return a.find(normaliseRuleText(expected)) != std::string::npos;
  if (op == "in") {
    for (std::string_view element : splitCommas(expected)) {
      if (a == normaliseRuleText(element)) return true;
    }
    return false;
  }
  return false;
}

base::Result<bool> compareNumericRule(std::string_view op, std::string_view actual, std::string_view expected) {
  // Handled before the general parse, since a list such as "1,2" is not a number. Elements that do
  // not parse are skipped, and "2.0" matches "2" because values are compared as doubles.
  if (op == "in") {
    auto a = parseTagNumber(actual);
    if (!a) return false;
    for (std::string_view element : splitCommas(expected)) {
      auto e = parseTagNumber(element);
      if (e && *e == *a) return true;
    }
    return false;
  }
  if (op == "contains") return base::Fail(fmt::format("operator {} is not valid on a numeric field", base::Quoted(op)));
  auto a = parseTagNumber(actual);
  auto e = parseTagNumber(expected);
  // A field value that is not a number makes the rule fail to match without an error, so even "!="
  // is false here.
  if (!a || !e) return false;
  if (op == "=") return *a == *e;
  if (op == "!=") return *a != *e;
  if (op == "<") return *a < *e;
  if (op == ">") return *a > *e;
  if (op == "<=") return *a <= *e;
  if (op == ">=") return *a >= *e;
  // Reached by always, isNull and isNotNull too when both texts are numbers, so those have to be
  // settled before this call.
  return base::Fail(fmt::format("unknown operator {}", base::Quoted(op)));
}

base::Result<bool> compareAutoTagRule(OrderTagFieldType fieldType, std::string_view op, std::string_view actual,
                                      std::string_view expected) {
  // The type decides equality as well: "10" and "10.0" are equal on a numeric field but differ on
  // a string field.
  if (isNumericFieldType(fieldType)) return compareNumericRule(op, actual, expected);
  return compareStringRule(op, actual, expected);
}

}  // namespace tags
