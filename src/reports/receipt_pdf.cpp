// The donor receipt document ("Record of Donations"): one section per donor, page numbers within a
// section of two or more pages (so every document is laid out twice), and packing under a byte
// budget.
#include <algorithm>
#include <chrono>
#include <optional>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "reports/pdf.h"
#include "reports/receipts.h"

namespace reports {

namespace {

// Draws receipt sections into a Document and packs them into PDFs of limited size.
// GenerateDonationReceiptPDF renders the same pages into two documents: the first yields the page
// count of each section, the second prints the numbers with them. renderReceipts drives a
// sectionPrinter for each page, while the header and footer callbacks learn the current section
// from a shared receiptRenderState. Pages must have gone through Prepare first, because the
// printer reads the groups, totals and zone it sets. PackReceiptPages builds on the same
// generator, once to measure each page and again to render the parts.
constexpr double kTableWidth = 195;
// Content ends at 279.4 - 13 = 266.4 mm, which leaves room for the page number that the footer
// callback draws from 270.4 to 275.4.
constexpr double kBottomMargin = 13;
constexpr double kIndent = 4;
constexpr const char* kFont = "Arial";
constexpr const char* kDisclaimer =
    "This is a record of donations received and is not an official receipt for income tax purposes.";

// Shared between renderReceipts, which sets index and startPage, and the callbacks of the
// document, which read them. pageOwner and pageStart are indexed by page number; slot 0 is a
// filler because pages count from 1. pageCounts stays empty in the measuring pass.
struct receiptRenderState {
  const std::vector<DonationReceiptPage>* pages = nullptr;
  int index = -1;
  int startPage = 0;
  std::optional<std::vector<int>> pageCounts;
  std::vector<int> pageOwner{-1};
  std::vector<int> pageStart{0};
};

// Column widths: the first twice the unit width, then k numeric columns.
std::vector<double> columnWidths(int k) {
  // With k = 3 the unit is 195 / 5 = 39 and the widths are 78, 39, 39, 39. The first column takes
  // the remainder so that the row fills the table width; with k = 0 it takes all 195.
  const double unit = kTableWidth / (k + 2);
  std::vector<double> w{kTableWidth - k * unit};
  for (int i = 0; i < k; ++i) w.push_back(unit);
  return w;
}

// Draws one donor's section. It keeps references, so the page and the document must outlive it.
// Rows are checked with Fits before they are drawn, so that the printer itself starts the new page
// and can repeat the table headings there.
class sectionPrinter {
 public:
  sectionPrinter(const DonationReceiptPage& p, Document& doc) : p_(p), doc_(doc) {}

  void print() {
    // A section starts on a fresh page; renderReceipts relies on this when it sets startPage to
    // the next page number.
    doc_.AddPage();
    printTitle();
    printSummaryTable();
    if (!p_.SummaryOnly) {
      doc_.Ln(3);
      printDetailSection();
    }
    printFooterBlock();
  }

 private:
  void line(double h, const std::string& text, const char* style, double size, Align align) {
    doc_.SetFont(kFont, style, size);
    doc_.SetX(p_.left);
    doc_.Cell(0, h, text, "", 1, align);
  }

  void printTitle() {
    line(12, "Record of Donations", "B", 18, Align::Center);
    line(7, p_.FoodbankName, "", 12, Align::Center);
    for (const auto& a : p_.FoodbankAddress) line(5, a, "", 10, Align::Center);
    doc_.Ln(3);
    line(6, p_.Donor.Name, "B", 11, Align::Left);
    for (const auto& a : p_.Donor.Address) line(5, a, "", 10, Align::Left);
    doc_.Ln(2);
    line(6, "Donations received: " + p_.PeriodLabel, "", 11, Align::Left);
    doc_.Ln(1);
  }

  void newPage() { doc_.AddPage(); }

  std::string weightText(bool has, double v) const { return has ? fmt::format("{:.2f}", v) : "-"; }
  std::string moneyText(bool has, double v) const { return has ? fmt::format("${:.2f}", v) : "-"; }

  // ---- summary ----
  std::vector<double> summaryWidths() const {
    // The count of donations has a column of its own, hence the 1. The conditions must match those
    // around the cells, which step through the widths with c++ and would otherwise read past the
    // end.
    return columnWidths(1 + (p_.totals.ShowWeightColumn ? 1 : 0) + (p_.totals.ShowDollarColumn ? 1 : 0));
  }

