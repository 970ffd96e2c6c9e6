// The most-needed list, the scales and the monthly-limited items through the routes.
#include "core/abort.h"
#include "core/redis.h"
#include "core/request_params.h"
#include "http/http.h"
#include "database/database.h"
#include "families/ops/households.h"
#include "foodbanks/foodbank.h"
#include "inventory/item_stats.h"
#include "inventory/needed_items.h"
#include "inventory/routes/answer.h"
#include "inventory/routes/route_steps.h"
#include "inventory/routes/routes.h"
#include "inventory/scales.h"
#include "observability/logging/logging.h"

namespace inventory {

// ---- Most-needed items --------------------------------------------------------------------------

void GetNeededItemsForFoodbank_HTTP(http::Context& c) {
  // The count is 10 when the query has none. A count of 0 is let through, 200 is cut to 50, and -1
  // or a text that is no number is answered 400.
  int64_t count = 10;
  if (auto raw = c.Query("count")) {
    auto n = core::parseDecimalInt64(*raw);
    // A negative count is as unusable as a malformed one; it never reaches the database.
    if (!n || *n < 0) {
      // Two cases meet here, and only a failed parse holds an error to read. When n has a value
      // the count was negative, so the text is supplied by hand.
      FB_PLAIN("Error converting querystring to int. Error {}",
               n ? std::string("count must not be negative") : n.error().message);
      return c.AbortWithStatus(400);
    }
    // The cap bounds how many rows a single request can ask the database for.
    count = std::min<int64_t>(*n, 50);
  }
  auto top = GetTopNeededItems_DB(core::RequestFoodbankID(c), count);
  if (!top) {
    FB_PLAIN("Error getting needed items. Errro {}", top.error().message);
    return c.AbortWithStatus(500);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Each entry is taken by value because it is changed before it is sent. The ids and the two
  // amounts are set to 0, so this list does not give out the stored figures;
  // GetAllNeededItemsForFoodbank_HTTP sends the entries as they were read.
  for (auto n : *top) {
    n.ID = n.FoodbankID = n.AmountWanted = n.AmountRecevied = 0;
    out.push_back(n);
  }
  answerJSON(c, 200, out);
}

void GetAllNeededItemsForFoodbank_HTTP(http::Context& c) {
  auto all = GetNeededItemsForFB(core::RequestFoodbankID(c));
  if (!all) {
    FB_PLAIN("Error getting needed items from DB. Error {}", all.error().message);
    return c.AbortWithStatus(500);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& n : *all) out.push_back(n);
  answerJSON(c, 200, out);
}

// The body is a bare array of items. The foodbank is passed beside it from the request, and
// success is a 202 without a body, so a client that wants the stored list has to read it again.
void SetNeededItemsForFoodbank_HTTP(http::Context& c) {
  auto items = c.BindJSON<std::vector<NeededItem>>();
  if (!items) {
    FB_PLAIN("Error binding most needed items to json. Error {}", items.error().message);
    return c.AbortWithStatus(400);
  }
  if (auto st = UpsertNeededItems(core::RequestFoodbankID(c), std::move(*items)); !st) {
    FB_PLAIN("Error setting most needed items. Error {}", st.error().message);
    return c.AbortWithStatus(500);
  }
  c.Status(202);
}

// ---- Scales -------------------------------------------------------------------------------------

namespace {
// The context key shared by the two scale functions below: verifyScaleBelongsToFoodbank_HTTP
// stores the id under it and getScaleLastWeight_HTTP reads it back. Both must agree on the key and
// on the type int64_t.
constexpr std::string_view kScaleIDKey = "scaleID";
}  // namespace

// Has to run ahead of getScaleLastWeight_HTTP on the same request. It aborts on a bad id or a
// foreign scale, and otherwise leaves the id in the context without answering.
void verifyScaleBelongsToFoodbank_HTTP(http::Context& c) {
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  auto fbs = getFoodbankIDsByScaleID_DB(*id);
  if (!fbs) return core::AbortLogged(c, 500, "Error looking up foodbank for scale", "scale_id", *id, "error", fbs.error());
  const int64_t fbID = core::RequestFoodbankID(c);
  // A scale may be tied to several foodbanks, so the request's one is searched for in the list. An
  // empty list and a list of other foodbanks both give 404, so the answer does not tell whether
  // the scale exists elsewhere.
  if (std::find(fbs->begin(), fbs->end(), fbID) == fbs->end()) return c.AbortWithStatus(404);
  // Stored only after the membership test, so an id under this key means the scale was found to
  // belong to the request's foodbank.
  c.Set(std::string(kScaleIDKey), *id);
}

// Takes the scale id from the context and not from the path, which ties it to the check above:
// without that step there is no id and the answer is 500.
void getScaleLastWeight_HTTP(http::Context& c) {
  const std::any* v = c.Get(kScaleIDKey);
  // The pointer form of any_cast gives null on a type mismatch where the reference form would
  // throw. The stored type must be exactly int64_t; an int under the key would also end in the 500
  // below.
  const int64_t* id = v == nullptr ? nullptr : std::any_cast<int64_t>(v);
  if (id == nullptr) return c.AbortWithStatus(500);
  auto text = core::GetRedis()->Get(scaleWeightKey(*id));
  // A key that is absent in Redis means no weight is held for the scale and is answered 404; other
  // Redis errors are logged and answered 500.
  if (!text) {
    if (core::IsNil(text.error())) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Error getting scale weight from redis", "scale_id", *id, "error", text.error());
  }
  Weight w;
  // Both the parse and the conversion to Weight can throw, on malformed text or on fields that do
  // not fit. Catching them here turns a bad stored value into a logged 500 and keeps the exception
  // from leaving the handler.
  try {
    nlohmann::ordered_json::parse(*text).get_to(w);
  } catch (const std::exception& e) {
    return core::AbortLogged(c, 500, "Error getting scale weight from redis", "scale_id", *id, "error", e.what());
  }
  answerJSON(c, 200, nlohmann::ordered_json(w));
}

void getScalesForFoodbank_HTTP(http::Context& c) {
  auto list = getScalesForFoodbank_DB(core::RequestFoodbankID(c));
  if (!list) return core::AbortLogged(c, 500, "Error getting scales for foodbank", "error", list.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : *list) out.push_back(s);
  answerJSON(c, 200, out);
}

// ---- Monthly-limited items ----------------------------------------------------------------------

void GetAllSpecialItemsForFB_HTTP(http::Context& c) {
  auto list = getSpecialItemsForFB_DB(core::RequestFoodbankID(c), /*includeDisabled=*/false);
  if (!list) {
    FB_PLAIN("Error getting special items for foodbank. Error {}\n", list.error().message);
    return c.AbortWithStatus(500);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : *list) out.push_back(s);
  answerJSON(c, 200, out);
}

void GetSpecialItemHistoryMonth_HTTP(http::Context& c) {
  // A request without a family id is not refused: the lookup runs with 0.
  const int64_t familyID = core::RequestFamilyID(c).value_or(0);
  // The answer has two shapes: JSON null when the read reports no rows, an array otherwise. A
  // client has to accept both.
  auto history = families::getSpecialItemHistoryForThisMonth(familyID);
  if (!history) {
    // A read that found no row is no failure here.
    if (history.error().Is(database::ErrNoRows.kind)) return answerJSON(c, 200, nullptr);
    FB_PLAIN("Error getting special item history for family. Error {}\n", history.error().message);
    return c.AbortWithStatus(500);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& h : *history) out.push_back(h);
  answerJSON(c, 200, out);
}

// ---- Popular-item statistics --------------------------------------------------------------------

void getItemStats_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // The foodbank is loaded because the default time bounds below depend on its timezone.
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), fbID);
  if (!fb) {
    FB_PLAIN("Error getting foodbank from DB. Error {}", fb.error().message);
    return c.AbortWithStatus(500);
  }
  // The three key times serve as defaults for the query's bounds. They are worked out even when
  // the query gives all the bounds, so a failure here is answered 424 in that case too.
  auto monthStart = fb->GetKeyTimeInTimezone(2);
  if (!monthStart) {
    FB_PLAIN("Error getting beginning of month in FB Timezone. Error {}", monthStart.error().message);
    return c.AbortWithStatus(424);
  }
  auto monthEnd = fb->GetKeyTimeInTimezone(1);
  if (!monthEnd) {
    FB_PLAIN("Error getting end of month in FB Timezone. Error {}", monthEnd.error().message);
    return c.AbortWithStatus(424);
  }
  auto lastMonthStart = fb->GetKeyTimeInTimezone(7);
  if (!lastMonthStart) {
    FB_PLAIN("Error getting beginning of last month in FB timezone. Error {}", lastMonthStart.error().message);
    return c.AbortWithStatus(424);
  }
  // The query's bounds are whole Unix seconds, so the defaults are brought to the same unit;
  // fractions are dropped, and 1700000000.9 seconds becomes 1700000000.
  auto unix = [](base::TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); };
  // A bound left out of the query takes its default, while one that cannot be read is answered 400
  // and not silently replaced.
  auto start = core::getQueryStrAsInt64WithDefault(c, "start", unix(*monthStart));
  if (!start) {
    FB_PLAIN("Error getting start time. Error {}", start.error().message);
    return c.AbortWithStatus(400);
  }
  auto compareStart = core::getQueryStrAsInt64WithDefault(c, "compareStart", unix(*lastMonthStart));
  if (!compareStart) {
    FB_PLAIN("Error getting compare start time. Error {}", compareStart.error().message);
    return c.AbortWithStatus(400);
  }
  // The query's name for this bound is endTime, unlike the plain start and compareStart.
  auto end = core::getQueryStrAsInt64WithDefault(c, "endTime", unix(*monthEnd));
  if (!end) {
    FB_PLAIN("Error getting end time. Error {}", end.error().message);
    return c.AbortWithStatus(400);
  }
  // Without a limitFilter the text "all" is used; a given text goes to the query function as it
  // stands.
  const std::string filter = c.Query("limitFilter").value_or("all");
  auto stats = getItemStatsFromDB(*start, *compareStart, *end, fbID, filter);
  if (!stats) {
    FB_PLAIN("Error getting item stats. Error {}", stats.error().message);
    return c.AbortWithStatus(500);
  }
  // The second stage works on the list just read and has to finish before the list is turned into
  // JSON. If it fails, the whole request fails and no half-filled statistics are sent.
  if (auto st = BindItemsToStats(*stats, fbID); !st) {
    FB_PLAIN("Error binding items to stats. Error {}", st.error().message);
    return c.AbortWithStatus(500);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : *stats) out.push_back(s);
  answerJSON(c, 200, out);
}

}  // namespace inventory
