// The partner settings: the near-expired window and the pickup deadline, in days. Both are INT
// columns, so the bodies bind to 32-bit integers (a larger number is refused as input) and days
// times 86400 cannot overflow where the deadlines are computed.
#include "core/request_state.h"
#include "database/database.h"
#include "http/bind.h"
#include "http/http.h"
#include "inventory/inventory.h"
#include "observability/logging/logging.h"
#include "partners/partners.h"
#include "partners/routes/answer.h"
#include "partners/routes/routes.h"

namespace partners {

namespace {

// Serves two per-food-bank day counts through one generic reader and one generic writer. Each
// public handler supplies a settingTexts with the JSON key and messages, plus a lambda that does
// the database call; the templates do the logging and choose the status. This constant is the
// answer when no positive near-expired window is stored.
constexpr int64_t kDefaultNearExpiredWindowDays = 7;

struct windowBody {
  int32_t Days = 0;
};
// Same shape as windowBody, yet a type of its own: the body type picks the from_json overload, and
// with it the JSON field that is read.
struct deadlineBody {
  int32_t Days = 0;
};
void from_json(const nlohmann::ordered_json& j, windowBody& b) { b.Days = http::intField<int32_t>(j, "windowDays"); }
void from_json(const nlohmann::ordered_json& j, deadlineBody& b) { b.Days = http::intField<int32_t>(j, "deadlineDays"); }

// The views point at string literals, which live as long as the program. The key must match the
// field name in from_json, so that GET returns the name PUT accepts.
struct settingTexts {
  std::string_view key, readFailed, bindFailed, notPositive, writeFailed;
};
constexpr settingTexts kWindow{"windowDays", "Error getting near-expired window", "Error binding near-expired window input",
                               "windowDays must be positive", "Error setting near-expired window"};
constexpr settingTexts kDeadline{"deadlineDays", "Error getting pickup deadline", "Error binding pickup deadline input",
                                 "deadlineDays must be positive", "Error setting pickup deadline"};

template <class Read>
void getSetting(http::Context& c, const settingTexts& t, Read read) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) {
    logging::Error(c.Ctx(), "Error getting DB", "error", db.error(), "foodbank_id", fbID);
    return c.AbortWithStatus(500);
  }
  auto days = read(**db, fbID);
  if (!days) {
    logging::Error(c.Ctx(), t.readFailed, "error", days.error(), "foodbank_id", fbID);
    return c.AbortWithStatus(500);
  }
  c.JSON(200, nlohmann::ordered_json{{t.key, *days}});
}

// Body cannot be deduced from the arguments, so callers name it, while Write follows from the
// lambda. Nothing is written until the body has bound and passed the range check.
template <class Body, class Write>
void setSetting(http::Context& c, const settingTexts& t, Write write) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto body = c.BindJSON<Body>();
  if (!body) {
    logging::Error(c.Ctx(), t.bindFailed, "error", body.error(), "foodbank_id", fbID);
    return c.AbortWithStatus(400);
  }
  // Binding only limits the width, so 0 and -3 get this far and are refused with 400; 1 is the
  // smallest value stored.
  if (body->Days <= 0) return abortWithError(c, 400, t.notPositive);
  if (auto st = write(fbID, body->Days); !st) {
    logging::Error(c.Ctx(), t.writeFailed, "error", st.error(), "foodbank_id", fbID);
    return c.AbortWithStatus(500);
  }
  c.Status(204);
}

}  // namespace

void getNearExpiredWindow_HTTP(http::Context& c) {
  getSetting(c, kWindow, [](database::querier& q, int64_t fbID) -> base::Result<int64_t> {
    auto days = inventory::getNearExpiredWindowDays_DB(q, fbID);
    if (!days) return base::Fail(days.error());
    // A stored 0 or negative number reads as 7, while a stored 14 is returned as it is. A failed
    // read has already left above and never turns into the default.
    return *days > 0 ? *days : kDefaultNearExpiredWindowDays;
  });
}

void setNearExpiredWindow_HTTP(http::Context& c) {
  setSetting<windowBody>(c, kWindow, [](int64_t fbID, int64_t days) {
    return inventory::setNearExpiredWindowDays_DB(fbID, days);
  });
}

void getPickupDeadline_HTTP(http::Context& c) {
  getSetting(c, kDeadline, [](database::querier& q, int64_t fbID) { return getPickupDeadlineDays_DB(q, fbID); });
}

void setPickupDeadline_HTTP(http::Context& c) {
  setSetting<deadlineBody>(c, kDeadline, [](int64_t fbID, int64_t days) { return setPickupDeadlineDays_DB(fbID, days); });
}

}  // namespace partners
