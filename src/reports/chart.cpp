// Line charts on a cairo image surface, written out by cairo's PNG stream writer.
#include "reports/chart.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace reports {

namespace {

// Draws a line chart into an in-memory cairo image and returns it as PNG bytes. The points are
// scanned once for the axis ranges, tick steps are chosen from those, and two mappings then turn
// data values into pixels for everything that follows. Grid, axes, series and legend are painted
// in that order, later ones on top. A series takes its style by position, in the plot and the
// legend alike. Cairo keeps a drawing error in its context, so the status is checked once at the
// end.
struct SeriesStyle {
  double r, g, b;
  std::vector<double> dashes;  // points on, off; empty: solid
  enum Marker { Ring, Square, Triangle, Cross } marker;
};

// Colours are on a 0 to 255 scale and divided by 255 when used. The table's length is also the
// limit on the number of series.
const SeriesStyle kStyles[] = {
    {241, 90, 96, {}, SeriesStyle::Ring},
    {122, 195, 106, {6, 2}, SeriesStyle::Square},
    {90, 155, 212, {2, 2}, SeriesStyle::Triangle},
    {250, 167, 91, {1, 1}, SeriesStyle::Cross},
};

// Tick spacing of 1, 2 or 5 times a power of ten giving about `target` intervals.
double niceStep(double span, int target) {
  // Guards the logarithm below, which has no finite value for a zero span.
  if (span <= 0) return 1;
  const double raw = span / target;
  // For span 100 and target 8, raw is 12.5 and mag is 10. Since 12.5 exceeds 10 but not 20, the
  // step is 20, giving five intervals.
  const double mag = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= m * mag) return m * mag;
  }
  // Reached only if rounding leaves raw slightly above ten times mag.
  return 10 * mag;
}

std::string tickLabel(double v, double step) {
  // Stepping by addition can leave a tiny remainder at zero, and ceil of a small negative number
  // gives negative zero. Either could print with a minus sign.
  if (std::abs(v) < step * 1e-9) v = 0;
  if (step >= 1) return fmt::format("{:.0f}", v);
  // Just enough decimals to tell ticks apart: step 0.5 gives 1 and step 0.02 gives 2.
  const int decimals = static_cast<int>(std::ceil(-std::log10(step)));
  return fmt::format("{:.{}f}", v, decimals);
}

// Cairo delivers the PNG in several pieces, so each call appends to the string behind closure.
cairo_status_t appendPNG(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Only adds to the current path, and the caller strokes it. This lets all markers of a series be
// drawn with one stroke.
void drawMarker(cairo_t* cr, SeriesStyle::Marker m, double x, double y) {
  constexpr double s = 3.5;
  // Without a new sub-path, cairo_arc would draw a line from the previous point to the start of
  // the ring.
  cairo_new_sub_path(cr);
  switch (m) {
    case SeriesStyle::Ring:
      cairo_arc(cr, x, y, s, 0, 2 * M_PI);
      break;
    case SeriesStyle::Square:
      cairo_rectangle(cr, x - s, y - s, 2 * s, 2 * s);
      break;
    case SeriesStyle::Triangle:
      cairo_move_to(cr, x, y - s);
      cairo_line_to(cr, x + s, y + s);
      cairo_line_to(cr, x - s, y + s);
      cairo_close_path(cr);
      break;
    case SeriesStyle::Cross:
      cairo_move_to(cr, x - s, y - s);
      cairo_line_to(cr, x + s, y + s);
      cairo_move_to(cr, x + s, y - s);
      cairo_line_to(cr, x - s, y + s);
      break;
  }
}

// Measures with the font set at the time of the call, so the size must be chosen first. The y
// argument is the text baseline.
void showCentred(cairo_t* cr, const std::string& text, double cx, double y) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, text.c_str(), &e);
  cairo_move_to(cr, cx - e.x_advance / 2, y);
  cairo_show_text(cr, text.c_str());
}

}  // namespace

