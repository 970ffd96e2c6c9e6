// The archive of training runs in object storage: the run folders, and each run's evaluation
// metrics and macro forecast, parsed once per process.
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <date/date.h>
#include <fmt/format.h>

#include "base/quote.h"
#include "forecasting/forecasting.h"

namespace forecasting {

namespace {

// The result points into the caller's text, which must outlive it. The casts matter because
// isspace is undefined for negative char values.
std::string_view trimView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The first build may wait on object storage (credentials), so concurrent first callers wait on
// a coroutine-aware lock rather than a once-flag.
base::fiber::Mutex gArchiveMu;
bool gArchiveBuilt = false;
// Not deleted, so the pointers that getMLArchive hands out stay valid until the process ends.
mlArchive* gArchive = nullptr;
std::optional<base::Error> gArchiveErr;

}  // namespace

base::Result<s3Location> parseMLOutputURI(std::string_view raw) {
  constexpr std::string_view name = "ML_OUTPUT_S3_URI";
  const std::string_view v = trimView(raw);
  if (v.empty()) return base::Fail(fmt::format("{} is not set", name));
  if (!v.starts_with("s3://")) return base::Fail(fmt::format("{} must be an s3:// URI, got {}", name, base::Quoted(v)));
  const std::string_view rest = v.substr(5);
  const auto slash = rest.find('/');
  s3Location out;
  // Without a slash, find returns npos and substr takes the whole rest as the bucket.
  out.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) out.prefix = std::string(rest.substr(slash + 1));
  if (out.bucket.empty()) return base::Fail(fmt::format("{} has no bucket: {}", name, base::Quoted(v)));
  if (!out.prefix.empty() && out.prefix.back() != '/') out.prefix += '/';
  return out;
}

namespace {

// The reader, or the error that stops it being built.
void buildArchive() {
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  // Unset and blank therefore end in the same "is not set" error.
  const char* raw = std::getenv("ML_OUTPUT_S3_URI");
  auto where = parseMLOutputURI(raw ? raw : "");
  if (!where) {
    gArchiveErr = where.error();
    return;
  }
  auto client = applicationS3API();
  if (!client) {
    gArchiveErr = client.error();
    return;
  }
  gArchive = new mlArchive(*client, std::move(*where));
}

}  // namespace

base::Result<mlArchive*> getMLArchive() {
  // Held during the build as well, so a caller arriving meanwhile waits for the outcome instead of
  // reading half-set globals.
  std::lock_guard g(gArchiveMu);
  if (!gArchiveBuilt) {
    gArchiveBuilt = true;
    buildArchive();
  }
  if (gArchiveErr) return base::Fail(*gArchiveErr);
  return gArchive;
}

