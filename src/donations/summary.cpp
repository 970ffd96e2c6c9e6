// The donation summary: one period's donations grouped by donor with their totals.
#include <chrono>

#include "base/clock.h"
#include "donations/donations.h"
#include "foodbanks/foodbank.h"
#include "helpers/calendar.h"

namespace donations {

// JSON object keys must be text, so donor and type ids are written as strings. A donor that could
// not be matched is written as null, and its donations and totals still appear.
void to_json(nlohmann::ordered_json& j, const DonationsSummery& s) {
  j = nlohmann::ordered_json{{"startUnix", s.startUnix}, {"endUnix", s.endUnix}};
  auto groups = nlohmann::ordered_json::object();
  for (const auto& [id, g] : s.summery) {
    nlohmann::ordered_json weights = nlohmann::ordered_json::object();
    for (const auto& [type, kg] : g.categoryWeights) weights[std::to_string(type)] = kg;
    groups[std::to_string(id)] = nlohmann::ordered_json{
        {"donor", g.donor ? nlohmann::ordered_json(*g.donor) : nlohmann::ordered_json(nullptr)},
        {"total_weight_kg", g.totalWeightKG},
        {"total_value", g.totalValue},
        {"total_count", g.totalCount},
        {"category_weights", weights},
        {"donations", g.donations},
    };
  }
  j["summery"] = groups;
}

namespace {
// Rounds down to the whole second, so an instant such as 23:59:59.9 stays in its own day instead
// of moving to the next.
int64_t unixOf(const helpers::ZonedTime& t) {
  return std::chrono::floor<std::chrono::seconds>(t.instant).time_since_epoch().count();
}
}  // namespace

// Picks the time bounds, loads the donations between them and groups them by donor. The day, week,
// month and year types use the current period in the food bank's zone; times is read for the
// custom type alone and must then hold start and end in that order.
base::Result<DonationsSummery> GetDonationSummery(foodbanks::FoodBank& fb, int64_t summaryType,
                                                  const std::vector<int64_t>& times) {
  auto zone = fb.GetTimezone();
  if (!zone) return base::Fail(zone.error());
  const helpers::ZonedTime now{std::chrono::floor<std::chrono::nanoseconds>(base::Now()), *zone};
  DonationsSummery out;
  switch (summaryType) {
    case DONATION_SUMMERY_TYPE_DAY:
      out.startUnix = unixOf(helpers::GetBeginningOfDay(now));
      out.endUnix = unixOf(helpers::GetEndOfDay(now));
      break;
    case DONATION_SUMMERY_TYPE_WEEK:
      out.startUnix = unixOf(helpers::GetBeginningOfWeek(now));
      out.endUnix = unixOf(helpers::GetEndOfWeek(now));
      break;
    case DONATION_SUMMERY_TYPE_MONTH:
      out.startUnix = unixOf(helpers::GetBeginningOfMonth(now));
      out.endUnix = unixOf(helpers::GetEndOfMonth(now));
      break;
    case DONATION_SUMMERY_TYPE_YEAR:
      out.startUnix = unixOf(helpers::GetBeginningOfYear(now));
      out.endUnix = unixOf(helpers::GetEndOfYear(now));
      break;
    case DONATIUON_SUMMERY_TYPE_CUSTOM:
      if (times.size() < 2) return base::Fail("invalid number of times");
      out.startUnix = times[0];
      out.endUnix = times[1];
      // Compared without overflow for ranges spanning the whole integer line.
      if (out.endUnix > out.startUnix && static_cast<uint64_t>(out.endUnix) - static_cast<uint64_t>(out.startUnix) >
                                             static_cast<uint64_t>(MAX_DONATION_TIME_RANGE_SECONDS)) {
        return base::Fail("time range too large");
      }
      break;
    default:
      return base::Fail("invalid summery type");
  }
  auto list = getDonationsPageForFoodbank_DB(fb.ID, out.startUnix, out.endUnix, core::PageRequest{});
  if (!list) return base::Fail(list.error());
  auto maps = loadTypeAndDonarMapsForFB(fb.ID);
  if (!maps) return base::Fail(maps.error());
  for (auto& d : list->first) {
    // An id missing from either map leaves that field as it was loaded; the donation still counts.
    if (auto t = maps->types.find(d.DonationTypeID); t != maps->types.end()) d.DonationType = t->second;
    if (auto dn = maps->donars.find(d.DonarID); dn != maps->donars.end()) d.Donar = dn->second;
    // Adds a group on the donor's first donation and finds the existing one afterwards; fresh
    // tells the two apart, so the donor is set once.
    auto [it, fresh] = out.summery.try_emplace(d.DonarID);
    DonorSummery& g = it->second;
    if (fresh) g.donor = d.Donar;
    // Weight and value are optional, but the count rises regardless. Donations of 5 kg and 3 kg of
    // type 2 plus one of 20 in value without weight give a total weight of 8, 8 under type 2, a
    // value of 20 and a count of 3.
    if (d.WeightKG) {
      g.totalWeightKG += *d.WeightKG;
      g.categoryWeights[d.DonationTypeID] += *d.WeightKG;
    }
    if (d.DollarValue) g.totalValue += *d.DollarValue;
    ++g.totalCount;
    // The move must stay last, because the lines above still read from d.
    g.donations.push_back(std::move(d));
  }
  return out;
}

}  // namespace donations
