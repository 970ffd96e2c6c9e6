// The donation summary route.
#include "core/abort.h"
#include "core/request_params.h"
#include "donations/routes/routes.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"

namespace donations {

// Reads type, start and end before loading the food bank, so a parse error answers 400 without
// that work. Both times are passed on whatever the type is, but GetDonationSummery reads them for
// the custom type alone; the other types take their bounds from the current time.
void getDonationsSummery_HTTP(http::Context& c) {
  auto type = core::getQueryStrAsInt64(c, "type");
  if (!type) return core::AbortLogged(c, 400, "Error parsing type", "error", type.error());
  auto start = core::getQueryStrAsInt64(c, "start");
  if (!start) return core::AbortLogged(c, 400, "Error parsing start time", "error", start.error());
  auto end = core::getQueryStrAsInt64(c, "end");
  if (!end) return core::AbortLogged(c, 400, "Error parsing end time", "error", end.error());
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), core::RequestFoodbankID(c));
  if (!fb) return core::AbortLogged(c, 500, "Error getting foodbank", "error", fb.error());
  auto s = GetDonationSummery(*fb, type->value, {start->value, end->value});
  if (!s) return core::AbortLogged(c, 500, "Error getting donation summery", "error", s.error());
  c.JSON(200, *s);
}

}  // namespace donations