base::Result<std::vector<std::string>> mlArchive::listRunFolders(const Ctx& ctx) {
  std::vector<std::string> names;
  std::string token;
  do {
    if (auto e = ctx.deadline.Err()) return base::Fail(*e);
    // The "/" delimiter makes the store group keys by their next path segment, so run folders
    // arrive as common prefixes without listing the objects inside. The first request sends an
    // empty token.
    auto page = client_->ListObjectsV2(bucket_, prefix_, "/", token);
    if (!page) return std::unexpected(page.error());
    for (std::string_view p : page->commonPrefixes) {
      // With prefix "out/", the entry "out/2024-05-01/" becomes "2024-05-01". The view points into
      // page, so emplace_back has to copy it before the next round.
      if (p.starts_with(prefix_)) p.remove_prefix(prefix_.size());
      if (p.ends_with('/')) p.remove_suffix(1);
      if (!p.empty()) names.emplace_back(p);
    }
    token = page->nextContinuationToken;
  } while (!token.empty());
  // Descending order by text: 2024-06-01 comes before 2024-05-30, but 9 also comes before 10.
  // Newest first therefore depends on names that sort by date.
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

// The key is relative to the archive. It can be joined without a separator because prefix_ is
// empty or ends in a slash.
base::Result<std::string> mlArchive::getObject(const Ctx& ctx, const std::string& key) {
  if (auto e = ctx.deadline.Err()) return base::Fail(*e);
  return client_->GetObject(bucket_, prefix_ + key);
}

// The mutex is released during the download, so a slow fetch doesn't block readers of other runs.
// Two first callers for one run may both fetch it, and the later one stores its rows over the
// other's. Failures are not cached, so the next call tries again.
base::Result<std::vector<mlEvalRow>> mlArchive::getEvalMetrics(const Ctx& ctx, const std::string& run) {
  {
    std::lock_guard g(mu_);
    if (auto it = evalCache_.find(run); it != evalCache_.end()) return it->second;
  }
  auto body = getObject(ctx, run + "/eval_metrics.csv");
  if (!body) return std::unexpected(body.error());
  auto rows = parseEvalMetricsCSV(*body);
  if (!rows) return rows;
  std::lock_guard g(mu_);
  evalCache_[run] = *rows;
  return rows;
}

// Works like getEvalMetrics, with its own file and map but the same mutex.
base::Result<std::vector<mlForecastRow>> mlArchive::getForecasts(const Ctx& ctx, const std::string& run) {
  {
    std::lock_guard g(mu_);
    if (auto it = forecastCache_.find(run); it != forecastCache_.end()) return it->second;
  }
  auto body = getObject(ctx, run + "/macro_forecasts.csv");
  if (!body) return std::unexpected(body.error());
  auto rows = parseForecastsCSV(*body);
  if (!rows) return rows;
  std::lock_guard g(mu_);
  forecastCache_[run] = *rows;
  return rows;
}

// ---- CSV ----

base::Result<csvTable> readCSV(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  // line serves the error messages and also counts skipped lines and line breaks inside quotes, so
  // it gives a position in the text and not a record number.
  size_t i = 0, line = 1;
  const size_t n = text.size();
  auto isBlankTo = [&](size_t at) {
    // A line holding nothing (or only a carriage return) is skipped.
    return at < n && (text[at] == '\n' || (text[at] == '\r' && at + 1 < n && text[at + 1] == '\n'));
  };
  while (i < n) {
    if (isBlankTo(i)) {
      // find can't miss here, because isBlankTo has just seen a line feed at i or i + 1. A line of
      // only spaces is not blank in this sense and becomes a record with one empty field.
      i = text.find('\n', i) + 1;
      ++line;
      continue;
    }
    std::vector<std::string> record;
    while (true) {
      while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;  // leading blanks are dropped
      std::string field;
      if (i < n && text[i] == '"') {
        ++i;
        while (true) {
          if (i >= n) return base::Fail(fmt::format("record on line {}: extraneous or missing \" in quoted-field", line));
          const char c = text[i];
          if (c == '"') {
            // A doubled quote stands for one quote character, so "a ""b"", c" in quotes reads as a
            // "b", c. Commas and line breaks up to the closing quote belong to the field.
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (c == '\n') ++line;
          field += c;
          ++i;
        }
        // After the closing quote only a comma, a line end or a final carriage return may follow.
        // Even a space before the comma is an error.
        if (i < n && text[i] != ',' && text[i] != '\n' && !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') &&
            !(text[i] == '\r' && i + 1 == n)) {
          return base::Fail(fmt::format("record on line {}: extraneous or missing \" in quoted-field", line));
        }
      } else {
        while (i < n && text[i] != ',' && text[i] != '\n') {
          if (text[i] == '"') return base::Fail(fmt::format("record on line {}: bare \" in non-quoted-field", line));
          field += text[i];
          ++i;
        }
        // Only a carriage return that ends the record is dropped; one in front of a comma stays in
        // the field.
        if (!field.empty() && field.back() == '\r' && (i >= n || text[i] == '\n')) field.pop_back();
      }
      record.push_back(std::move(field));
      // Going round again after a comma means that a trailing one adds an empty field: "a," gives
      // two fields, also at the end of the text.
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      // Skips the carriage return that a quoted field leaves behind; in an unquoted field it was
      // already read and removed.
      if (i < n && text[i] == '\r') ++i;
      if (i < n && text[i] == '\n') {
        ++i;
        ++line;
      }
      break;
    }
    records.push_back(std::move(record));
  }
  csvTable out;
  // Text without records is not an error here, and both parsers below turn it into an empty list
  // before they look for columns.
  if (records.empty()) return out;
  out.header = std::move(records.front());
  out.rows.assign(std::make_move_iterator(records.begin() + 1), std::make_move_iterator(records.end()));
  return out;
}

std::map<std::string, size_t> headerIndex(const std::vector<std::string>& header) {
  std::map<std::string, size_t> out;
  for (size_t i = 0; i < header.size(); ++i) out[std::string(trimView(header[i]))] = i;  // the last one counts
  return out;
}

// from_chars takes no leading plus, so it is removed first. The whole cell must be used up: "1.5x"
// stops at the x and fails, as does a number too large for a double. The words inf and nan are
// read as values, so the result need not be finite.
base::Result<double> parseFloatField(const std::vector<std::string>& record, size_t pos) {
  if (pos >= record.size()) return base::Fail(fmt::format("missing column at index {}", pos));
  std::string_view s = trimView(record[pos]);
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    return base::Fail(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", base::Quoted(s)));
  }
  return v;
}

base::Result<std::vector<mlEvalRow>> parseEvalMetricsCSV(std::string_view text) {
  auto t = readCSV(text);
  if (!t) return std::unexpected(t.error());
  std::vector<mlEvalRow> out;
  if (t->header.empty()) return out;
  const auto idx = headerIndex(t->header);
  // Returns an optional because 0 is a valid position, that of the first column.
  auto col = [&](const char* name) -> std::optional<size_t> {
    auto it = idx.find(name);
    if (it == idx.end()) return std::nullopt;
    return it->second;
  };
  const auto model = col("model"), mae = col("MAE"), mape = col("MAPE_%"), wape = col("WAPE_%");
  if (!model) return base::Fail("eval_metrics.csv missing 'model' column");
  if (!mae) return base::Fail("eval_metrics.csv missing 'MAE' column");
  if (!mape) return base::Fail("eval_metrics.csv missing 'MAPE_%' column");
  // One unreadable number fails the whole file, so a caller gets either all rows or an error.
  for (const auto& rec : t->rows) {
    mlEvalRow r;
    auto a = parseFloatField(rec, *mae);
    if (!a) return std::unexpected(a.error());
    auto b = parseFloatField(rec, *mape);
    if (!b) return std::unexpected(b.error());
    r.MAE = *a;
    r.MAPE = *b;
    // A row too short to reach the model column keeps an empty name, whereas a missing MAE or MAPE
    // cell has already returned an error above.
    if (*model < rec.size()) r.Model = std::string(trimView(rec[*model]));
    // A blank or absent cell leaves WAPE unset; text that is there but isn't a number is an error.
    if (wape && *wape < rec.size() && !trimView(rec[*wape]).empty()) {
      auto w = parseFloatField(rec, *wape);
      if (!w) return std::unexpected(w.error());
      r.WAPE = *w;
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// Accepts exactly ten characters with both dashes in place, and each part must be digits
// throughout, so 2024-5-01 fails on its length. 2023-02-29 has the right form but is refused by
// ok().
base::Result<base::TimePoint> parseYMD(std::string_view s) {
  unsigned y = 0, m = 0, d = 0;
  auto num = [&](std::string_view part, unsigned& out) {
    auto r = std::from_chars(part.data(), part.data() + part.size(), out);
    return r.ec == std::errc() && r.ptr == part.data() + part.size();
  };
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !num(s.substr(0, 4), y) || !num(s.substr(5, 2), m) ||
      !num(s.substr(8, 2), d)) {
    return base::Fail(fmt::format("parsing time {} as \"2006-01-02\": cannot parse", base::Quoted(s)));
  }
  const date::year_month_day ymd{date::year(static_cast<int>(y)), date::month(m), date::day(d)};
  if (!ymd.ok()) return base::Fail(fmt::format("parsing time {}: day out of range", base::Quoted(s)));
  // Both bounds are included, and the check has to come before the conversion to TimePoint below.
  if (y < 1678 || y > 2261) return base::Fail(fmt::format("parsing time {}: year out of range", base::Quoted(s)));
  return base::TimePoint(date::sys_days(ymd));
}

}  // namespace

base::Result<std::vector<mlForecastRow>> parseForecastsCSV(std::string_view text) {
  auto t = readCSV(text);
  if (!t) return std::unexpected(t.error());
  std::vector<mlForecastRow> out;
  if (t->header.empty()) return out;
  const auto idx = headerIndex(t->header);
  constexpr std::array<const char*, 5> names = {"target_date", "demand_weight_index", "supply_weight_index",
                                                "families_served_index", "volunteer_demand_index"};
  std::array<size_t, 5> pos{};
  for (size_t k = 0; k < names.size(); ++k) {
    auto it = idx.find(names[k]);
    if (it == idx.end()) return base::Fail(fmt::format("macro_forecasts.csv missing {} column", base::Quoted(names[k])));
    // Position k belongs to names[k], with the date at 0 and the four indexes after it.
    pos[k] = it->second;
  }
  for (const auto& rec : t->rows) {
    mlForecastRow r;
    // A row too short for the date column gives an empty view, which parseYMD refuses, instead of
    // a read past the end of the row.
    const std::string_view field = pos[0] < rec.size() ? trimView(rec[pos[0]]) : std::string_view{};
    // Only the first ten characters count, so "2024-05-01 00:00:00" is read as 2024-05-01 and the
    // time is ignored.
    auto d = parseYMD(field.substr(0, std::min<size_t>(10, field.size())));
    if (!d) {
      return base::Fail(fmt::format("macro_forecasts.csv bad target_date {}: {}", base::Quoted(field), d.error().message));
    }
    r.TargetDate = *d;
    // Must list the fields in the same order as names from its second entry on, because dest[k] is
    // filled from pos[k + 1]. Reordering only one of them would swap indexes without an error.
    double* dest[4] = {&r.DemandWeightIndex, &r.SupplyWeightIndex, &r.FamiliesServedIndex, &r.VolunteerDemandIndex};
    for (size_t k = 0; k < 4; ++k) {
      auto v = parseFloatField(rec, pos[k + 1]);
      if (!v) return std::unexpected(v.error());
      *dest[k] = *v;
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace forecasting