  void printSummaryHeaderRow() {
    auto w = summaryWidths();
    doc_.SetFont(kFont, "B", 10);
    doc_.SetX(p_.left);
    size_t c = 0;
    doc_.Cell(w[c++], 6.5, "Category", "1", 0, Align::Left);
    doc_.Cell(w[c++], 6.5, "Donations", "1", 0, Align::Right);
    if (p_.totals.ShowWeightColumn) doc_.Cell(w[c++], 6.5, donations::ColumnHeader(p_.WeightUnit), "1", 0, Align::Right);
    if (p_.totals.ShowDollarColumn) doc_.Cell(w[c++], 6.5, "Value", "1", 0, Align::Right);
    doc_.Ln(6.5);
  }

  void printSummaryTable() {
    // Room for the heading, the header row and one category: 5.5 + 6.5 + 6.5 = 18.5, so the
    // heading is not left alone at the bottom of a page.
    if (!doc_.Fits(19.5)) newPage();
    line(5.5, "Summary by category", "B", 11, Align::Left);
    printSummaryHeaderRow();
    auto w = summaryWidths();
    for (const auto& g : p_.groups) {
      if (!doc_.Fits(6.5)) {
        newPage();
        printSummaryHeaderRow();
      }
      // Set again for each row, because the header row may just have been repeated and leaves the
      // bold font on.
      doc_.SetFont(kFont, "", 10);
      doc_.SetX(p_.left);
      auto [weight, money] = g.Totals(p_.WeightUnit);
      size_t c = 0;
      doc_.Cell(w[c++], 6.5, g.Name, "1", 0, Align::Left);
      doc_.Cell(w[c++], 6.5, fmt::format("{}", g.DonationCount), "1", 0, Align::Right);
      if (p_.totals.ShowWeightColumn) doc_.Cell(w[c++], 6.5, weightText(g.HasWeight, weight), "1", 0, Align::Right);
      if (p_.totals.ShowDollarColumn) doc_.Cell(w[c++], 6.5, moneyText(g.HasDollar, money), "1", 0, Align::Right);
      doc_.Ln(6.5);
    }
    // The total row is 7.5 high, not 6.5, so it needs its own check; on a new page it gets the
    // column headings again.
    if (!doc_.Fits(7.5)) {
      newPage();
      printSummaryHeaderRow();
    }
    doc_.SetFont(kFont, "B", 10);
    doc_.SetFillColor(217, 217, 217);
    doc_.SetX(p_.left);
    size_t c = 0;
    doc_.Cell(w[c++], 7.5, "Total", "1", 0, Align::Left, true);
    doc_.Cell(w[c++], 7.5, fmt::format("{}", p_.totals.DonationCount), "1", 0, Align::Right, true);
    if (p_.totals.ShowWeightColumn) {
      doc_.Cell(w[c++], 7.5, fmt::format("{:.2f}", p_.totals.TotalWeight), "1", 0, Align::Right, true);
    }
    if (p_.totals.ShowDollarColumn) {
      doc_.Cell(w[c++], 7.5, fmt::format("${:.2f}", p_.totals.TotalDollar), "1", 0, Align::Right, true);
    }
    doc_.Ln(7.5);
  }

  // ---- detail ----
  int detailNumeric() const { return (p_.totals.ShowWeightColumn ? 1 : 0) + (p_.totals.ShowDollarColumn ? 1 : 0); }

  void printDetailHeaderRow() {
    auto w = columnWidths(detailNumeric());
    doc_.SetFont(kFont, "B", 10);
    doc_.SetX(p_.left);
    size_t c = 0;
    doc_.Cell(w[c++], 6.5, "Date", "1", 0, Align::Left);
    if (p_.totals.ShowWeightColumn) doc_.Cell(w[c++], 6.5, donations::ColumnHeader(p_.WeightUnit), "1", 0, Align::Right);
    if (p_.totals.ShowDollarColumn) doc_.Cell(w[c++], 6.5, "Value", "1", 0, Align::Right);
    doc_.Ln(6.5);
  }

