// Volunteer time: hours per bucket, role or person, the period's total beside the one before, a
// summary with head counts, and new against returning volunteers per bucket.
#include <fmt/format.h>

#include "AdvancedReports/v2/queries/queries.h"
#include "base/quote.h"

namespace queries {

namespace {

// Ends in a colon and a space because the config readers put it directly before their own message.
constexpr std::string_view kVolunteerConfigPrefix = "invalid volunteer config: ";
// A sign-up counts its recorded minutes, or the shift's length when none were recorded.
constexpr std::string_view kHours = "SUM(IFNULL(vs.minutes_volunteered, (s.endUnix - s.startUnix) / 60.0)) / 60.0";
constexpr std::string_view kSignUps = "FROM volunteer_shifts vs JOIN shifts s ON s.id = vs.idshift";
// Its placeholders are food bank, start and end, the order periodArgs supplies. A shift belongs to
// the period by its start alone, so one that begins just before the end counts with its full
// length.
constexpr std::string_view kInPeriod = "s.foodbankID = ? AND s.deleted_at IS NULL AND s.startUnix BETWEEN ? AND ?";

struct volunteerConfig {
  std::string GroupBy;
  std::string Granularity;
};

// Absent, null and empty fields all take the defaults given here. configTexts returns the values
// in the order of the list, so index 0 is the grouping and index 1 the granularity; a new field
// belongs at the end.
base::Result<volunteerConfig> parseVolunteerConfig(std::string_view raw) {
  auto j = decodeConfig(raw, kVolunteerConfigPrefix);
  if (!j) return base::Fail(j.error());
  auto texts =
      configTexts(*j, {{"group_by", "none"}, {"granularity", "month"}}, kVolunteerConfigPrefix);
  if (!texts) return base::Fail(texts.error());
  return volunteerConfig{std::move((*texts)[0]), std::move((*texts)[1])};
}

// Pieces of SQL for one way of grouping: label is a SELECT item with its alias, join carries its
// own leading space, and columns goes into GROUP BY. An empty label means no grouping.
struct volunteerGroup {
  std::string label;
  std::string join;
  std::string columns;
  bool grouped() const { return !label.empty(); }
};

// The configured name only chooses between fixed SQL pieces and never enters the statement itself.
// Grouping by volunteer includes the id, so two people with the same name stay two rows.
base::Result<volunteerGroup> volunteerGroupParts(std::string_view groupBy) {
  if (groupBy == "role") return volunteerGroup{"COALESCE(NULLIF(s.role, ''), 'Unknown') AS `group`", "", "s.role"};
  if (groupBy == "volunteer") {
    // Anonymous volunteers have no name to group by and drop out.
    return volunteerGroup{"CONCAT(v.FirstName, ' ', v.LastName) AS `group`",
                          " INNER JOIN volunteer v ON v.id = vs.idvolunteer", "vs.idvolunteer, v.FirstName, v.LastName"};
  }
  // "month" counts as no extra grouping here, because the hours query already has its time bucket;
  // the summary table handles that choice itself.
  if (groupBy == "none" || groupBy == "month" || groupBy.empty()) return volunteerGroup{};
  return base::Fail(fmt::format("unknown volunteer group_by: {}", base::Quoted(groupBy)));
}

database::Args periodArgs(int64_t fbID, const helpers::ZonedTime& start, const helpers::ZonedTime& end) {
  return database::makeArgs(fbID, unixSeconds(start), unixSeconds(end));
}

// Gives one row per bucket, or per bucket and group. A shift of 7200 seconds with no recorded
// minutes counts 2 hours, and one with 90 recorded minutes counts 1.5. A recorded 0 stays 0, since
// only NULL falls back to the shift's length. Buckets without sign-ups have no row.
base::Result<ReportRows> queryVolunteerHoursByMonth(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                    const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                    std::string_view config) {
  auto c = parseVolunteerConfig(config);
  if (!c) return base::Fail(c.error());
  auto group = volunteerGroupParts(c->GroupBy);
  if (!group) return base::Fail(group.error());
  auto bucket = sqlBucketExpr("s.startUnix", c->Granularity);
  if (!bucket) return base::Fail(bucket.error());
  // GROUP BY 1 and ORDER BY 1 refer to the first selected column, so the bucket must stay first.
  // Grouped by role, the statement selects month, group, value and groups by 1, s.role.
  const std::string sql = fmt::format("SELECT {} AS month, {}{} AS value {}{} WHERE {} GROUP BY 1{} ORDER BY 1",
                                      *bucket, group->grouped() ? group->label + ", " : "", kHours, kSignUps,
                                      group->join, kInPeriod, group->grouped() ? ", " + group->columns : "");
  // Arguments bind in the order of the text: the zone belongs to the bucket expression in the
  // SELECT list, ahead of the three placeholders of the WHERE part.
  auto rows = db.Query(sql, zoneName(foodbankLocation(ctx, db, fbID)), periodArgs(fbID, start, end));
  if (!rows) return base::Fail(rows.error().Wrap("volunteer-hours-by-month query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string month;
    std::string name;
    double hours = 0;
    // The targets must match the selected columns, and the group column is there only when a
    // grouping was chosen.
    base::Status st = group->grouped() ? rows->Scan(month, name, hours) : rows->Scan(month, hours);
    if (!st) return base::Fail(st.error());
    ReportRow r{{"month", month}, {"value", hours}};
    if (group->grouped()) r.Set("group", name);
    out.push_back(std::move(r));
  }
  return out;
}

// The configuration is ignored, so the comparison cannot be switched off here and a malformed
// configuration does not fail this query.
base::Result<ReportRows> queryVolunteerHoursKPI(const logging::Context&, database::DB& db, int64_t fbID,
                                                const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                std::string_view) {
  // SUM over no rows is NULL; COALESCE makes an empty period read as 0 hours, so both values are
  // present in the row.
  static const std::string sql = fmt::format("SELECT COALESCE({}, 0) {} WHERE {}", kHours, kSignUps, kInPeriod);
  auto current = singleNumber(db, sql, periodArgs(fbID, start, end), "volunteer-hours-kpi current: ");
  if (!current) return base::Fail(current.error());
  const auto [pStart, pEnd] = priorPeriod(start, end);
  auto previous = singleNumber(db, sql, periodArgs(fbID, pStart, pEnd), "volunteer-hours-kpi previous: ");
  if (!previous) return base::Fail(previous.error());
  return ReportRows{ReportRow{{"value", *current}, {"previous_value", *previous}}};
}

// Gives one row per group with hours and head count, most hours first. That order also holds when
// grouping by month, so the months do not come in calendar order.
base::Result<ReportRows> queryVolunteerSummaryTable(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                    const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                    std::string_view config) {
  auto c = parseVolunteerConfig(config);
  if (!c) return base::Fail(c.error());
  auto group = volunteerGroupParts(c->GroupBy);
  if (!group) return base::Fail(group.error());
  database::Args args;
  // The bucket takes the place of the group column, and "1" groups by it as the first selected
  // column. Only this case has a zone to bind; otherwise args stays empty and the period's
  // arguments come first.
  if (c->GroupBy == "month") {
    auto bucket = sqlBucketExpr("s.startUnix", c->Granularity);
    if (!bucket) return base::Fail(bucket.error());
    group->label = *bucket + " AS `group`";
    group->columns = "1";
    args.emplace_back(zoneName(foodbankLocation(ctx, db, fbID)));
  } else if (!group->grouped()) {
    // The statement below needs a group column, so no grouping falls back to role. That name is
    // one volunteerGroupParts accepts, hence no error check.
    group = volunteerGroupParts("role");
  }
  // CONCAT with a NULL id is NULL, so COALESCE moves on to the anonymous id. The letters keep the
  // two kinds of id apart: volunteer 7 becomes v7 and anonymous volunteer 7 becomes a7, which
  // count as two people.
  const std::string sql = fmt::format(
      "SELECT {}, {} AS total_hours, COUNT(DISTINCT COALESCE(CONCAT('v', vs.idvolunteer), "
      "CONCAT('a', vs.idAnonymousVolunteer))) AS volunteer_count {}{} WHERE {} GROUP BY {} ORDER BY total_hours DESC",
      group->label, kHours, kSignUps, group->join, kInPeriod, group->columns);
  auto rows = db.Query(sql, args, periodArgs(fbID, start, end));
  if (!rows) return base::Fail(rows.error().Wrap("volunteer-summary-table query: "));
  ReportRows out;
  while (rows->Next()) {
    std::string name;
    double hours = 0;
    int64_t people = 0;
    if (auto st = rows->Scan(name, hours, people); !st) return base::Fail(st.error());
    out.push_back(ReportRow{{"group", name}, {"total_hours", hours}, {"volunteer_count", people}});
  }
  return out;
}

// A volunteer is new in the bucket of their first shift at this food bank and returning in every
// other bucket they worked. Someone who starts in March and works again in April counts as New in
// March and Returning in April.
base::Result<ReportRows> queryNewReturningVolunteers(const logging::Context& ctx, database::DB& db, int64_t fbID,
                                                     const helpers::ZonedTime& start, const helpers::ZonedTime& end,
                                                     std::string_view config) {
  auto c = parseVolunteerConfig(config);
  if (!c) return base::Fail(c.error());
  auto bucket = sqlBucketExpr("s.startUnix", c->Granularity);
  if (!bucket) return base::Fail(bucket.error());
  // The first shift goes through the same bucket expression and granularity as the shifts of the
  // period, because the two labels are later compared as text.
  auto firstBucket = sqlBucketExpr("MIN(s.startUnix)", c->Granularity);
  if (!firstBucket) return base::Fail(firstBucket.error());
  const std::string zone = zoneName(foodbankLocation(ctx, db, fbID));

  // DISTINCT leaves one row per volunteer and bucket, so three shifts in one month count one
  // person. Sign-ups without a volunteer id are left out, as nothing links them to an earlier
  // shift.
  const std::string q1 = fmt::format("SELECT DISTINCT vs.idvolunteer, {} AS month {} WHERE {} AND vs.idvolunteer IS NOT NULL",
                                     *bucket, kSignUps, kInPeriod);
  auto pairs = db.Query(q1, zone, periodArgs(fbID, start, end));
  if (!pairs) return base::Fail(pairs.error().Wrap("new-returning-volunteers q1: "));
  struct volMonth {
    int64_t volunteer;
    std::string month;
  };
  std::vector<volMonth> worked;
  while (pairs->Next()) {
    volMonth p;
    if (auto st = pairs->Scan(p.volunteer, p.month); !st) return base::Fail(st.error());
    worked.push_back(std::move(p));
  }

  // There is no period condition here on purpose: bounded by the report's start, a volunteer who
  // began in January would look new in a March report.
  const std::string q2 = fmt::format(
      "SELECT vs.idvolunteer, {} {} WHERE s.foodbankID = ? AND s.deleted_at IS NULL AND vs.idvolunteer IS NOT NULL "
      "GROUP BY vs.idvolunteer",
      *firstBucket, kSignUps);
  auto firsts = db.Query(q2, zone, fbID);
  if (!firsts) return base::Fail(firsts.error().Wrap("new-returning-volunteers q2: "));
  std::map<int64_t, std::string> firstBucketOf;
  while (firsts->Next()) {
    int64_t id = 0;
    std::string month;
    if (auto st = firsts->Scan(id, month); !st) return base::Fail(st.error());
    firstBucketOf[id] = std::move(month);
  }

  struct counts {
    int64_t newVols = 0;
    int64_t returningVols = 0;
  };
  std::map<std::string, counts, std::less<>> perBucket;
  std::vector<std::string> present;
  for (const auto& p : worked) {
    // The bucket is noted in present only when its entry is new, so each label is handed to
    // seriesBuckets once.
    auto [it, added] = perBucket.try_emplace(p.month);
    if (added) present.push_back(p.month);
    auto first = firstBucketOf.find(p.volunteer);
    if (first != firstBucketOf.end() && first->second == p.month) {
      ++it->second.newVols;
    } else {
      ++it->second.returningVols;
    }
  }
  auto buckets = seriesBuckets(start, end, c->Granularity, present);
  if (!buckets) return base::Fail(buckets.error());
  ReportRows out;
  for (const auto& b : *buckets) {
    auto it = perBucket.find(b);
    // A bucket nobody worked in gives zeros, and both groups get a row for each bucket, so the New
    // and Returning series have the same length.
    const counts n = it == perBucket.end() ? counts{} : it->second;
    out.push_back(ReportRow{{"month", b}, {"group", std::string("New")}, {"value", n.newVols}});
    out.push_back(ReportRow{{"month", b}, {"group", std::string("Returning")}, {"value", n.returningVols}});
  }
  return out;
}

}  // namespace

void registerVolunteerQueries(QueryMap& r) {
  r.emplace("volunteer-hours-by-month-bar", QueryFunc(queryVolunteerHoursByMonth));
  r.emplace("volunteer-hours-kpi", QueryFunc(queryVolunteerHoursKPI));
  r.emplace("volunteer-summary-table", QueryFunc(queryVolunteerSummaryTable));
  r.emplace("new-returning-volunteers-bar", QueryFunc(queryNewReturningVolunteers));
}

}  // namespace queries
