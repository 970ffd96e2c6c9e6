// The version-1 report framework: report types and their sections, line splitting, the shared
// table layout and the document's assembly.
#include "reports/report.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/local_time.h"
#include "base/run_all.h"
#include "observability/logging/logging.h"
#include "reports/receipts.h"
#include "reports/report_layout.h"

namespace reports {

// The ordered JSON type keeps insertion order, so name comes before id. ReportTimeRange is an
// alias of ReportType, so this serves both choice lists.
void to_json(nlohmann::ordered_json& j, const ReportType& t) {
  j = nlohmann::ordered_json{{"name", t.Name}, {"id", t.ID}};
}

std::vector<ReportType> GetDefaultReportTypes() {
  return {{"Full", REPORT_TYPE_FULL},
          {"Light", REPORT_TYPE_LIGHT},
          {"Donations", REPORT_TYPE_DONATION},
          {"Points", REPORT_TYPE_POINTS},
          {"Items", REPORT_TYPE_ITEM}};
}

std::vector<ReportTimeRange> getDefaultReportTimeRanges() {
  return {{"Day", foodbanks::TIME_RANGE_DAY}, {"Month", foodbanks::TIME_RANGE_MONTH}, {"Year", foodbanks::TIME_RANGE_YEAR}};
}

std::vector<ReportPart> reportPartsOfType(int64_t reportType) {
  switch (reportType) {
    case REPORT_TYPE_FULL:
      return {REPORT_PART_DONATIONS, REPORT_PART_FAMILY,    REPORT_PART_LIMITS, REPORT_PART_POINTS,
              REPORT_PART_FAMILY_OVER_POINTS, REPORT_PART_TOP_ITEMS, REPORT_PART_WEIGHTS};
    case REPORT_TYPE_LIGHT:
      return {REPORT_PART_POINTS, REPORT_PART_DONATIONS, REPORT_PART_LIMITS};
    case REPORT_TYPE_DONATION:
      return {REPORT_PART_DONATIONS, REPORT_PART_WEIGHTS};
    case REPORT_TYPE_POINTS:
      return {REPORT_PART_POINTS, REPORT_PART_FAMILY_OVER_POINTS};
    case REPORT_TYPE_ITEM:
      return {REPORT_PART_LIMITS, REPORT_PART_TOP_ITEMS};
    default:
      return {};
  }
}

std::string MonthToStringEnglish(int month) {
  static constexpr const char* kNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};
  // C++ remainders keep the sign of the dividend, so 12 is added before the second modulo to hold
  // the index within 0 to 11. Month 0 gives -1, then 11, December; month 13 gives 0, January.
  const int i = ((month - 1) % 12 + 12) % 12;
  return kNames[i];
}