  // The name fills the first column, the count the second, and blank filled cells carry the
  // shading across the rest. The count is that of the whole group, also on a "continued" row.
  void printCategoryHeaderRow(const ReceiptCategoryGroup& g, bool continued) {
    auto w = columnWidths(detailNumeric());
    doc_.SetFillColor(236, 236, 236);
    doc_.SetFont(kFont, "B", 10);
    doc_.SetX(p_.left);
    doc_.Cell(w[0], 6.5, continued ? g.Name + " - continued" : g.Name, "1", 0, Align::Left, true);
    if (w.size() > 1) {
      doc_.SetFont(kFont, "", 10);
      doc_.Cell(w[1], 6.5, g.DonationCount == 1 ? "1 donation" : fmt::format("{} donations", g.DonationCount), "1", 0,
                Align::Right, true);
      for (size_t c = 2; c < w.size(); ++c) doc_.Cell(w[c], 6.5, "", "1", 0, Align::Left, true);
    }
    doc_.Ln(6.5);
  }

  // Leaves the category header's fonts and fill in force, so the callers set their font after this
  // call.
  void breakInsideGroup(const ReceiptCategoryGroup& g) {
    newPage();
    printDetailHeaderRow();
    printCategoryHeaderRow(g, true);
  }

  void printDetailSection() {
    if (!doc_.Fits(26)) newPage();
    line(5.5, "Detail", "B", 11, Align::Left);
    printDetailHeaderRow();
    auto w = columnWidths(detailNumeric());
    for (const auto& g : p_.groups) {
      // Three rows of 6.5: the category header, one line and the subtotal. A group with a single
      // donation therefore stays on one page.
      if (!doc_.Fits(19.5)) {
        newPage();
        printDetailHeaderRow();
      }
      printCategoryHeaderRow(g, false);
      for (const auto& l : g.Lines) {
        if (!doc_.Fits(6.5)) breakInsideGroup(g);
        doc_.SetFont(kFont, "", 10);
        doc_.SetX(p_.left);
        size_t c = 1;
        // The first column is drawn as two cells that look like one: an indent of 4 with only the
        // left border, then the date with the other three. That is why c starts at 1.
        doc_.Cell(kIndent, 6.5, "", "L", 0);
        doc_.Cell(w[0] - kIndent, 6.5, formatReceiptShortDate(l.UnixTime, p_.tz), "TBR", 0, Align::Left);
        if (p_.totals.ShowWeightColumn) doc_.Cell(w[c++], 6.5, formatLineWeight(l, p_.WeightUnit), "1", 0, Align::Right);
        if (p_.totals.ShowDollarColumn) doc_.Cell(w[c++], 6.5, formatLineMoney(l), "1", 0, Align::Right);
        doc_.Ln(6.5);
      }
      // The subtotal may move to the next page by itself; the repeated category header then shows
      // which group it belongs to.
      if (!doc_.Fits(6.5)) breakInsideGroup(g);
      auto [weight, money] = g.Totals(p_.WeightUnit);
      doc_.SetFont(kFont, "B", 10);
      doc_.SetX(p_.left);
      size_t c = 1;
      doc_.Cell(kIndent, 6.5, "", "L", 0);
      doc_.Cell(w[0] - kIndent, 6.5, "Subtotal", "TBR", 0, Align::Left);
      if (p_.totals.ShowWeightColumn) doc_.Cell(w[c++], 6.5, weightText(g.HasWeight, weight), "1", 0, Align::Right);
      if (p_.totals.ShowDollarColumn) doc_.Cell(w[c++], 6.5, moneyText(g.HasDollar, money), "1", 0, Align::Right);
      doc_.Ln(6.5);
    }
  }

  // ---- footer block, never split ----
  double footerBlockHeight() {
    // SplitText measures in the current font, so each text is measured in the font it is printed
    // in. The font set here stays in force after the call.
    doc_.SetFont(kFont, "I", 9);
    double h = 5 * static_cast<double>(std::max<size_t>(1, doc_.SplitText(kDisclaimer, kTableWidth).size())) + 3 + 5;
    if (!p_.FooterText.empty()) {
      doc_.SetFont(kFont, "", 9);
      h += 5 * static_cast<double>(std::max<size_t>(1, doc_.SplitText(p_.FooterText, kTableWidth).size())) + 4;
    }
    if (!p_.SignatoryName.empty()) {
      h += 9;
      if (!p_.SignatoryTitle.empty()) h += 5;
    }
    return h;
  }

