// The signed-in volunteer's steps of the tenant chain: membership of the request's food bank, and
// the default food bank of the routes that name none.
#include "accounts/membership_steps.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "accounts/login.h"
#include "accounts/permission_check.h"
#include "accounts/records/tokens.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "core/redis.h"
#include "database/database.h"
#include "database/rows.h"
#include "featureFlags/featureFlags.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"

namespace accounts {

namespace {

// The volunteer's approved memberships of the food bank (the membership step's count) beside the
// food bank's flags (the loader's rows, in the order it reads them): a row per flag, or one row
// with no flag.
constexpr std::string_view kSelectMembershipWithFeatureFlags =
    "SELECT m.n, f.foodbankID, f.name, f.value FROM (SELECT COUNT(*) AS n FROM volunteer_foodbanks "
    "WHERE volunteerID = ? AND foodbankID = ? AND aproved = 1 AND pending = 0) AS m "
    "LEFT JOIN featureFlags AS f ON f.foodbankID = ?";

struct MembershipWithFlags {
  bool member = false;
  std::vector<featureFlags::FeatureFlag> flags;
};

base::Result<MembershipWithFlags> readMembershipWithFlags(int64_t volunteerID, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectMembershipWithFeatureFlags, volunteerID, fbID, fbID);
  if (!rows) return base::Fail(rows.error());
  MembershipWithFlags out;
  auto st = database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    int64_t n = 0;
    std::optional<int64_t> flagFB;
    std::optional<std::string> name;
    std::optional<int> value;
    if (auto scanned = row.Scan(n, flagFB, name, value); !scanned) return scanned;
    out.member = n > 0;
    if (flagFB) out.flags.push_back({*flagFB, name.value_or(""), value.value_or(0)});
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

constexpr std::string_view kMembershipAheadKey = "accounts.membershipAhead";

// The routes ("METHOD /path/:param") whose chain has run the membership step with the flags.
struct MembershipRoutes {
  std::shared_mutex mu;
  std::unordered_set<std::string> routes;
};

MembershipRoutes& membershipRoutes() {
  static MembershipRoutes* r = new MembershipRoutes;
  return *r;
}

// What the login check read for this volunteer and food bank, taken once; else the route is learnt.
std::optional<MembershipWithFlags> takeMembershipAhead(http::Context& c, int64_t fbID) {
  if (const std::any* stored = c.Get(kMembershipAheadKey)) {
    const auto* held = std::any_cast<std::shared_ptr<MembershipAhead>>(stored);
    std::shared_ptr<MembershipAhead> a = held != nullptr ? *held : nullptr;
    if (!a) return std::nullopt;
    c.Set(std::string(kMembershipAheadKey), std::shared_ptr<MembershipAhead>());
    if (a->read && a->fbID == fbID) return MembershipWithFlags{a->member, std::move(a->flags)};
    return std::nullopt;
  }
  auto& r = membershipRoutes();
  std::string route = readAheadRoute(c);
  {
    std::shared_lock lock(r.mu);
    if (r.routes.contains(route)) return std::nullopt;
  }
  std::unique_lock lock(r.mu);
  r.routes.insert(std::move(route));
  return std::nullopt;
}

}  // namespace

bool readsMembershipAhead(const http::Context& c) {
  auto& r = membershipRoutes();
  std::shared_lock lock(r.mu);
  return !r.routes.empty() && r.routes.contains(readAheadRoute(c));
}

void leaveMembershipAhead(http::Context& c, MembershipAhead ahead) {
  c.Set(std::string(kMembershipAheadKey), std::make_shared<MembershipAhead>(std::move(ahead)));
}

void VerifyVolunteerBelongsToFBAndLoadFeatureFlags(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  std::optional<MembershipWithFlags> ahead = takeMembershipAhead(c, fbID);
  auto both = ahead ? base::Result<MembershipWithFlags>(std::move(*ahead)) : readMembershipWithFlags(v->ID, fbID);
  if (!both) {
    VerifyVolunteerBelongssToFBViaCTX(c);
    if (c.IsAborted()) return;
    return featureFlags::LoadFeatureFlags_HTTP(c);
  }
  if (!both->member) {
    return core::AbortLogged(c, 403, logging::Level::Info, "Volunteer does not belong to FB", "volunteer_id", v->ID,
                             "foodbank_id", fbID);
  }
  featureFlags::UseFeatureFlags_HTTP(c, std::move(both->flags));
}

void VerifyVolunteerBelongssToFBViaCTX(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;
  int64_t fbID = core::RequestFoodbankID(c);
  auto member = v->BelongsToFB(fbID);
  if (!member) {
    return core::AbortLogged(c, 500, "Error checking volunteer foodbank membership", "error", member.error());
  }
  if (!*member) {
    core::AbortLogged(c, 403, logging::Level::Info, "Volunteer does not belong to FB", "volunteer_id", v->ID,
                      "foodbank_id", fbID);
  }
}

void getUsersDefaultFoodbank_HTTP(http::Context& c) {
  auto v = getVolunteerObjectForRequst(c);
  if (!v) return;

  auto cached = core::RedisGetObject<int64_t>(defaultFoodbankCacheKey(v->ID), c.Ctx(), core::GetRedis());
  if (!cached.ok()) {
    logging::Warn(c.Ctx(), "Error getting redis cached default foodbank. Falling back to database lookup", "error",
                  *cached.err);
  } else if (auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), cached.value); !fb) {
    logging::Warn(c.Ctx(), "Cached foodbank does not exist, falling back to database lookup", "error", fb.error());
  } else {
    // A default the volunteer has since left is still used: the membership step refuses it.
    core::SetRequestFoodbankID(c, cached.value);
    return;
  }

  auto fallback = v->getDefaultFoodbankFromDB();
  if (!fallback) {
    return core::AbortLogged(c, 404, "Error getting default foodbank from database", "error", fallback.error());
  }
  if (!*fallback) {
    return core::AbortLogged(c, 404, "Error getting default foodbank from database, no foodbank returned");
  }
  core::SetRequestFoodbankID(c, (*fallback)->ID);
}

}  // namespace accounts
