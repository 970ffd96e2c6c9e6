// Audit message expansion: record ids found in a message by a fixed grammar are replaced by the
// records' current names. Writers of keyed messages rely on these exact patterns.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "auditLog/audit_log_read.h"
#include "base/quote.h"
#include "database/rows.h"

namespace auditLog {
namespace {

// Holds one compiled rule of the grammar. RE2 objects can be neither copied nor moved, so each
// sits behind a unique_ptr and the struct itself can only be moved. With list set, the capture is
// the inside of a bracketed list rather than one number.
struct tokenPattern {
  std::unique_ptr<RE2> re;
  std::string refType;
  bool list = false;
};

// Compiled once, tried in this order. RE2's \b and \d are ASCII.
const std::vector<tokenPattern>& auditMsgTokenPatterns() {
  // Built on the first call under the language's thread-safe static initialization, then shared
  // read-only for the life of the program.
  static const std::vector<tokenPattern> patterns = [] {
    // Each expression must have exactly one capturing group, the digits or the list body, because
    // the parser reads m[1]; alternations therefore use (?:...). The type string must equal a key
    // of resolutionQueries, or the ids it finds are never named. Prefixed words such as
    // main_family are spelled out because an underscore is a word character, so \bfamily cannot
    // match inside them.
    const std::vector<std::tuple<std::string_view, std::string_view, bool>> defs = {
        {R"((?i)\b(?:main_family|source_family|dest_family|family) +#?(\d+))", "family", false},
        {R"((?i)\b(?:deleted_family_id|family_soft_deleted|losing_family_soft_deleted|orders_left_attached_to_family)=(\d+))",
         "family", false},
        {R"((?i)\bmember +#?(\d+))", "member", false},
        {R"((?i)\b(?:receiving_member_id|reassigned_member_id|previous_member_id|cleared_member_attribution|retained_member_id)=(\d+))",
         "member", false},
        {R"((?i)\bmoved_member_ids=\[([\d, ]*)\])", "member", true},
        {R"((?i)\bmembers +\[([\d, ]*)\])", "member", true},
        {R"((?i)\bvolunteer +#?(\d+))", "volunteer", false},
        {R"((?i)\b(?:prior +)?order +#?(\d+))", "order", false},
        {R"((?i)\b(?:moved_order_ids|reparented_order_ids|reattributed_order_ids)=\[([\d, ]*)\])", "order", true},
        {R"((?i)\btag +#?(\d+))", "tag", false},
        {R"((?i)\bitem +#?(\d+))", "item", false},
        {R"((?i)\bdonor +#?(\d+))", "donor", false},
        {R"((?i)\bdonation type +#?(\d+))", "donation_type", false},
        {R"((?i)\bdonation +#?(\d+))", "donation", false},
    };
    std::vector<tokenPattern> out;
    for (const auto& [re, type, list] : defs) {
      out.push_back(tokenPattern{std::make_unique<RE2>(re2::StringPiece(re.data(), re.size())), std::string(type), list});
    }
    return out;
  }();
  return patterns;
}

// Accepts the text only if all of it is a number that fits in 64 bits. 9223372036854775808 is one
// too large and gives nullopt, so that number gets no token and stays in the message as written.
std::optional<int64_t> parseID(std::string_view digits) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Compares ASCII characters directly, in step with RE2's \d, and does not depend on the locale or
// on the sign of char.
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

// Resolved names and allowed sets are both looked up by this text, for example "family:12", so
// every side has to build its keys here.
std::string auditRefKey(std::string_view type, int64_t id) { return fmt::format("{}:{}", type, id); }

// Runs each pattern over the whole message, so tokens come out grouped by pattern and not by
// position. In "family 12, member 7" the family token spans bytes 7 to 9 and the member token 18
// to 19.
std::vector<auditMsgToken> parseAuditMessageTokens(std::string_view message) {
  std::vector<auditMsgToken> out;
  const re2::StringPiece text(message.data(), message.size());
  for (const auto& p : auditMsgTokenPatterns()) {
    size_t pos = 0;
    re2::StringPiece m[2];
    while (pos <= message.size() && p.re->Match(text, pos, message.size(), RE2::UNANCHORED, m, 2)) {
      // The matched pieces point into the message itself, so subtracting its start turns them into
      // byte offsets.
      const size_t matchEnd = static_cast<size_t>(m[0].data() - message.data()) + m[0].size();
      const size_t capStart = static_cast<size_t>(m[1].data() - message.data());
      const std::string_view cap(message.data() + capStart, m[1].size());
      if (!p.list) {
        if (auto id = parseID(cap)) out.push_back(auditMsgToken{capStart, capStart + cap.size(), p.refType, *id});
      } else {
        // One token per run of digits, with separators skipped. For "moved_member_ids=[4, 17]" the
        // capture starts at byte 18 and gives id 4 at 18 to 19 and id 17 at 21 to 23. An empty
        // list gives none.
        for (size_t i = 0; i < cap.size();) {
          if (!isDigit(cap[i])) {
            ++i;
            continue;
          }
          size_t j = i;
          while (j < cap.size() && isDigit(cap[j])) ++j;
          if (auto id = parseID(cap.substr(i, j - i))) {
            out.push_back(auditMsgToken{capStart + i, capStart + j, p.refType, *id});
          }
          i = j;
        }
      }
      // Continues behind the whole match; the fallback of one byte guarantees progress, so the
      // loop ends.
      pos = matchEnd > pos ? matchEnd : pos + 1;
    }
  }
  return out;
}

std::string expandAuditMessage(std::string_view message, const std::vector<auditMsgToken>& tokens,
                               const std::set<std::string>* allowed, const ResolvedAuditEntities& resolved) {
  // Sorts a copy, since the parser's order follows the patterns and the replacement below needs
  // descending positions.
  std::vector<auditMsgToken> sorted = tokens;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auditMsgToken& a, const auditMsgToken& b) { return a.start > b.start; });
  std::string out(message);
  // From the last token to the first, so that earlier offsets stay valid.
  for (const auto& t : sorted) {
    const std::string key = auditRefKey(t.refType, t.id);
    // An id that the message mentions but the row's references do not include keeps its plain
    // digits.
    if (allowed != nullptr && !allowed->contains(key)) continue;
    auto it = resolved.find(key);
    // No entry means that no record was found for the key in this food bank or that its type has
    // no query; the number is left as it was.
    if (it == resolved.end()) continue;
    const std::string text = it->second.Deleted ? fmt::format("{} (#{}, deleted)", base::Quoted(it->second.Name), t.id)
                                                : fmt::format("{} (#{})", base::Quoted(it->second.Name), t.id);
    // Start and end are offsets into the original message. They still hold here because earlier
    // replacements all lie further right, which requires that tokens do not overlap. With the
    // example above, 7 is replaced before 12.
    out.replace(t.start, t.end - t.start, text);
  }
  return out;
}