  void printFooterBlock() {
    doc_.Ln(2);
    if (!doc_.Fits(footerBlockHeight())) newPage();
    doc_.SetFont(kFont, "I", 9);
    doc_.SetX(p_.left);
    doc_.MultiCell(0, 5, kDisclaimer);
    doc_.Ln(3);
    if (!p_.FooterText.empty()) {
      doc_.SetFont(kFont, "", 9);
      doc_.SetX(p_.left);
      doc_.MultiCell(0, 5, p_.FooterText);
      doc_.Ln(4);
    }
    if (!p_.SignatoryName.empty()) {
      line(6, p_.SignatoryName, "", 10, Align::Left);
      if (!p_.SignatoryTitle.empty()) line(5, p_.SignatoryTitle, "I", 9, Align::Left);
      doc_.Ln(3);
    }
    line(5, "Generated " + formatReceiptShortDate(p_.GeneratedOn, p_.tz), "I", 8, Align::Left);
  }

  const DonationReceiptPage& p_;
  Document& doc_;
};

// The callbacks hold a reference to st, so it must outlive the document; both callers declare it
// first.
std::unique_ptr<Document> newReceiptDocument(receiptRenderState& st) {
  auto doc = std::make_unique<Document>();
  doc->SetMargins(10, 10, 10);
  doc->SetAutoPageBreak(true, kBottomMargin);
  doc->SetHeaderFunc([&st](Document& d) {
    const int page = d.PageNo();
    // Makes room for this page's slot before the writes below index it.
    while (static_cast<int>(st.pageOwner.size()) <= page) {
      st.pageOwner.push_back(-1);
      st.pageStart.push_back(0);
    }
    st.pageOwner[static_cast<size_t>(page)] = st.index;
    st.pageStart[static_cast<size_t>(page)] = st.startPage;
    // The owner is recorded before this return because the footer needs it on first pages too.
    // Only later pages of a section get the running heading; the first one has the full title.
    if (st.index < 0 || page <= st.startPage) return;
    const auto& p = (*st.pages)[static_cast<size_t>(st.index)];
    d.SetXY(10, 10);
    d.SetFont(kFont, "B", 10);
    d.Cell(0, 6, p.Donor.Name, "", 1);
    d.SetX(10);
    d.SetFont(kFont, "I", 9);
    d.Cell(0, 5, "Donations received: " + p.PeriodLabel + " - continued", "", 1);
    d.Ln(2);
  });
  doc->SetFooterFunc([&st](Document& d) {
    const auto page = static_cast<size_t>(d.PageNo());
    if (page >= st.pageOwner.size() || st.pageOwner[page] < 0 || !st.pageCounts) return;
    // The owner comes from pageOwner and not from st.index: the last page of a section is finished
    // when the next section adds its page, and by then st.index has already moved on.
    const auto owner = static_cast<size_t>(st.pageOwner[page]);
    if (owner >= st.pageCounts->size()) return;
    const int total = (*st.pageCounts)[owner];
    if (total < 2) return;
    d.SetXY(d.LeftMargin(), d.PageHeight() - 9);
    d.SetFont(kFont, "I", 8);
    // A section that starts on page 3 and has 3 pages prints "Page 2 of 3" on page 4, since 4 - 3
    // + 1 = 2.
    d.Cell(0, 5, fmt::format("Page {} of {}", static_cast<int>(page) - st.pageStart[page] + 1, total), "", 0,
           Align::Center);
  });
  return doc;
}

std::vector<int> renderReceipts(Document& doc, receiptRenderState& st) {
  std::vector<int> counts;
  for (size_t i = 0; i < st.pages->size(); ++i) {
    // index and startPage must be set before print, because its AddPage runs the header callback
    // that reads them.
    st.index = static_cast<int>(i);
    st.startPage = doc.PageNo() + 1;
    sectionPrinter((*st.pages)[i], doc).print();
    // A section that starts on page 3 and ends on page 5 counts 5 - 3 + 1 = 3 pages.
    counts.push_back(doc.PageNo() - st.startPage + 1);
  }
  return counts;
}

}  // namespace

std::string formatReceiptShortDate(int64_t unix, const date::time_zone* zone) {
  const date::sys_seconds t{std::chrono::seconds(unix)};
  const auto local = zone != nullptr ? zone->to_local(t) : date::local_seconds{t.time_since_epoch()};
  // The day is taken after the shift to local time: 1709596800 is "Mar 5 2024" in UTC but "Mar 4
  // 2024" in a zone five hours behind. floor also puts times before 1970 on the right day, where
  // truncation would round towards 1970.
  const date::year_month_day ymd{std::chrono::floor<date::days>(local)};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {} {}", kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()),
                     static_cast<int>(ymd.year()));
}

