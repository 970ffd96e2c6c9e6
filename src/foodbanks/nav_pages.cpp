// The navigation catalogue's records, checks and tag encoding.
#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>

#include <date/date.h>
#include <fmt/format.h>

#include "base/quote.h"
#include "base/rfc3339.h"
#include "core/request_params.h"
#include "foodbanks/nav_pages.h"
#include "http/bind.h"

namespace foodbanks {

namespace {

// Reads the navigation page records from JSON, writes them back, checks them and converts their
// tags to and from one comma-separated string. Reading a seed or an edit checks mainly the shape
// of the input; lengths, key characters and tags are left to validate(), which the caller has to
// run before storing. Times pass through parseRFC3339 and are held as whole UTC seconds. The list
// in navTagOrder is the single source for which tags exist and in which order they are stored.
std::optional<NavTime> readOptionalTime(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  auto t = parseRFC3339(http::textValue(*it, key, http::kUnstored));
  if (!t) http::refuseField(key, t.error().message);
  return *t;
}

// A missing key and null both give an unset value, while an empty string stays a set, empty text.
std::optional<std::string> readOptionalNavText(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return http::textValue(*it, key, http::kUnstored);  // the records' own checks bound the length
}

std::vector<std::string> readTags(const nlohmann::ordered_json& j) {
  auto it = j.find("tags");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) http::refuseField("tags", fmt::format("must be a list, but is {}", it->type_name()));
  std::vector<std::string> tags;
  for (size_t i = 0; i < it->size(); ++i) {
    // The index goes into the field name, so a refusal points at the element, for example tags[1].
    tags.push_back(http::textValue((*it)[i], fmt::format("tags[{}]", i), http::kUnstored));
  }
  return tags;
}

nlohmann::ordered_json optionalJSON(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// A tag added here is at once accepted by validateNavTags and written by encodeNavTags; one left
// out is refused by the first and dropped by the second. Its position sets its place in the stored
// string.
const std::vector<std::string>& navTagOrder() {
  static const std::vector<std::string> order{"new", "beta", "updated", "soon", "legacy", "leaving", "internal"};
  return order;
}

// Only ASCII characters pass, so the size in bytes is also the number of characters. The ranges
// are spelled out to stay independent of the locale: "nav:stock_1" matches, "Nav" does not.
bool matchesNavKeyPattern(std::string_view key) {
  if (key.empty() || key.size() > NavKeyMaxLength) return false;
  return std::all_of(key.begin(), key.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == ':' || ch == '_' || ch == '-';
  });
}

// Takes the fixed 19-character date and time, then an optional fraction, then a required zone. Any
// failure gives the same error with the quoted text.
base::Result<NavTime> parseRFC3339(std::string_view text) {
  const auto failed = [text] {
    return base::Fail(fmt::format("parsing time {} as RFC 3339 failed", base::Quoted(text, base::QuoteEscapes::Short)),
                      "time");
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  const std::string t(text);
  // The T is matched but not stored, so six values are expected. The position from %n must be 19,
  // which turns away shortened fields: "2024-3-05T14:30:00" ends at 18.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used != 19) {
    return failed();
  }
  size_t pos = 19;
  // A fraction needs at least one digit and is then skipped, not rounded: 14:30:00.9 becomes
  // 14:30:00.
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const size_t digits = pos;
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) ++pos;
    if (pos == digits) return failed();
  }
  int offsetMinutes = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == t.size() && (t[pos] == '+' || t[pos] == '-') && t[pos + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(t.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) {
      return failed();
    }
    // Minutes east of UTC, so "-05:30" gives -330. The exact length tested in the branch above
    // keeps the reads of the offset inside the text.
    offsetMinutes = (oh * 60 + om) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return failed();
  }
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // Catches text left over after the zone and dates that do not exist, such as 30 February, before
  // the date is converted. Second 60 is let through for leap seconds and rolls over, so 23:59:60
  // becomes 00:00:00 of the next day.
  if (pos != t.size() || !ymd.ok() || h > 23 || mi > 59 || s > 60) {
    return failed();
  }
  const auto local = date::sys_days(ymd) + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s};
  // The offset is subtracted to reach UTC: 14:30 at +02:00 is 12:30.
  return NavTime{local.time_since_epoch() - std::chrono::minutes{offsetMinutes}};
}

// For a seed, a missing or null description becomes an empty string, unlike in NavPage and the
// employee edit, where it stays unset.
void from_json(const nlohmann::ordered_json& j, NavPageSeed& s) {
  if (!j.is_object()) http::refuseBody("a page seed must be a JSON object");
  s.NavKey = http::textField(j, "nav_key", http::kUnstored);  // validate bounds the key and the label
  s.Label = http::textField(j, "label", http::kUnstored);
  s.Description = readOptionalNavText(j, "description").value_or("");
  s.Tags = readTags(j);
  s.TagExpiresAt = readOptionalTime(j, "tag_expires_at");
}

void to_json(nlohmann::ordered_json& j, const NavPage& p) {
  j = nlohmann::ordered_json{{"nav_key", p.NavKey},
                     {"label", p.Label},
                     {"description", optionalJSON(p.Description)},
                     {"help_text", optionalJSON(p.HelpText)},
                     {"tags", p.Tags},
                     {"tag_expires_at", p.TagExpiresAt ? nlohmann::ordered_json(base::FormatRFC3339(*p.TagExpiresAt))
                                                       : nlohmann::ordered_json(nullptr)},
                     {"updated_at", base::FormatRFC3339(p.UpdatedAt)}};
}