namespace {

// id, name, deleted; the food bank id is the first placeholder, the IN list follows.
const std::map<std::string, std::string_view, std::less<>>& resolutionQueries() {
  // Each query limits its records to the food bank, so an id belonging to another one returns no
  // row and is not named. The single {} takes the placeholder list; any other brace in the SQL
  // would have to be doubled for fmt. Types whose query selects a constant 0 are never shown as
  // deleted.
  static const std::map<std::string, std::string_view, std::less<>> q = {
      {"tag", "SELECT id, name, deletedAt IS NOT NULL FROM tags WHERE foodbankID = ? AND id IN ({})"},
      {"item", "SELECT id, name, 0 FROM items WHERE fbID = ? AND id IN ({})"},
      {"donor", "SELECT id, name, deletedAt <> 0 FROM donars WHERE foodbankID = ? AND id IN ({})"},
      {"order",
       "SELECT ph.id, COALESCE(DATE_FORMAT(FROM_UNIXTIME(ph.time), '%Y-%m-%d %H:%i'), ''), 0 FROM pointHistory ph "
       "JOIN family f ON f.id = ph.familyID WHERE f.fbID = ? AND ph.id IN ({})"},
      {"family", "SELECT id, LastName, deleted_at IS NOT NULL FROM family WHERE fbID = ? AND id IN ({})"},
      {"member",
       "SELECT m.id, CONCAT(m.FirstName, ' ', CASE WHEN m.last_name_override IS NOT NULL AND m.last_name_override <> '' "
       "THEN m.last_name_override ELSE f.LastName END), m.deleted_at IS NOT NULL FROM members m "
       "JOIN family f ON f.id = m.FamilyID WHERE f.fbID = ? AND m.id IN ({})"},
      {"donation",
       "SELECT d.id, CONCAT(COALESCE(DATE_FORMAT(FROM_UNIXTIME(d.unixTime), '%Y-%m-%d'), ''), ' - ', "
       "COALESCE(dn.name, 'unknown donor')), 0 FROM donations d LEFT JOIN donars dn ON dn.id = d.donarID "
       "WHERE d.foodbankID = ? AND d.id IN ({})"},
      {"volunteer",
       "SELECT v.id, CONCAT(v.FirstName, ' ', v.LastName), 0 FROM volunteer v WHERE EXISTS (SELECT 1 FROM "
       "volunteer_foodbanks vf WHERE vf.volunteerID = v.id AND vf.foodbankID = ? AND vf.aproved = 1 AND "
       "vf.pending = 0) AND v.id IN ({})"},
      {"donation_type", "SELECT id, name, deletedAt <> 0 FROM donationCatagory WHERE foodbankID = ? AND id IN ({})"},
  };
  return q;
}

// A prepared statement holds at most 65535 placeholders; a large export's ids go in several
// statements of this many.
constexpr size_t kMaxIDsPerStatement = 20000;

}  // namespace