// Must run before the page is drawn, and again after a change to Lines or WeightUnit, since groups
// and totals are derived from them. The unit is settled first because the totals are computed in
// it; an unknown one becomes kilograms.
void DonationReceiptPage::Prepare(const date::time_zone* zone) {
  tz = zone;
  left = 10;
  if (WeightUnit != donations::kWeightUnitKG && WeightUnit != donations::kWeightUnitLBS) {
    WeightUnit = std::string(donations::kWeightUnitKG);
  }
  groups = GroupReceiptLinesByCategory(Lines);
  totals = ComputeReceiptTotals(groups, WeightUnit);
}

// Draws into the caller's document without a render state, so running headings and page numbers
// appear only if that document's own callbacks draw them.
void DonationReceiptPage::GeneratePage(Document& doc) const { sectionPrinter(*this, doc).print(); }

base::Result<std::string> GenerateDonationReceiptPDF(const std::vector<DonationReceiptPage>& pages) {
  if (pages.empty()) return base::Fail(ErrReportInvalidTimeRange);
  std::vector<int> counts;
  {
    // Measuring pass: without page counts the footer prints nothing. Only the counts leave this
    // block; the document is dropped without being finished.
    receiptRenderState measure{.pages = &pages};
    auto doc = newReceiptDocument(measure);
    counts = renderReceipts(*doc, measure);
  }
  receiptRenderState st{.pages = &pages, .pageCounts = counts};
  auto doc = newReceiptDocument(st);
  renderReceipts(*doc, st);
  return outputPDF(*doc);
}

// Fills parts greedily in page order. With a budget of 100 and single sizes 40, 50, 30, 120, 20,
// the parts are 40 with 50, then 30, then 120 marked oversized, then 20, provided the joint PDFs
// fit as well. One failed render drops the whole result.
base::Result<std::vector<ReceiptPart>> PackReceiptPages(const std::vector<DonationReceiptPage>& pages, int64_t budget) {
  if (budget < 1) return base::Fail(ErrReceiptBudgetTooSmall);
  std::vector<ReceiptPart> parts;
  const size_t n = pages.size();
  std::vector<size_t> size(n);
  for (size_t i = 0; i < n; ++i) {
    auto pdf = GenerateDonationReceiptPDF({pages[i]});
    if (!pdf) return base::Fail(pdf.error().Wrap(fmt::format("measuring receipt for donor {}: ", pages[i].Donor.ID)));
    size[i] = pdf->size();
  }
  const auto cap = static_cast<size_t>(budget);
  for (size_t i = 0; i < n;) {
    if (size[i] > cap) {
      // Rendered again because the measuring loop kept only the sizes.
      auto pdf = GenerateDonationReceiptPDF({pages[i]});
      if (!pdf) {
        return base::Fail(pdf.error().Wrap(fmt::format("rendering oversized receipt for donor {}: ", pages[i].Donor.ID)));
      }
      parts.push_back(ReceiptPart{{pages[i]}, std::move(*pdf), true});
      ++i;
      continue;
    }
    // The run begins with page i, so it is never empty. The sum of single sizes is only an
    // estimate of the joint PDF, which the loop below checks against the real bytes.
    size_t j = i + 1, sum = size[i];
    while (j < n && sum + size[j] <= cap) sum += size[j++];
    for (;;) {
      std::vector<DonationReceiptPage> run(pages.begin() + static_cast<std::ptrdiff_t>(i),
                                           pages.begin() + static_cast<std::ptrdiff_t>(j));
      auto pdf = GenerateDonationReceiptPDF(run);
      if (!pdf) return base::Fail(pdf.error().Wrap("rendering receipt part: "));
      // Drops the last page and renders again until the run fits. A run of one page is accepted as
      // it is, which ends the loop at the latest when j is i + 1.
      if (pdf->size() > cap && j - i > 1) {
        --j;
        continue;
      }
      parts.push_back(ReceiptPart{std::move(run), std::move(*pdf), false});
      break;
    }
    // Pages dropped from the end of the run open the next part, so none is lost and the order
    // holds.
    i = j;
  }
  return parts;
}

}  // namespace reports