namespace {

// The longest prefix of at most `limit` bytes that ends on a character boundary, so that a cut
// word never leaves half a character in the document.
size_t utf8BoundaryAtOrBefore(std::string_view s, size_t limit) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves left until it stands
  // on a first byte. In "añb" (4 bytes) a limit of 2 falls inside the ñ and the result is 1. A
  // limit at or past the end returns the whole size.
  size_t cut = std::min(limit, s.size());
  while (cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string joinWords(const std::vector<std::string_view>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

}  // namespace

// Breaks at spaces where it can: it looks for the longest first line that fits, then splits the
// remainder through a recursive call. Widths come from the document's current font, so the font
// must be set before this is called.
base::Result<SplitResult> SplitLine(std::string_view text, const Document& doc, int depth, double width) {
  // The depth is tested before the width, so a text arriving at depth 4 fails even if it would
  // fit. Callers outside the recursion start at 0, which leaves levels 0 to 3 usable.
  if (depth > 3) return base::Fail(fmt::format("unable to split line: {}", text), "reports.split");
  if (doc.GetStringWidth(text) <= width) return SplitResult{1, std::string(text)};

  std::vector<std::string_view> words;
  for (size_t start = 0;;) {
    const size_t sp = text.find(' ', start);
    words.push_back(text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }

  if (words.size() == 1) {
    // A lone word has no space to break at, so it is cut near the middle of its bytes: 7 ASCII
    // letters split into 3 and 4.
    const size_t cut = utf8BoundaryAtOrBefore(text, text.size() / 2);
    return SplitResult{2, std::string(text.substr(0, cut)) + "\n" + std::string(text.substr(cut))};
  }

  // Shortens the first line one word at a time, starting with two words left for the remainder.
  // With four words the tries are 2 + 2, then 1 + 3. The one-word case has returned above, so
  // size() - 2 cannot wrap around.
  for (size_t i = words.size() - 2; i >= 1 && words.size() >= 3; --i) {
    const std::string first = joinWords(words, 0, i);
    const std::string rest = joinWords(words, i, words.size());
    const bool firstFits = doc.GetStringWidth(first) < width;
    if (firstFits && doc.GetStringWidth(rest) < width) return SplitResult{2, first + "\n" + rest};
    if (firstFits) {
      auto split = SplitLine(rest, doc, depth + 1, width);
      if (!split) return base::Fail(split.error());
      return SplitResult{split->lines + 1, first + "\n" + split->text};
    }
    if (i == 1) break;
  }

  // Reached with exactly two words, or when even the first word alone is not narrower than the
  // width. The first word may then be cut itself, and the remaining words are split on their own.
  auto head = SplitLine(words[0], doc, depth + 1, width);
  auto tail = SplitLine(joinWords(words, 1, words.size()), doc, depth + 1, width);
  if (!head) return base::Fail(head.error());
  if (!tail) return base::Fail(tail.error());
  return SplitResult{head->lines + tail->lines, head->text + "\n" + tail->text};
}

base::Result<SplitRow> calculateCellHeightAndSplitLines(const std::vector<std::string>& texts, const Document& doc,
                                                        double columnSize, double lineHeight) {
  SplitRow row;
  int maxLines = 0;
  for (const auto& text : texts) {
    auto split = SplitLine(text, doc, 0, columnSize - 1);
    if (!split) return base::Fail(split.error());
    // SplitLine does not count breaks that were already in the text: two short lines that fit come
    // back as 1 line but take 2. The row height therefore uses the breaks found here, or the cell
    // would be too low.
    const int counted = 1 + static_cast<int>(std::count(split->text.begin(), split->text.end(), '\n'));
    if (counted != split->lines) {
      logging::Plain().Print(
          fmt::format("Incorrect line count returned. correcting {} to {} for {}", split->lines, counted, text));
    }
    maxLines = std::max(maxLines, counted);
    row.texts.push_back(std::move(split->text));
  }
  // All cells share the height of the tallest one: with 1, 3 and 2 lines of 7 mm the row is 21 mm
  // high. A row without texts has height 0.
  row.height = maxLines * lineHeight;
  return row;
}

// ---- Shared layout -----------------------------------------------------------------------------

std::string supportErrorLine() {
  const char* email = std::getenv("REPORT_SUPPORT_EMAIL");
  return std::string("Error generating report page. Please contact support: ") + (email == nullptr ? "" : email);
}

void startReportPage(Document& doc) {
  if (!doc.Err()) doc.AddPage();
  doc.SetFont("Arial", "", kReportFontSize);
}

void printReportTitle(Document& doc, const std::string& title) {
  doc.Cell(0, 16, title, "B", 1, Align::Center);
  doc.Ln(16);
}

std::string reportTitle(std::string_view format, int64_t start, int64_t end, const date::time_zone* zone) {
  return fmt::format(fmt::runtime(format), formatReceiptShortDate(start, zone), formatReceiptShortDate(end, zone));
}

void printSingleLineHeaders(Document& doc, const std::vector<std::string>& texts, double left, double columnSize) {
  doc.SetX(left);
  for (const auto& t : texts) doc.Cell(columnSize, kReportLineHeight, t, "1", 0, Align::Center);
  doc.Ln(kReportLineHeight);
}

namespace {

// Gives one more entry than there are breaks, so an empty text or a trailing break yields an empty
// last line and the count agrees with calculateCellHeightAndSplitLines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The lines of a wrapped text, one 7 mm cell each, framed as one block.
void printBlock(Document& doc, const std::vector<std::string>& lines, double x, double columnSize) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only the outer lines close the frame: three lines get LRT, LR and LRB, and a single one gets
    // all four sides.
    std::string border = "LR";
    if (i == 0) border += "T";
    if (i + 1 == lines.size()) border += "B";
    doc.SetX(x);
    doc.Cell(columnSize, kReportLineHeight, lines[i], border, 2, Align::Center);
  }
}

}  // namespace

// Wraps the texts first, because the row height decides both the page break and the height of the
// cells. If a text can't be split, one support line takes the place of the row and the result is
// false.
bool printWrappedRow(Document& doc, const std::vector<std::string>& texts, double left, double columnSize,
                     bool padLines) {
  doc.SetX(left);
  auto row = calculateCellHeightAndSplitLines(texts, doc, columnSize, kReportLineHeight);
  if (!row) {
    logging::Plain().Print(fmt::format("Error generating report Page. Error: {}", row.error().message));
    doc.Cell(0, kReportLineHeight, supportErrorLine(), "1", 1, Align::Center);
    return false;
  }
  // A row that would cross the break line starts on a new page as a whole.
  if (!doc.Fits(row->height)) doc.AddPage();
  // Read after the possible page break, since a new page moves the cursor and the cells are placed
  // from this height.
  const double top = doc.GetY();
  double x = left;
  // Adding 0.5 before truncating rounds to the nearest count, so 21 / 7 cannot come out as 2
  // through floating-point error.
  const size_t rowLines = static_cast<size_t>(row->height / kReportLineHeight + 0.5);
  for (const auto& text : row->texts) {
    if (text.find('\n') == std::string::npos) {
      doc.SetXY(x, top);
      doc.Cell(columnSize, row->height, text, "1", 0, Align::Center);
    } else {
      auto lines = linesOf(text);
      // Empty lines carry the frame down to the bottom of the row: a two-line cell beside a
      // three-line one gets a third, blank line. Without padLines its frame ends after its own
      // text.
      if (padLines) lines.resize(std::max(lines.size(), rowLines));
      doc.SetXY(x, top);
      printBlock(doc, lines, x, columnSize);
    }
    x += columnSize;
  }
  doc.SetXY(doc.LeftMargin(), top + row->height);
  return true;
}

std::string formatServerShortDate(int64_t unix) { return base::FormatServerLocalTime(unix, "%b %-d %Y"); }

// ---- Assembly ----------------------------------------------------------------------------------

std::unique_ptr<ReportPage> newTableSection(ReportPart part);

namespace {

// The order the sections start reading in: those over the orders' lines and households first,
// the donations and the monthly-limited items (few rows) last.
int loadCostRank(int part) {
  switch (part) {
    case REPORT_PART_WEIGHTS: return 0;
    case REPORT_PART_TOP_ITEMS: return 1;
    case REPORT_PART_POINTS: return 2;
    case REPORT_PART_FAMILY_OVER_POINTS: return 3;
    case REPORT_PART_FAMILY: return 4;
    default: return 5;
  }
}

}  // namespace

base::Result<std::string> generateReport(const std::vector<int>& parts, int64_t start, int64_t end,
                                         foodbanks::FoodBank& fb) {
  Document doc;
  std::vector<std::unique_ptr<ReportPage>> sections;
  // Grows together with sections so that one index serves both; an unknown part is logged and adds
  // to neither.
  std::vector<int> sectionParts;
  for (int part : parts) {
    if (part == REPORT_PART_WEIGHTS) {
      sections.push_back(newWeightReport());
    } else if (part >= REPORT_PART_DONATIONS && part < REPORT_PART_WEIGHTS) {
      sections.push_back(newTableSection(static_cast<ReportPart>(part)));
    } else {
      logging::Plain().Print(fmt::format("Unknown part: {}", part));
      continue;
    }
    sectionParts.push_back(part);
  }
  // The sections read at once, each on its own connections of the read pool, the costliest first
  // so that the cheap ones fill in beside them; the pages keep the list's order, and the first
  // failure in that order fails the report, as when they are read one after the other.
  std::vector<size_t> schedule(sections.size());
  for (size_t i = 0; i < schedule.size(); ++i) schedule[i] = i;
  // Being stable, the sort keeps the list order among equal ranks. The full report's parts 0 to 6
  // have ranks 5, 4, 5, 2, 3, 1, 0, so they start as 6, 5, 3, 4, 1, 0, 2.
  std::stable_sort(schedule.begin(), schedule.end(), [&](size_t a, size_t b) {
    return loadCostRank(sectionParts[a]) < loadCostRank(sectionParts[b]);
  });
  std::vector<base::Status> loaded(sections.size());
  std::vector<std::move_only_function<void()>> loads;
  for (size_t i : schedule) {
    // Each load has its own copy of the food bank: the record memoises its zone.
    loads.push_back([&, i, own = fb]() mutable { loaded[i] = sections[i]->LoadStats(start, end, own); });
  }
  base::fiber::RunAll(std::move(loads), kReportSectionsAtOnce, "report-sections");
  for (auto& st : loaded) {
    if (!st) return base::Fail(st.error());
  }
  for (auto& s : sections) s->GeneratePage(doc);
  return outputPDF(doc);
}

base::Result<std::string> GenerateReportOfType(int64_t reportType, int64_t start, int64_t end, foodbanks::FoodBank& fb) {
  std::vector<int> parts;
  for (auto p : reportPartsOfType(reportType)) parts.push_back(p);
  return generateReport(parts, start, end, fb);
}

}  // namespace reports
