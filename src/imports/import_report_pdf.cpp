// The import report: a summary of a completed job and its skipped and error rows, as a US Letter
// PDF in points. Cairo stays inside this file.
#include <cairo-pdf.h>
#include <cairo.h>

#include <chrono>

#include <date/date.h>
#include <fmt/format.h>

#include "imports/imports.h"

namespace imports {

namespace {

// At 72 points to the inch this is 8.5 by 11 inches with half-inch margins. That leaves 612 - 2 *
// 36 = 540 points of width, which the columns of each table below add up to (5 * 108, and 54 + 186
// + 300). kTop also serves as the bottom margin in table().
constexpr double kPageW = 612, kPageH = 792, kLeft = 36, kTop = 36;

// Cairo calls this for each piece of output, in order; closure is the address of the writer's
// bytes_, so the pieces join up into the whole PDF.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

enum class cellAlign { left, center };

struct column {
  std::string header;
  double width;
  cellAlign align;
};

// Owns one PDF surface and its drawing context. Draw first, then call finish() once: it releases
// both, and no drawing call may follow because cr_ is null from then on.
class reportWriter {
 public:
  reportWriter() {
    // Cairo keeps the address of bytes_ until the surface is finished, so the object must stay
    // where it is. The deleted copy operations below also rule out moves.
    surface_ = cairo_pdf_surface_create_for_stream(appendBytes, &bytes_, kPageW, kPageH);
    cr_ = cairo_create(surface_);
  }
  // Does the release when an error return skips finish(). Destroying an unfinished surface may
  // still write to bytes_, which is alive here because members are destroyed after this body.
  ~reportWriter() {
    if (cr_ != nullptr) cairo_destroy(cr_);
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
  }
  reportWriter(const reportWriter&) = delete;
  reportWriter& operator=(const reportWriter&) = delete;

  // Cairo keeps an error in the context once it has occurred, so reading the status after the
  // calls is enough.
  base::Status fontCheck(bool bold) {
    font(bold, 10);
    if (auto st = cairo_status(cr_); st != CAIRO_STATUS_SUCCESS) return base::Fail(cairo_status_to_string(st));
    return {};
  }

  // "sans" and "sans-bold": Liberation Sans, regular and bold.
  void font(bool bold, double size) {
    cairo_select_font_face(cr_, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size);
  }

  // A line of text whose top stands at y.
  void text(double x, double y, bool bold, double size, const std::string& s) {
    font(bold, size);
    cairo_font_extents_t fe;
    cairo_font_extents(cr_, &fe);
    cairo_set_source_rgb(cr_, 0, 0, 0);
    // Cairo places text by its baseline, so the ascent is added to turn the top edge y into a
    // baseline.
    cairo_move_to(cr_, x, y + fe.ascent);
    cairo_show_text(cr_, s.c_str());
  }

  // A table from (x, y) downward; past the page's bottom it continues on a new page, its header
  // row repeated at the top.
  base::Status table(double x, double y, double rowH, const std::vector<column>& cols,
                     const std::vector<std::vector<std::string>>& rows) {
    // The header is drawn even when rows is empty; the empty cell list is never read because the
    // header flag selects the column titles.
    row(x, y, rowH, cols, {}, true);
    y += rowH;
    for (const auto& r : rows) {
      // The lowest usable point is 792 - 36 = 756. With 18-point rows, one starting at 738 ends
      // exactly there and stays, while one starting at 739 moves to the next page.
      if (y + rowH > kPageH - kTop) {
        cairo_show_page(cr_);
        y = kTop;
        row(x, y, rowH, cols, {}, true);
        y += rowH;
      }
      row(x, y, rowH, cols, r, false);
      y += rowH;
    }
    // This position belongs to the page the last row landed on, which is also the page any later
    // drawing goes to.
    lastTableEnd_ = y;
    if (auto st = cairo_status(cr_); st != CAIRO_STATUS_SUCCESS) return base::Fail(cairo_status_to_string(st));
    return {};
  }
  double lastTableEnd() const { return lastTableEnd_; }

  base::Result<std::string> finish() {
    // The order matters: the context goes first, then finishing the surface writes the last page
    // and the PDF trailer through appendBytes. The status is read after that, so that late errors
    // count, and before the surface is destroyed.
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_finish(surface_);
    auto st = cairo_surface_status(surface_);
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
    if (st != CAIRO_STATUS_SUCCESS) return base::Fail(cairo_status_to_string(st));
    return std::move(bytes_);
  }