base::Result<ResolvedAuditEntities> resolveAuditRefs(int64_t fbID, const std::vector<EntityRef>& refs) {
  // Grouping by type allows one IN list per table. Repeated ids are not removed here; they only
  // cost extra placeholders, as the result is a map.
  std::map<std::string, std::vector<int64_t>> byType;
  for (const auto& r : refs) byType[r.Type].push_back(r.ID);
  ResolvedAuditEntities out;
  for (const auto& [type, ids] : byType) {
    auto q = resolutionQueries().find(type);
    if (q == resolutionQueries().end()) continue;  // stored but never named (shift, ...)
    auto db = database::GetDB(/*readOnly=*/true);
    if (!db) return base::Fail(db.error());
    // 45000 ids of one type go out as 20000, 20000 and 5000. The food bank id takes one more
    // placeholder in each statement, so raising the limit must leave room for it.
    for (size_t from = 0; from < ids.size(); from += kMaxIDsPerStatement) {
      const size_t n = std::min(kMaxIDsPerStatement, ids.size() - from);
      std::string placeholders;
      database::Args args = database::makeArgs(fbID);
      for (size_t i = 0; i < n; ++i) {
        placeholders += i == 0 ? "?" : ", ?";
        args.emplace_back(ids[from + i]);
      }
      // fmt::runtime is needed because the query text is chosen at run time. Only question marks
      // are formatted into the SQL; the ids themselves are bound through args.
      auto rows = (*db)->Query(fmt::format(fmt::runtime(q->second), placeholders), args);
      // One failed statement fails the whole call, and names already collected are dropped.
      if (!rows) return base::Fail(rows.error());
      auto scanned = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
        int64_t id = 0, deleted = 0;
        std::string name;
        if (auto s = row.Scan(id, name, deleted); !s) return s;
        // Only ids that returned a row get an entry, so callers must expect keys to be absent.
        out[auditRefKey(type, id)] = resolvedAuditEntity{std::move(name), deleted != 0};
        return {};
      });
      if (!scanned) return base::Fail(scanned.error());
    }
  }
  return out;
}