base::Result<std::string> renderLineChartPNG(const LineChart& chart, int width, int height) {
  // Checked before any cairo object exists, so there is nothing to release here, and the later
  // kStyles[i] lookups stay in range.
  if (chart.series.size() > std::size(kStyles)) return base::Fail("chart has more than four series", "reports.chart");
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  // The x axis starts at 0 unless a point lies left of it; the rest follows the data.
  double xMin = 0, xMax = -std::numeric_limits<double>::infinity();
  // Starting the minimum at 0 keeps the zero line in view for positive data. The maximum starts at
  // minus infinity so that the first point replaces it.
  double yMin = 0, yMax = -std::numeric_limits<double>::infinity();
  for (const auto& s : chart.series) {
    for (auto [x, y] : s.points) {
      xMin = std::min(xMin, x);
      xMax = std::max(xMax, x);
      yMin = std::min(yMin, y);
      yMax = std::max(yMax, y);
    }
  }
  // With no points, or all of them at one x of 0, the range would be empty and px would divide by
  // zero. A width of 1 is used instead.
  if (!(xMax > xMin)) xMax = xMin + 1;
  if (!(yMax > yMin)) yMax = yMin + 1;
  const double xStep = niceStep(xMax - xMin, 8), yStep = niceStep(yMax - yMin, 6);
  // The top is raised to a whole tick: a maximum of 37 with step 10 becomes 40. The minimum is not
  // rounded, so the first grid line may lie above the bottom edge.
  yMax = std::ceil(yMax / yStep) * yStep;

  const double left = 64, right = width - 16.0, top = 40, bottom = height - 70.0;
  auto px = [&](double x) { return left + (x - xMin) / (xMax - xMin) * (right - left); };
  // Image rows grow downwards, so the value is subtracted from the bottom edge.
  auto py = [&](double y) { return bottom - (y - yMin) / (yMax - yMin) * (bottom - top); };

  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_size(cr, 16);
  showCentred(cr, chart.title, width / 2.0, 24);

  // Grid, ticks and axes.
  cairo_set_font_size(cr, 11);
  cairo_set_line_width(cr, 1);
  // The small tolerance keeps the last grid line when repeated addition lands just past yMax.
  for (double y = std::ceil(yMin / yStep) * yStep; y <= yMax + yStep * 1e-9; y += yStep) {
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    // The half-pixel offset centres a one-pixel line on a pixel row, so it is not smeared over
    // two.
    cairo_move_to(cr, left, std::round(py(y)) + 0.5);
    cairo_line_to(cr, right, std::round(py(y)) + 0.5);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    const std::string label = tickLabel(y, yStep);
    cairo_text_extents_t e;
    cairo_text_extents(cr, label.c_str(), &e);
    cairo_move_to(cr, left - 6 - e.x_advance, py(y) + 4);
    cairo_show_text(cr, label.c_str());
  }
  for (double x = std::ceil(xMin / xStep) * xStep; x <= xMax + xStep * 1e-9; x += xStep) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, std::round(px(x)) + 0.5, bottom);
    cairo_line_to(cr, std::round(px(x)) + 0.5, bottom + 4);
    cairo_stroke(cr);
    showCentred(cr, tickLabel(x, xStep), px(x), bottom + 16);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, left + 0.5, top);
  cairo_line_to(cr, left + 0.5, bottom + 0.5);
  cairo_line_to(cr, right, bottom + 0.5);
  cairo_stroke(cr);
  cairo_set_font_size(cr, 12);
  showCentred(cr, chart.xLabel, (left + right) / 2, bottom + 32);
  // The origin moves to the label's centre before the turn, so the text can be centred at 0, 0 and
  // reads upwards. Restoring undoes both for the later drawing.
  cairo_save(cr);
  cairo_translate(cr, 16, (top + bottom) / 2);
  cairo_rotate(cr, -M_PI / 2);
  showCentred(cr, chart.yLabel, 0, 0);
  cairo_restore(cr);

  // Series, clipped to the plot area.
  cairo_save(cr);
  // The clip reaches 6 pixels past the top, right and bottom, which leaves room for markers of
  // half-size 3.5 on those edges.
  cairo_rectangle(cr, left, top - 6, right - left + 6, bottom - top + 12);
  cairo_clip(cr);
  for (size_t i = 0; i < chart.series.size(); ++i) {
    const auto& st = kStyles[i];
    const auto& pts = chart.series[i].points;
    cairo_set_source_rgb(cr, st.r / 255, st.g / 255, st.b / 255);
    cairo_set_line_width(cr, 1.5);
    cairo_set_dash(cr, st.dashes.data(), static_cast<int>(st.dashes.size()), 0);
    for (size_t k = 0; k < pts.size(); ++k) {
      if (k == 0) {
        cairo_move_to(cr, px(pts[k].first), py(pts[k].second));
      } else {
        cairo_line_to(cr, px(pts[k].first), py(pts[k].second));
      }
    }
    cairo_stroke(cr);
    // The line was stroked with its dashes and its path is now empty. Clearing the pattern makes
    // the markers solid.
    cairo_set_dash(cr, nullptr, 0, 0);
    for (auto [x, y] : pts) drawMarker(cr, st.marker, px(x), py(y));
    cairo_stroke(cr);
  }
  cairo_restore(cr);

  // Legend: one entry per series along the bottom.
  cairo_set_font_size(cr, 11);
  double lx = left;
  const double ly = height - 14.0;
  for (size_t i = 0; i < chart.series.size(); ++i) {
    const auto& st = kStyles[i];
    cairo_set_source_rgb(cr, st.r / 255, st.g / 255, st.b / 255);
    cairo_set_line_width(cr, 1.5);
    cairo_set_dash(cr, st.dashes.data(), static_cast<int>(st.dashes.size()), 0);
    cairo_move_to(cr, lx, ly - 4);
    cairo_line_to(cr, lx + 24, ly - 4);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    drawMarker(cr, st.marker, lx + 12, ly - 4);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, lx + 30, ly);
    cairo_show_text(cr, chart.series[i].name.c_str());
    cairo_text_extents_t e;
    cairo_text_extents(cr, chart.series[i].name.c_str(), &e);
    // Entries have no fixed width: a name 50 pixels wide moves the next entry by 98.
    lx += 30 + e.x_advance + 18;
  }

  std::string png;
  // Read before the context is destroyed, because the drawing status goes with it. The surface is
  // then released whether or not the encoding succeeds.
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_write_to_png_stream(surface, appendPNG, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return base::Fail(cairo_status_to_string(status), "reports.chart");
  return png;
}

}  // namespace reports