 private:
  void row(double x, double y, double h, const std::vector<column>& cols, const std::vector<std::string>& cells,
           bool header) {
    for (size_t i = 0; i < cols.size(); ++i) {
      const auto& c = cols[i];
      cairo_rectangle(cr_, x, y, c.width, h);
      if (header) {
        cairo_set_source_rgb(cr_, 230 / 255.0, 230 / 255.0, 230 / 255.0);
      } else {
        cairo_set_source_rgb(cr_, 1, 1, 1);
      }
      // Filling with preserve keeps the rectangle as the current path, so the stroke below can
      // outline it without building it again.
      cairo_fill_preserve(cr_);
      cairo_set_source_rgb(cr_, 0, 0, 0);
      cairo_set_line_width(cr_, header ? 1 : 0.5);
      cairo_stroke(cr_);
      // A row with fewer cells than columns gets blank cells, and surplus cells are ignored.
      // empty_ gives the reference something lasting to bind to.
      const std::string& s = header ? c.header : (i < cells.size() ? cells[i] : empty_);
      font(header, 10);
      cairo_text_extents_t te;
      cairo_text_extents(cr_, s.c_str(), &te);
      cairo_font_extents_t fe;
      cairo_font_extents(cr_, &fe);
      const double pad = 2;
      // In a 108-point column, text 20 points wide starts 44 points in. Centred text wider than
      // its cell gets a start left of x and loses both ends to the clip.
      const double tx = c.align == cellAlign::center ? x + (c.width - te.x_advance) / 2 : x + pad;
      // Centres the line's full height, then goes down to the baseline: with h 18, ascent 9 and
      // descent 2 it lies 3.5 + 9 = 12.5 below the cell's top.
      const double ty = y + (h - (fe.ascent + fe.descent)) / 2 + fe.ascent;
      // Text longer than its cell is clipped at the cell's edge.
      cairo_save(cr_);
      // A clip can only shrink the current one, so without the save and restore around it the next
      // cell would be clipped to nothing.
      cairo_rectangle(cr_, x, y, c.width, h);
      cairo_clip(cr_);
      cairo_move_to(cr_, tx, ty);
      cairo_show_text(cr_, s.c_str());
      cairo_restore(cr_);
      x += c.width;
    }
  }

  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::string bytes_;
  std::string empty_;
  double lastTableEnd_ = 0;
};

// Formats in UTC, so 0 gives "Jan 1, 1970 12:00 AM". Flooring to the day keeps the time of day
// non-negative before 1970 too: -1 gives "Dec 31, 1969 11:59 PM".
std::string reportDate(int64_t unix) {
  const auto tp = std::chrono::sys_seconds{std::chrono::seconds{unix}};
  const auto day = date::floor<date::days>(tp);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss hms{tp - day};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int hour = static_cast<int>(hms.hours().count());
  // Hours 0 and 12 both show as 12, and hour 13 shows as 1; AM or PM tells them apart.
  const int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{} {}, {} {}:{:02} {}", kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()), h12, hms.minutes().count(),
                     hour < 12 ? "AM" : "PM");
}

std::string orZero(const std::optional<int64_t>& v) { return std::to_string(v.value_or(0)); }

}  // namespace

base::Result<std::string> generateImportReportPDF(const ImportJob& job, const std::vector<ImportJobRow>& rows,
                                                  const std::string& foodbankName, const std::string& creatorName) {
  reportWriter w;
  if (auto st = w.fontCheck(false); !st) return base::Fail(st.error().Wrap("adding regular font: "));
  if (auto st = w.fontCheck(true); !st) return base::Fail(st.error().Wrap("adding bold font: "));
  w.text(kLeft, 36, true, 18, "Import Report");
  w.text(kLeft, 62, false, 14, foodbankName);
  w.text(kLeft, 84, false, 10, "Date: " + reportDate(job.CreatedAt));
  w.text(kLeft, 98, false, 10, "Imported by: " + creatorName);
  w.text(kLeft, 112, false, 10, fmt::format("Type: {}   |   Mode: {}", job.Type, job.Mode));
  w.text(kLeft, 136, true, 12, "Summary");
  const std::vector<column> summaryCols = {{"Total", 108, cellAlign::center},
                                           {"Processed", 108, cellAlign::center},
                                           {"Skipped", 108, cellAlign::center},
                                           {"Errors", 108, cellAlign::center},
                                           {"Exec Time", 108, cellAlign::center}};
  // A stored time of 0 still prints as "0ms"; the literal is used only when no time is stored.
  const std::string exec = job.ExecutionTimeMs ? fmt::format("{}ms", *job.ExecutionTimeMs) : "\xe2\x80\x94";
  if (auto st = w.table(kLeft, 152, 22, summaryCols,
                        {{orZero(job.TotalRows), orZero(job.ProcessedRows), orZero(job.SkippedRows),
                          orZero(job.ErrorRows), exec}});
      !st) {
    return base::Fail(st.error().Wrap("drawing summary table: "));
  }
  // The summary table ends at 152 + 2 * 22 = 196, so the first section starts 24 points below it.
  double y = 220;
  std::vector<std::vector<std::string>> skipped, failed;
  // Whatever is not "skipped" goes to the error table, so the caller should pass only skipped and
  // error rows.
  for (const auto& r : rows) {
    std::vector<std::string> cells{std::to_string(r.RNumber), r.Reason.value_or(""),
                                   cutAtCharBoundary(r.RawData.value_or(""), 100)};
    (r.Status == "skipped" ? skipped : failed).push_back(std::move(cells));
  }
  // Captures w and y by reference: each section drawn moves y on for the next, while an empty
  // group draws no title and leaves y alone.
  auto section = [&](const char* title, const char* reasonHeader, const std::vector<std::vector<std::string>>& group,
                     std::string_view wrap) -> base::Status {
    if (group.empty()) return {};
    w.text(kLeft, y, true, 12, fmt::format("{} ({})", title, group.size()));
    y += 16;
    const std::vector<column> cols = {{"Row #", 54, cellAlign::center},
                                      {reasonHeader, 186, cellAlign::left},
                                      {"Data Preview", 300, cellAlign::left}};
    // Where the table would end on an endless page. Forty rows from y 236 give 236 + 18 * 41 =
    // 974, but 27 fit on the first page and 13 follow a repeated header on the next, ending at
    // 288; the smaller value wins and y becomes 308.
    const double planned = y + 18 * static_cast<double>(group.size() + 1);
    if (auto st = w.table(kLeft, y, 18, cols, group); !st) return base::Fail(st.error().Wrap(wrap));
    // A table that went on to later pages leaves what follows below its last row there.
    y = (w.lastTableEnd() < planned ? w.lastTableEnd() : planned) + 20;
    return {};
  };
  if (auto st = section("Skipped Rows", "Reason", skipped, "drawing skipped rows table: "); !st) return base::Fail(st.error());
  if (auto st = section("Error Rows", "Error Message", failed, "drawing error rows table: "); !st) return base::Fail(st.error());
  return w.finish();
}

}  // namespace imports
