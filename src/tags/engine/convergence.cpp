// Household tags following households: convergence of automatic instances on the rules, the
// family-change fan-out's task and the daily sweep.
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/random.h"
#include "carts/cartFamilyTagPush.h"
#include "core/locks.h"
#include "families/family.h"
#include "householdOperations/familyDuplicates.h"
#include "tags/engine/engine.h"
#include "tags/family_tags.h"
#include "tags/order_tags.h"

namespace tags {
namespace {

// Measured on the steady clock, so a change of the system time doesn't distort it.
int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

void familyChangeWork(int64_t fbID, const std::vector<int64_t>& familyIDs) {
  householdOperations::recomputeDuplicateCandidatesForFamilies(fbID, familyIDs);
  recomputeFamilyTagsForFamilies(logging::Context::Background(), fbID, familyIDs);
}

}  // namespace

// Brings one family's automatic tags in line with the rules of tagList; tags outside the list are
// not looked at. A family that isn't live comes back with no change and no error, its tags left as
// they are. One failing tag doesn't stop the others, so the result can carry both a change and an
// error.
ConvergeResult recomputeFamilyTagsForFamily(const logging::Context& ctx, int64_t fbID, int64_t familyID,
                                            const std::vector<Tag>& tagList,
                                            const householdOperations::familyOpEnv& env) {
  ConvergeResult out;
  auto live = householdOperations::familyIsLiveInFoodbank_DB(nullptr, fbID, familyID);
  if (!live) {
    out.error = live.error();
    return out;
  }
  if (!*live) return out;
  auto fam = families::getFamilyByID_DB(familyID);
  if (!fam) {
    out.error = fam.error();
    return out;
  }
  familyTagEval e{.fam = std::move(*fam), .env = &env};
  int64_t applied = 0, removed = 0;
  std::vector<std::string> errs;
  std::optional<base::Error> first;
  auto collect = [&](int64_t tagID, const base::Error& err) {
    if (!first) first = err;
    errs.push_back(fmt::format("tag {}: {}", tagID, err.message));
  };
  for (const Tag& t : tagList) {
    auto match = familyMatchesAutoTagRule(e, t);
    if (!match) {
      // A rule that can't be evaluated leaves the tag as it is. Taking the failure for no match
      // would remove a tag that may still apply.
      collect(t.ID, match.error());
      continue;
    }
    if (*match) {
      auto value = captureFamilyTagValue(e, t);
      if (!value) {
        collect(t.ID, value.error());
        continue;
      }
      auto did = applyAutoFamilyTag_DB(t.ID, familyID, *value);
      if (!did) {
        collect(t.ID, did.error());
      } else if (*did) {
        // A false result isn't counted, so by itself it causes neither the log line nor a cart
        // refresh.
        ++applied;
      }
    } else {
      auto did = removeAutoTagInstance_DB(t.ID, familyID);
      if (!did) {
        collect(t.ID, did.error());
      } else if (*did) {
        ++removed;
      }
    }
  }
  if (applied > 0 || removed > 0) {
    logging::Info(ctx, "Family tags converged", "module", "familyTags", "foodbank_id", fbID, "family_id", familyID,
                  "applied", applied, "removed", removed);
  }
  out.changed = applied > 0 || removed > 0;
  if (first) {
    // The copy keeps the first error's other fields and replaces its message with one line for
    // each failure, such as "tag 3: ..." followed by "tag 8: ...".
    base::Error joined = *first;
    joined.message = fmt::format("{}", fmt::join(errs, "\n"));
    out.error = std::move(joined);
  }
  return out;
}

// familyChangeIDs goes over the list first, and if it leaves no ids the carts aren't touched.
void refreshFamilyTagsOnOpenCarts(const logging::Context& ctx, int64_t fbID, const std::vector<int64_t>& familyIDs) {
  const auto ids = familyChangeIDs(familyIDs);
  if (ids.empty()) return;
  carts::pushFamilyTagsToOpenCarts(ctx, fbID, std::set<int64_t>(ids.begin(), ids.end()));
}

// The tags and the food bank's environment are loaded once and shared by all the families of the
// call. Open carts are refreshed by a single call at the end, with just the families whose tags
// changed.
void recomputeFamilyTagsForFamilies(const logging::Context& ctx, int64_t fbID, const std::vector<int64_t>& familyIDs) {
  auto tagList = getActiveAutoApplyTagsForEntity_DB(fbID, kEntityFamily);
  if (!tagList) {
    logging::Error(ctx, "Error loading auto family tags for recompute", "module", "familyTags", "foodbank_id", fbID,
                   "error", tagList.error());
    return;
  }
  if (tagList->empty()) return;
  auto env = householdOperations::loadFamilyOpEnv(ctx, fbID);
  if (!env) {
    logging::Error(ctx, "Error loading foodbank env for family tag recompute", "module", "familyTags", "foodbank_id",
                   fbID, "error", env.error());
    return;
  }
  std::vector<int64_t> changed;
  for (int64_t id : familyIDs) {
    auto r = recomputeFamilyTagsForFamily(ctx, fbID, id, *tagList, *env);
    if (r.error) {
      logging::Error(ctx, "Error recomputing family tags", "module", "familyTags", "foodbank_id", fbID, "family_id", id,
                     "error", *r.error);
    }
    // Checked apart from the error, since some tags may have changed although another one failed,
    // and the carts must show those.
    if (r.changed) changed.push_back(id);
  }
  refreshFamilyTagsOnOpenCarts(ctx, fbID, changed);
}

// The trigger only goes into the logs. Trouble with one food bank is logged and the next still
// gets its turn.
void sweepFamilyTags(std::string_view trigger) {
  const auto ctx = logging::Context::Background();
  auto fbIDs = getFoodbankIDsWithAutoFamilyTags_DB();
  if (!fbIDs) {
    logging::Error(ctx, "Family tag sweep: error listing foodbanks", "module", "familyTags", "trigger", trigger,
                   "error", fbIDs.error());
    return;
  }
  for (int64_t fbID : *fbIDs) {
    auto holder = base::NewRandomUUID();
    if (!holder) {
      logging::Error(ctx, "Family tag sweep: error acquiring lock", "module", "familyTags", "foodbank_id", fbID,
                     "error", holder.error());
      continue;
    }
    // Nothing here gives the lock back: it also marks the food bank as swept, and its expiry
    // allows the next sweep. Released at the end, it would let another instance repeat the same
    // work straight away. The key holds the food bank's id, so instances can sweep different food
    // banks side by side.
    auto claim = core::GetRedisLockWithValue(fmt::format("foodbank:familyTagSweep:{}", fbID),
                                             std::chrono::duration_cast<std::chrono::milliseconds>(familyTagSweepLockTTL),
                                             *holder);
    if (claim.err) {
      logging::Error(ctx, "Family tag sweep: error acquiring lock", "module", "familyTags", "foodbank_id", fbID,
                     "error", *claim.err);
      continue;
    }
    if (!claim.value) continue;  // swept within the last 20 hours, by this instance or another
    const auto started = std::chrono::steady_clock::now();
    auto ids = householdOperations::getLiveFamilyIDsForFoodbank_DB(fbID);
    if (!ids) {
      logging::Error(ctx, "Family tag sweep: error listing families", "module", "familyTags", "foodbank_id", fbID,
                     "error", ids.error());
      continue;
    }
    recomputeFamilyTagsForFamilies(ctx, fbID, *ids);
    logging::Info(ctx, "Family tag sweep finished", "module", "familyTags", "trigger", trigger, "foodbank_id", fbID,
                  "families", static_cast<int64_t>(ids->size()), "elapsed_ms", elapsedMs(started));
  }
}

// Registers the engine's two entry points as callbacks, so it must run before family changes or
// order evaluations are expected to reach the engine through them.
void InstallTagEngine() {
  SetFamilyChangeWork(&familyChangeWork);
  SetOrderTagEvaluation(&runAutoTagEvaluation);
}

}  // namespace tags