// Reads back what to_json for NavPage writes. The key, the label and updated_at must be present,
// and a missing one or a bad time ends in an exception, so a caller reading a stored copy has to
// be ready for that.
void from_json(const nlohmann::ordered_json& j, NavPage& p) {
  p.NavKey = j.at("nav_key").get<std::string>();
  p.Label = j.at("label").get<std::string>();
  p.Description = readOptionalNavText(j, "description");
  p.HelpText = readOptionalNavText(j, "help_text");
  p.Tags = readTags(j);
  p.TagExpiresAt = readOptionalTime(j, "tag_expires_at");
  auto updated = parseRFC3339(j.at("updated_at").get<std::string>());
  if (!updated) throw std::runtime_error(updated.error().message);
  p.UpdatedAt = *updated;
}

void to_json(nlohmann::ordered_json& j, const NavPageEmployeeView& v) {
  // Has to come first, since it assigns the whole object and would wipe out keys set earlier.
  to_json(j, v.Page);
  j["updated_by"] = v.UpdatedBy ? nlohmann::ordered_json(*v.UpdatedBy) : nlohmann::ordered_json(nullptr);
  j["updated_by_name"] = optionalJSON(v.UpdatedByName);
}

// The page key is not read from the body, so the caller must supply it separately.
void from_json(const nlohmann::ordered_json& j, NavPageEmployeeUpdate& u) {
  if (!j.is_object()) http::refuseBody("a page edit must be a JSON object");
  u.Description = readOptionalNavText(j, "description");
  u.HelpText = readOptionalNavText(j, "help_text");
  u.Tags = readTags(j);
  u.TagExpiresAt = readOptionalTime(j, "tag_expires_at");
}

// Unknown and repeated tags are reported before the count is checked: "new", "beta", "soon" fails
// only for being more than two, while "new", "new" fails as listed twice.
base::Status validateNavTags(const std::vector<std::string>& tags) {
  const auto& order = navTagOrder();
  std::set<std::string> seen;
  for (const auto& tag : tags) {
    if (std::find(order.begin(), order.end(), tag) == order.end()) {
      std::string allowed;
      for (const auto& t : order) allowed += (allowed.empty() ? "" : ", ") + t;
      return base::Fail(
          fmt::format("unknown tag {} (allowed: {})", base::Quoted(tag, base::QuoteEscapes::Short), allowed));
    }
    if (!seen.insert(tag).second)
      return base::Fail(fmt::format("tag {} is listed twice", base::Quoted(tag, base::QuoteEscapes::Short)));
  }
  if (tags.size() > NavMaxTags) return base::Fail(fmt::format("at most {} tags per page", NavMaxTags));
  return {};
}

base::Status NavPageSeed::validate() const {
  // The key is checked first because the later messages start with it unquoted.
  if (!matchesNavKeyPattern(NavKey)) {
    return base::Fail(fmt::format("nav_key {} must be 1-{} characters of a-z, 0-9, ':', '_' or '-'",
                                  base::Quoted(NavKey, base::QuoteEscapes::Short), NavKeyMaxLength));
  }
  // The length is measured on the trimmed label, but the seed itself keeps its spaces, so code
  // that stores or compares the label must trim it again.
  const auto label = core::trimSpace(Label);
  if (label.empty()) return base::Fail(fmt::format("{}: label is required", NavKey));
  if (http::utf8Length(label) > NavLabelMaxLength) {
    return base::Fail(fmt::format("{}: label is longer than {} characters", NavKey, NavLabelMaxLength));
  }
  if (http::utf8Length(Description) > NavDescriptionMaxLength) {
    return base::Fail(fmt::format("{}: description is longer than {} characters", NavKey, NavDescriptionMaxLength));
  }
  if (auto st = validateNavTags(Tags); !st) return base::Fail(fmt::format("{}: {}", NavKey, st.error().message));
  return {};
}

// An unset text passes; only a given one is measured.
base::Status NavPageEmployeeUpdate::validate() const {
  if (Description && http::utf8Length(*Description) > NavDescriptionMaxLength) {
    return base::Fail(fmt::format("description is longer than {} characters", NavDescriptionMaxLength));
  }
  if (HelpText && http::utf8Length(*HelpText) > NavHelpTextMaxLength) {
    return base::Fail(fmt::format("help text is longer than {} characters", NavHelpTextMaxLength));
  }
  return validateNavTags(Tags);
}

// Walks the canonical order rather than the input, so equal sets give equal strings: "soon", "new"
// becomes "new,soon". Repeated tags collapse, unknown ones disappear and an empty list gives an
// empty string.
std::string encodeNavTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& t : navTagOrder()) {
    if (std::find(tags.begin(), tags.end(), t) == tags.end()) continue;
    if (!out.empty()) out += ",";
    out += t;
  }
  return out;
}

// Lenient on purpose of reading: pieces are trimmed and empty ones skipped, so "new, ,soon" gives
// two tags and an empty string gives none. Tags are not checked against the vocabulary.
std::vector<std::string> decodeNavTags(std::string_view stored) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= stored.size()) {
    size_t comma = stored.find(',', start);
    if (comma == std::string_view::npos) comma = stored.size();
    auto piece = core::trimSpace(stored.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// Tells whether a sync in this mode would find nothing to add or relabel. With AddOnly it is
// enough that each key exists; otherwise the label must match the trimmed seed label too.
// Differences in description or tags do not count, and an empty seed list gives true.
bool navSeedsAlreadyApplied(const std::vector<NavPage>& catalog, const std::vector<NavPageSeed>& seeds,
                            NavSync mode) {
  std::map<std::string, std::string, std::less<>> labels;
  for (const auto& p : catalog) labels[p.NavKey] = p.Label;
  return std::all_of(seeds.begin(), seeds.end(), [&](const NavPageSeed& s) {
    auto it = labels.find(s.NavKey);
    return it != labels.end() && (mode == NavSync::AddOnly || it->second == core::trimSpace(s.Label));
  });
}

}  // namespace foodbanks
