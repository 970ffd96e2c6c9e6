// Order rules: what a field key means for one order, matching and value capture, and automatic
// application after checkouts, edits and backfills.
#include <fmt/format.h>

#include "base/background.h"
#include "base/clock.h"
#include "base/quote.h"
#include "database/database.h"
#include "families/family.h"
#include "tags/engine/engine.h"
#include "tags/rules.h"

namespace tags {
namespace {

// Decides which automatic tags an order gets and stores the outcome. For a rule with a field,
// hydrateOrderForTagField first loads onto the order what the key needs, resolveOrderTagFieldValue
// turns it into text, and that text is tested; captureTagValue repeats the first two steps for the
// value to store. What was loaded stays on the order, so later tags reuse it. Evaluation that only
// applies collects its matches and writes them together, while convergence after an edit goes tag
// by tag and also removes automatic instances. A tag that fails doesn't stop the others.
std::string intText(int64_t v) { return std::to_string(v); }

// "tag %d: %w" for each failure, one per line, the first failure's kind kept.
std::optional<base::Error> joinTagErrors(const std::vector<std::pair<int64_t, base::Error>>& errs) {
  // Must come before errs.front(), which needs a non-empty vector. The empty result becomes
  // success in statusOf.
  if (errs.empty()) return std::nullopt;
  base::Error out = errs.front().second;
  std::string text;
  for (const auto& [id, e] : errs) {
    if (!text.empty()) text += "\n";
    text += fmt::format("tag {}: {}", id, e.message);
  }
  out.message = std::move(text);
  return out;
}

base::Status statusOf(const std::optional<base::Error>& e) {
  if (e) return base::Fail(*e);
  return {};
}

constexpr std::string_view kMemberUserName = "SELECT userName FROM clientDetail WHERE memberID = ? LIMIT 1";

}  // namespace

// Can be called again for each key, since a household or member already on the order isn't read
// twice. A row that doesn't exist is no failure: the pointer stays empty and the key later
// resolves to empty text. Other database errors are returned.
base::Status hydrateOrderForTagField(orders::Order& o, std::string_view key) {
  // member.lastName needs the household as well, because ResolvedLastName is given both the member
  // and the family.
  const bool familyKey = key.starts_with("family.") || key == "member.lastName";
  if (familyKey && !o.Family) {
    auto f = families::getFamilyByID_DB(o.FamilyID);
    if (f) {
      o.Family = std::make_shared<families::Family>(std::move(*f));
    } else if (!f.error().Is(database::ErrNoRows.kind)) {
      return base::Fail(f.error());
    }
  }
  if (key.starts_with("member.") && !o.Member && o.MemberID != 0) {
    auto m = families::getMemberByID_DB(o.MemberID, /*includeDeleted=*/false);
    if (m) {
      auto db = database::GetDB(/*readOnly=*/true);
      if (!db) return base::Fail(db.error());
      // A NULL user name and a missing row both end as an empty string. The member is put on the
      // order only after this lookup, so if it fails o.Member stays empty and the next call tries
      // again.
      std::optional<std::string> userName;
      if (auto st = (*db)->QueryRow(kMemberUserName, o.MemberID).Scan(userName);
          !st && !st.error().Is(database::ErrNoRows.kind)) {
        return base::Fail(st.error());
      }
      m->Username = userName.value_or("");
      o.Member = std::make_shared<families::Member>(std::move(*m));
    } else if (!m.error().Is(database::ErrNoRows.kind)) {
      return base::Fail(m.error());
    }
  }
  // Emptiness stands for "not loaded yet", so an order that has no lines asks for them again on
  // each call.
  if (key == "order.itemCount" && o.Items.empty()) {
    if (auto st = o.LoadItems(); !st && !st.error().Is(database::ErrNoRows.kind)) return st;
  }
  return {};
}

// Reads only what is already on the order, so hydrateOrderForTagField must have run for the same
// key. Without it, a household that was never loaded looks like one that doesn't exist, and both
// give empty text.
base::Result<std::string> resolveOrderTagFieldValue(std::string_view key, const orders::Order& o) {
  if (!OrderTagFieldWhitelist().contains(key)) {
    return base::Fail(fmt::format("unknown order tag field key {}", base::Quoted(key)));
  }
  if (key.starts_with("family.")) {
    if (!o.Family) return std::string();
    const families::Family& f = *o.Family;
    if (key == "family.lastName") return f.LastName;
    if (key == "family.externalID") return f.ExternalID.value_or("");
    if (key == "family.familySize") return intText(f.FamilySize);
    if (key == "family.adults") return intText(f.Adults);
    if (key == "family.children") return intText(f.Children);
    if (key == "family.infants") return intText(f.Infants);
    if (key == "family.address") return f.Address;
    if (key == "family.pointsAvailable") return orderTagFormatFloat(f.PointsAvailable);
    if (key == "family.monthlyPoints") return orderTagFormatFloat(f.MonthlyPoints);
    // Reached by elimination, because the whitelist check has turned unknown keys away. A family
    // key added to the whitelist needs its own line above, or it would return OtherInfo; the last
    // returns for member and order keys work the same way.
    return f.OtherInfo;  // family.otherInfo
  }
  if (key.starts_with("member.")) {
    // An order without a member, or with a deleted one, gives empty text for every member key, so
    // isNull rules match it.
    if (!o.Member || o.MemberID == 0 || o.Member->IsDeleted()) return std::string();
    const families::Member& m = *o.Member;
    if (key == "member.firstName") return m.FirstName;
    if (key == "member.lastName") return families::ResolvedLastName(m, o.Family.get());
    if (key == "member.email") return m.Email;
    if (key == "member.externalID") return m.ExternalID.value_or("");
    return m.Username;  // member.username
  }
  if (key == "order.pointsSpent") return orderTagFormatFloat(o.PointsSpent);
  if (key == "order.pointsBefore") return orderTagFormatFloat(o.PointsBefore);
  if (key == "order.pointsAfter") return orderTagFormatFloat(o.PointsAfter);
  if (key == "order.orderType") return intText(o.OrderType);
  if (key == "order.itemCount") {
    // Adds up quantities, not lines: two lines with 2 and 3 pieces give 5.
    int64_t n = 0;
    for (const auto& l : o.Items) n += l.Qty;
    return intText(n);
  }
  if (key == "order.date") return intText(o.UnixTime);
  // The two durations meet at the first item: waiting runs from the cart's creation to it,
  // shopping from it to the order's own time.
  if (key == "order.waitTime") return orderTagDurationSeconds(o.CartCreatedTime, o.FirstItemAddedTime);
  return orderTagDurationSeconds(o.FirstItemAddedTime, std::optional<int64_t>(o.UnixTime));  // order.shoppingTime
}

// The order isn't const because checking a rule may load data onto it. "always" returns before
// anything is loaded, so such a rule costs no database read here.
base::Result<bool> orderMatchesAutoTagRule(orders::Order& o, const Tag& t) {
  if (!t.RuleOperator) return false;
  if (*t.RuleOperator == "always") return true;
  if (!t.RuleField) return false;
  auto type = OrderTagFieldWhitelist().find(*t.RuleField);
  if (type == OrderTagFieldWhitelist().end()) {
    return base::Fail(fmt::format("rule field {} is not in the whitelist", base::Quoted(*t.RuleField)));
  }
  if (auto st = hydrateOrderForTagField(o, *t.RuleField); !st) return base::Fail(st.error());
  auto value = resolveOrderTagFieldValue(*t.RuleField, o);
  if (!value) return base::Fail(value.error());
  // The text is trimmed for this test, so a field holding only spaces counts as null. Both null
  // tests stand before the RuleValue check because they compare with nothing.
  if (*t.RuleOperator == "isNull") return trimUnicodeSpace(*value).empty();
  if (*t.RuleOperator == "isNotNull") return !trimUnicodeSpace(*value).empty();
  if (!t.RuleValue) return false;
  return compareAutoTagRule(type->second, *t.RuleOperator, *value, *t.RuleValue);
}

// Hydrates for itself, since SourceField can differ from the RuleField that was just matched. A
// dynamic tag with a blank field yields an empty string, while a tag that captures nothing yields
// no value.
base::Result<std::optional<std::string>> captureTagValue(const Tag& t, orders::Order& o) {
  if (t.TagType != OrderTagTypeDynamic || !t.SourceField) return std::optional<std::string>{};
  if (auto st = hydrateOrderForTagField(o, *t.SourceField); !st) return base::Fail(st.error());
  auto value = resolveOrderTagFieldValue(*t.SourceField, o);
  if (!value) return base::Fail(value.error());
  return std::optional<std::string>{std::move(*value)};
}

// ---- automatic application ----

namespace {

// The instance a rule puts on an order now: automatic, no applier.
OrderTagInstance automaticInstance(const Tag& t, const orders::Order& o, std::optional<std::string> value) {
  // AppliedAt is the moment of evaluation, not the order's time, so an old order tagged by a
  // backfill carries the time of the backfill.
  return OrderTagInstance{
      .TagID = t.ID, .OrderID = o.ID, .Value = std::move(value), .Origin = OrderTagOriginAuto, .AppliedAt = base::NowUnix()};
}

}  // namespace

// The value is captured only after a match, which spares orders that don't match any loading for
// SourceField. Suppressed and already tagged orders are told apart by the outcome that
// autoApplyTagToOrder_DB returns.
base::Result<AutoApplyOutcome> evaluateAutoTagForOrderWithOutcome_DB(orders::Order& o, const Tag& t) {
  if (!t.AutoApply) return autoApplyNoMatch;
  auto match = orderMatchesAutoTagRule(o, t);
  if (!match) return base::Fail(match.error());
  if (!*match) return autoApplyNoMatch;
  auto value = captureTagValue(t, o);
  if (!value) return base::Fail(value.error());
  OrderTagInstance inst = automaticInstance(t, o, std::move(*value));
  return autoApplyTagToOrder_DB(inst);
}

base::Status evaluateAutoTagForOrder_DB(orders::Order& o, const Tag& t) {
  auto r = evaluateAutoTagForOrderWithOutcome_DB(o, t);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::vector<Tag>> getActiveAutoApplyTags_DB(int64_t fbID) {
  return getActiveAutoApplyTagsForEntity_DB(fbID, kEntityOrder);
}

// Every tag is matched and captured first (no rule reads tag instances), then the matching ones
// are applied together.
base::Status evaluateAutoTagsForOrder_DB(orders::Order& o, int64_t fbID) {
  auto list = getActiveAutoApplyTags_DB(fbID);
  if (!list) return base::Fail(list.error());
  // Indexed by the tag's place in the list, so errors from matching and errors from the later
  // write are reported together in tag order.
  std::vector<std::optional<base::Error>> failed(list->size());
  std::vector<OrderTagInstance> pending;
  // Maps each pending instance back to its tag. If tag 0 fails, tag 1 doesn't match and tag 2
  // does, pending holds one instance and pendingTag is {2}, so an error in outcome 0 lands in
  // failed[2].
  std::vector<size_t> pendingTag;
  for (size_t k = 0; k < list->size(); ++k) {
    const Tag& t = (*list)[k];
    if (!t.AutoApply) continue;
    auto match = orderMatchesAutoTagRule(o, t);
    if (!match) {
      failed[k] = match.error();
      continue;
    }
    if (!*match) continue;
    auto value = captureTagValue(t, o);
    if (!value) {
      failed[k] = value.error();
      continue;
    }
    pending.push_back(automaticInstance(t, o, std::move(*value)));
    pendingTag.push_back(k);
  }
  // The loop below relies on one outcome per pending instance, in the same order. Instances are
  // written even when other tags failed to match or capture.
  auto outcomes = autoApplyTagsToOrder_DB(pending);
  for (size_t n = 0; n < outcomes.size(); ++n) {
    if (!outcomes[n]) failed[pendingTag[n]] = outcomes[n].error();
  }
  std::vector<std::pair<int64_t, base::Error>> errs;
  for (size_t k = 0; k < list->size(); ++k) {
    if (failed[k]) errs.emplace_back((*list)[k].ID, *failed[k]);
  }
  return statusOf(joinTagErrors(errs));
}

void runAutoTagEvaluation(const logging::Context& ctx, int64_t fbID, int64_t orderID) {
  auto o = orders::GetOrderByID(orderID);
  if (!o) {
    logging::Error(ctx, "Auto-tag evaluation: failed to load order", "error", o.error(), "order_id", orderID,
                   "foodbank_id", fbID);
    return;
  }
  if (auto st = evaluateAutoTagsForOrder_DB(*o, fbID); !st) {
    logging::Error(ctx, "Auto-tag evaluation encountered errors", "error", st.error(), "order_id", orderID,
                   "foodbank_id", fbID);
  }
}

base::Status evaluateAutoTagsForOrderWithRemoval_DB(orders::Order& o, int64_t fbID) {
  auto list = getActiveAutoApplyTags_DB(fbID);
  if (!list) return base::Fail(list.error());
  std::vector<std::pair<int64_t, base::Error>> errs;
  for (const Tag& t : *list) {
    // The match is checked here to choose between applying and removing. An error does neither, so
    // a failed lookup doesn't strip a tag that the order may still deserve.
    auto match = orderMatchesAutoTagRule(o, t);
    if (!match) {
      errs.emplace_back(t.ID, match.error());
      continue;
    }
    if (*match) {
      // Runs the match a second time, mostly on data the first one left on the order, then
      // captures and applies.
      if (auto r = evaluateAutoTagForOrderWithOutcome_DB(o, t); !r) errs.emplace_back(t.ID, r.error());
    } else if (auto r = removeAutoTagInstance_DB(t.ID, o.ID); !r) {
      errs.emplace_back(t.ID, r.error());
    }
  }
  return statusOf(joinTagErrors(errs));
}

void runAutoTagEvaluationWithRemoval(int64_t fbID, int64_t orderID) {
  // Captures the IDs by value and loads the order inside the task, because the caller may have
  // returned long before it runs. The task also makes its own background context for logging.
  base::Go("autoTagEditConvergence", [fbID, orderID] {
    const auto ctx = logging::Context::Background();
    auto o = orders::GetOrderByID(orderID);
    if (!o) {
      logging::Error(ctx, "Auto-tag edit convergence: failed to load order", "error", o.error(), "order_id", orderID,
                     "foodbank_id", fbID);
      return;
    }
    if (auto st = evaluateAutoTagsForOrderWithRemoval_DB(*o, fbID); !st) {
      logging::Error(ctx, "Auto-tag edit convergence encountered errors", "error", st.error(), "order_id", orderID,
                     "foodbank_id", fbID);
    }
  });
}

// Zero is refused along with negative times, so an unset bound can't pass as 1970. Equal bounds
// are allowed and cover a single second.
base::Status validateBackfillRange(int64_t start, int64_t end) {
  if (start <= 0 || end <= 0) return base::Fail("start and end must be positive unix timestamps");
  if (end < start) return base::Fail("end must be greater than or equal to start");
  return {};
}

// Takes the range as given; validateBackfillRange is a separate call. An order that fails is
// logged and passed over, and the backfill still returns its counts.
base::Result<BackfillCounts> backfillAutoTag_DB(const logging::Context& ctx, const Tag& t, int64_t fbID, int64_t start,
                                               int64_t end) {
  auto list = orders::GetFilteredOrdersForFB_DB(start, end, fbID, /*includeZero=*/true, {}, {});
  if (!list) return base::Fail(list.error());
  BackfillCounts c;
  // Counts the orders listed, including those that fail or don't match, so it can exceed the other
  // counts together: 10 scanned may be 6 applied, 1 suppressed, 2 already tagged and 1 without a
  // match.
  c.scanned = static_cast<int64_t>(list->size());
  for (auto& o : *list) {
    auto r = evaluateAutoTagForOrderWithOutcome_DB(o, t);
    if (!r) {
      logging::Error(ctx, "Backfill: failed to evaluate tag for order", "error", r.error(), "tag_id", t.ID, "order_id",
                     o.ID);
      continue;
    }
    if (*r == autoApplyApplied) ++c.applied;
    if (*r == autoApplySuppressed) ++c.suppressed;
    if (*r == autoApplyAlreadyTagged) ++c.alreadyTagged;
  }
  return c;
}

}  // namespace tags