base::Result<std::vector<EntityRef>> decodeEntityRefs(const std::string& text) {
  try {
    // Throws on malformed text; the handler below turns that into an error result, so no parse
    // exception reaches the caller.
    auto j = nlohmann::ordered_json::parse(text);
    if (!j.is_array()) return base::Fail("entityRefs is not a JSON array", "json");
    std::vector<EntityRef> out;
    for (const auto& e : j) {
      if (!e.is_object()) return base::Fail("entityRefs element is not an object", "json");
      // A missing "type" or "id" keeps its default, an empty string or 0, while one of the wrong
      // kind rejects the whole text, including elements already read. Other fields are ignored.
      EntityRef r;
      if (auto t = e.find("type"); t != e.end()) {
        if (!t->is_string()) return base::Fail("entityRefs type is not a string", "json");
        r.Type = t->get<std::string>();
      }
      if (auto i = e.find("id"); i != e.end()) {
        if (!i->is_number_integer()) return base::Fail("entityRefs id is not an integer", "json");
        r.ID = i->get<int64_t>();
      }
      out.push_back(std::move(r));
    }
    return out;
  } catch (const std::exception& e) {
    return base::Fail(e.what(), "json");
  }
}

void to_json(nlohmann::ordered_json& j, const ExpandedAuditRef& r) {
  j = nlohmann::ordered_json{{"type", r.Type}, {"id", r.ID}, {"name", r.Name}, {"deleted", r.Deleted}};
}

void to_json(nlohmann::ordered_json& j, const ExpandedAuditMessage& m) {
  // An empty reference list is written as [], so "refs" is an array in every case.
  j = nlohmann::ordered_json{{"id", m.ID},
                     {"raw_message", m.RawMessage},
                     {"expanded_message", m.ExpandedMessage},
                     {"source", m.Source},
                     {"refs", m.Refs.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json(m.Refs)}};
}

// Works in two passes: the first collects tokens and references from all rows, then one resolution
// serves them all, and the second pass writes the messages. This avoids queries per row.
base::Result<std::map<int64_t, std::string>> expandExportMessages(const logging::Context& ctx, int64_t fbID,
                                                                  const std::vector<auditLogExportRow>& rows) {
  struct rowExpansion {
    std::vector<auditMsgToken> tokens;
    std::set<std::string> allowed;
  };
  std::map<int64_t, rowExpansion> perRow;
  std::vector<EntityRef> all;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    std::vector<EntityRef> refs;
    if (r.RefsJSON) {
      auto decoded = decodeEntityRefs(*r.RefsJSON);
      if (decoded) {
        refs = std::move(*decoded);
      } else {
        // Bad stored text does not stop the export: refs stays empty and the row is treated like
        // one without references.
        logging::Error(ctx, "Invalid entityRefs JSON on audit row during export, falling back to parser", "audit_id",
                       r.Entry.ID, "error", decoded.error());
      }
    }
    rowExpansion ex;
    ex.tokens = parseAuditMessageTokens(r.Entry.Message);
    // Without stored references, every parsed token becomes one, so all of them are allowed. With
    // stored references only those count: if a row lists just family 12, "member 7" in its message
    // stays unchanged.
    if (refs.empty()) {
      for (const auto& t : ex.tokens) refs.push_back(EntityRef{t.refType, t.id});
    }
    for (const auto& ref : refs) {
      std::string key = auditRefKey(ref.Type, ref.ID);
      // The key is copied into the row's set first because the next line moves it away.
      ex.allowed.insert(key);
      // Each distinct record is queried once, however many rows mention it.
      if (seen.insert(std::move(key)).second) all.push_back(ref);
    }
    perRow[r.Entry.ID] = std::move(ex);
  }
  auto resolved = resolveAuditRefs(fbID, all);
  if (!resolved) return base::Fail(resolved.error());
  std::map<int64_t, std::string> out;
  for (const auto& r : rows) {
    // The first pass stored an entry for each of these ids, so this lookup does not insert.
    const auto& ex = perRow[r.Entry.ID];
    // Rows with nothing to replace are also stored, with their message unchanged.
    out[r.Entry.ID] = expandAuditMessage(r.Entry.Message, ex.tokens, &ex.allowed, *resolved);
  }
  return out;
}

}  // namespace auditLog
