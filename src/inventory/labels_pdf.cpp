// Barcode label sheets: the grid arithmetic, the Code 128 module row (zint encodes; widening and
// centring are ours) and the PDF drawing (cairo's PDF surface, in millimetres, written to memory).
#include <cairo-pdf.h>
#include <cairo.h>
#include <zint.h>

#include <charconv>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "http/bind.h"
#include "base/fiber.h"
#include "inventory/labels.h"
#include "observability/logging/logging.h"

namespace inventory {

// Turns items and bundles into printable Code 128 labels and returns the PDF as a string of bytes.
// The collect functions flatten records into BarcodeToDraw values; the render functions lay these
// out by a layout's millimetre sizes and draw through Document, which streams cairo's output into
// a string. Sheets hold a grid of labels per page, while 4x3 paper takes one centred label per
// page. Bars are drawn as filled rectangles from the module row GenerateBarcode returns. A
// Document is used in a fixed order: addPage, then the font size, then drawing, and finish once at
// the end.
const std::map<std::string, barcodeLayoutConfig, std::less<>>& barcodeSizePresets() {
  // Values follow the field order of barcodeLayoutConfig: bar width and height, the two margins,
  // text line height, number of text lines, font size. "standard" is thus 33 x 13 mm of bars with
  // three 4.5 mm text lines in 9 point.
  static const std::map<std::string, barcodeLayoutConfig, std::less<>> presets = {
      {"compact", {20, 8, 7, 4, 3, 3, 4.5}},
      {"standard", {33, 13, 13, 7, 4.5, 3, 9}},
      {"large", {66, 26, 18, 12, 5, 3, 13}},
  };
  return presets;
}

const std::map<std::string, paperConfig, std::less<>>& paperSizes() {
  static const std::map<std::string, paperConfig, std::less<>> papers = {
      {"A4", {"A4", 210, 297}},
      {"Letter", {"Letter", 215.9, 279.4}},
      {"A5", {"A5", 148, 210}},
      {"4x3", {"4x3", 101.6, 76.2}},
  };
  return papers;
}

// Bars plus a MarginX on both sides fill the label's width exactly: 85 + 2 * 8.3 = 101.6.
const barcodeLayoutConfig labelLayout4x3{85, 30, 8.3, 5, 4.5, 3, 11};
// These two sets repeat the keys of the preset and paper maps, so an entry added to or removed
// from a map must be changed here too.
const std::set<std::string, std::less<>> validBarcodeSizes{"compact", "standard", "large"};
const std::set<std::string, std::less<>> validBarcodePapers{"A4", "Letter", "A5", "4x3"};

// One leading margin is taken off, then each cell costs its size plus one margin, and the fraction
// is dropped. Standard on A4: (210 - 13) / 46 gives 4 columns, (297 - 7) / 33.5 gives 8 rows. A
// layout wider than the paper gives 0, which PerPage and drawRuns raise to 1.
labelGrid gridFor(const barcodeLayoutConfig& l, const paperConfig& p) {
  return labelGrid{
      .Columns = static_cast<int>((p.Width - l.MarginX) / (l.MarginX + l.BarcodeW)),
      .Rows = static_cast<int>((p.Height - l.MarginY) / (l.TextLines * l.TextLineH + l.BarcodeH + l.MarginY)),
  };
}

base::Result<std::vector<bool>> GenerateBarcode(std::string_view text, int minWidth, int height, int margin) {
  (void)height;
  // The length is handed to zint explicitly below, and zint takes a length of 0 as "measure the
  // string yourself", so an empty text must not get that far.
  if (text.empty()) return base::Fail("barcode text is empty", "inventory.barcode");
  if (http::utf8Length(text) > 80) return base::Fail("barcode text is longer than 80 characters", "inventory.barcode");
  std::unique_ptr<zint_symbol, void (*)(zint_symbol*)> sym(ZBarcode_Create(), ZBarcode_Delete);
  if (!sym) return base::Fail("barcode encoder unavailable", "inventory.barcode");
  sym->symbology = BARCODE_CODE128;
  sym->input_mode = UNICODE_MODE;
  sym->show_hrt = 0;
  const int rc = ZBarcode_Encode(sym.get(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Codes below ZINT_ERROR are warnings: the symbol was still encoded and is used.
  if (rc >= ZINT_ERROR || sym->rows < 1 || sym->width < 1) {
    return base::Fail(fmt::format("cannot encode barcode: {}", sym->errtxt), "inventory.barcode");
  }
  const int modules = sym->width;
  std::vector<bool> row;
  // zint packs the modules eight to a byte, lowest bit first.
  auto dark = [&](int col) { return ((sym->encoded_data[0][col >> 3] >> (col & 7)) & 1) != 0; };
  const int width = std::max(minWidth, modules) + 2 * margin;
  if (modules >= minWidth) {
    row.assign(static_cast<size_t>(width), false);
    for (int c = 0; c < modules; ++c) row[static_cast<size_t>(margin + c)] = dark(c);
    return row;
  }
  // Each module is repeated a whole number of times, so the bar and space widths keep their
  // ratios; what is left over becomes light columns at the sides. 101 modules in 300 columns: k is
  // 2, 202 columns are used and the offset is 49.
  const int k = minWidth / modules;
  const int offset = (minWidth - modules * k) / 2;
  row.assign(static_cast<size_t>(width), false);
  for (int c = 0; c < modules; ++c) {
    for (int r = 0; r < k; ++r) row[static_cast<size_t>(margin + offset + c * k + r)] = dark(c);
  }
  return row;
}

std::string formatPoints(double v) {
  // Fixed notation needs up to 309 digits for the largest doubles and somewhat over 320 characters
  // for the tiniest, so 400 fits them and the result's error code needs no check. 2.5 gives "2.5",
  // 3 gives "3".
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

double bundlePointValue(const std::map<int64_t, Item>& items, const Bundle& b) {
  double total = 0;
  for (const auto& line : b.Items) {
    auto it = items.find(line.ItemID);
    // An item not in the map adds nothing to the total and is logged; the bundle still gets a
    // value.
    if (it == items.end()) {
      FB_PLAIN("bundlePointValue: item {} not found in map for bundle {}", line.ItemID, b.ID);
      continue;
    }
    total += static_cast<double>(line.Quantity) * it->second.PointValue;
  }
  return total;
}

// Takes the items by non-const reference because codes not yet present are loaded on the caller's
// own items. One failed load fails the whole call; an item that has no codes even after loading
// gets no label.
base::Result<std::vector<BarcodeToDraw>> collectItemBarcodes(std::vector<Item>& items, bool oneBarcodePerItem,
                                                             bool showPoints) {
  std::vector<BarcodeToDraw> out;
  for (auto& item : items) {
    if (!item.Barcodes || item.Barcodes->empty()) {
      if (auto st = item.loadBarcodes(); !st) return base::Fail(st.error());
    }
    const std::vector<std::string> codes = item.Barcodes.value_or(std::vector<std::string>{});
    BarcodeToDraw base{.Name = item.Name};
    if (showPoints) {
      base.Points = item.PointValue;
      // The limit travels only together with the points, and drawBarcodeLabelVector relies on
      // that: it prints a limit only below a points line.
      if (item.HasLimit) base.Limit = item.Limit;
    }
    for (const auto& code : codes) {
      BarcodeToDraw l = base;
      l.Barcode = code;
      out.push_back(std::move(l));
      if (oneBarcodePerItem) break;
    }
  }
  return out;
}

// A bundle without a barcode is skipped. Points are set only when they are asked for and the item
// map is given; a Limit is never set.
std::vector<BarcodeToDraw> collectBundleBarcodes(const std::vector<Bundle>& bundles, bool showPoints,
                                                 const std::map<int64_t, Item>* items) {
  std::vector<BarcodeToDraw> out;
  for (const auto& b : bundles) {
    if (b.BundleBarcode.empty()) continue;
    BarcodeToDraw l{.Barcode = b.BundleBarcode, .Name = b.Name};
    if (showPoints && items != nullptr) l.Points = bundlePointValue(*items, b);
    out.push_back(std::move(l));
  }
  return out;
}

namespace {

// PDF surfaces are sized in points, 72 to the inch: 210 mm becomes about 595.3.
constexpr double kPointsPerMM = 72.0 / 25.4;

cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// One PDF document in millimetres on a memory stream.
class Document {
 public:
  // The surface keeps the address of bytes_ as its write target. After the scale, every
  // coordinate, text width and line width on cr_ is in millimetres, so the line width is 0.2 mm.
  Document(double defaultW, double defaultH) : defaultW_(defaultW), defaultH_(defaultH) {
    surface_ = cairo_pdf_surface_create_for_stream(appendToString, &bytes_, defaultW * kPointsPerMM, defaultH * kPointsPerMM);
    cr_ = cairo_create(surface_);
    cairo_scale(cr_, kPointsPerMM, kPointsPerMM);
    cairo_set_source_rgb(cr_, 0, 0, 0);
    cairo_set_line_width(cr_, 0.2);
    cairo_select_font_face(cr_, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  }
  ~Document() {
    if (cr_ != nullptr) cairo_destroy(cr_);
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
  }
  // A copy would release the same cairo handles twice and leave the surface writing into the first
  // object's bytes_.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The previous page must be emitted before the size is changed, as the size applies to the page
  // being started and has to be set before anything is drawn on it. 0 means the default size.
  void addPage(double w = 0, double h = 0) {
    if (pageOpen_) cairo_show_page(cr_);
    cairo_pdf_surface_set_size(surface_, (w > 0 ? w : defaultW_) * kPointsPerMM, (h > 0 ? h : defaultH_) * kPointsPerMM);
    pageOpen_ = true;
  }
  // The context is scaled to millimetres, so points are converted back: 9 points are 3.175 mm.
  void setFontSize(double points) { cairo_set_font_size(cr_, points / kPointsPerMM); }
  double width(std::string_view text) {
    const std::string s(text);
    cairo_text_extents_t ext;
    cairo_text_extents(cr_, s.c_str(), &ext);
    // The advance, not the inked width, so that spaces count too. It depends on the font size set
    // at the time.
    return ext.x_advance;
  }
  void text(double x, double baseline, std::string_view t) {
    const std::string s(t);
    cairo_move_to(cr_, x, baseline);
    cairo_show_text(cr_, s.c_str());
  }
  void rect(double x, double y, double w, double h) {
    cairo_rectangle(cr_, x, y, w, h);
    cairo_fill(cr_);
  }
  void line(double x1, double y1, double x2, double y2) {
    cairo_move_to(cr_, x1, y1);
    cairo_line_to(cr_, x2, y2);
    cairo_stroke(cr_);
  }
  base::Result<std::string> finish() {
    // A document to which no page was added is finished with one blank page of its default size.
    if (pageOpen_) cairo_show_page(cr_);
    // Finishing writes the remainder of the PDF through appendToString, so bytes_ is complete only
    // after this call. cairo's drawing calls return no status but keep the first error, which is
    // why checking surface and context once here covers all the drawing. The bytes are moved out,
    // so this can be called only once.
    cairo_surface_finish(surface_);
    if (auto st = cairo_surface_status(surface_); st != CAIRO_STATUS_SUCCESS) {
      return base::Fail(cairo_status_to_string(st), "inventory.pdf");
    }
    if (auto st = cairo_status(cr_); st != CAIRO_STATUS_SUCCESS) return base::Fail(cairo_status_to_string(st), "inventory.pdf");
    return std::move(bytes_);
  }

 private:
  double defaultW_, defaultH_;
  std::string bytes_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  bool pageOpen_ = false;
};

std::string_view trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Backs a byte count up to the start of the UTF-8 sequence it falls in.
size_t charBoundary(std::string_view s, size_t n) {
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The longest leading piece of t that fits in w, and the rest.
std::pair<std::string, std::string> fitLabelLine(Document& doc, std::string_view t, double w) {
  if (doc.width(t) <= w) return {std::string(t), std::string()};
  size_t low = 0, high = t.size();
  // Binary search over byte lengths: low is always a character boundary whose prefix fits, or 0.
  // When the cut falls back to low there is no progress, so high comes down and the loop still
  // ends. Lines break between any two characters, not only at spaces.
  while (low < high - 1) {
    const size_t mid = (low + high) / 2;
    const size_t cut = charBoundary(t, mid);
    if (cut > low && doc.width(t.substr(0, cut)) <= w) {
      low = cut;
    } else {
      high = mid;
    }
  }
  // Trimming keeps a space at the break from shifting the centred line or starting the next one.
  // If not even one character was found to fit, the line is empty and the text stays in the rest.
  return {std::string(trimmed(t.substr(0, low))), std::string(trimmed(t.substr(low)))};
}

void drawBarcodeVector(Document& doc, std::string_view code, double x, double y, double w, double h) {
  // At least 300 columns are spread over w whatever the code's length, so shorter codes gain light
  // space at the sides. On 33 mm a column is 0.11 mm; a row of more than 300 modules gets narrower
  // columns instead.
  auto modules = GenerateBarcode(code, 300, 1, 0);
  if (!modules) return;  // the name is still printed
  const double col = w / static_cast<double>(modules->size());
  for (size_t n = 0; n < modules->size(); ++n) {
    if ((*modules)[n]) doc.rect(x + static_cast<double>(n) * col, y, col, h);
  }
}

void drawBarcodeLabelVector(Document& doc, const BarcodeToDraw& l, int lines, double x, double b, double w, double h,
                            double fontSize) {
  // Points and limit take their lines from the name's share: of 3 lines, a label with both leaves
  // 1 for the name, one with points alone leaves 2. Name text beyond that is dropped.
  int available = lines;
  if (l.Points && l.Limit) {
    available = lines - 2;
  } else if (l.Points) {
    available = lines - 1;
  }
  std::string rest = l.Name;
  for (int k = 1; k <= available && !rest.empty(); ++k) {
    auto [line, remainder] = fitLabelLine(doc, rest, w);
    // b is the lower edge of the bars and text is placed by its baseline, so line k sits k line
    // heights below them.
    doc.text(x + (w - doc.width(line)) / 2, b + k * h, line);
    rest = std::move(remainder);
  }
  if (l.Points) {
    doc.setFontSize(fontSize - 1);
    const std::string points = "Points " + formatPoints(*l.Points);
    // Placed by the reserved lines rather than those the name used, so points and limit stay at
    // the bottom of the label even under a short name.
    doc.text(x + (w - doc.width(points)) / 2, b + (available + 1) * h, points);
    if (l.Limit) {
      const std::string limit = fmt::format("Limit: {}", *l.Limit);
      doc.text(x + (w - doc.width(limit)) / 2, b + (available + 2) * h, limit);
    }
    // Widths are measured at the current size, so the next caller must find the label's own size
    // again.
    doc.setFontSize(fontSize);
  }
}

// Expects no more labels than fit on one page, since rows are not wrapped here; drawRuns cuts the
// list accordingly.
void addBarcodePageVector(Document& doc, const std::vector<BarcodeToDraw>& labels, const barcodeLayoutConfig& L,
                          int columns, double pageW, double pageH) {
  doc.addPage();
  doc.setFontSize(L.FontSize);
  const double rowH = L.TextLines * L.TextLineH + L.BarcodeH + L.MarginY;
  for (size_t i = 0; i < labels.size(); ++i) {
    // Fills row by row. In the standard layout with 4 columns, label 5 is in row 1, column 1, at x
    // = 46 + 13 = 59 and y = 33.5 + 7 = 40.5.
    const int row = static_cast<int>(i) / columns, column = static_cast<int>(i) % columns;
    const double x = column * (L.BarcodeW + L.MarginX) + L.MarginX;
    const double y = row * rowH + L.MarginY;
    drawBarcodeVector(doc, labels[i].Barcode, x, y, L.BarcodeW, L.BarcodeH);
    drawBarcodeLabelVector(doc, labels[i], L.TextLines, x, y + L.BarcodeH, L.BarcodeW, L.TextLineH, L.FontSize);
    // Separating lines run across the whole page in the middle of the margin, here at y = 37 and x
    // = 52.5 for label 5's cell. Only the first label of a row or column draws its line, so none
    // is drawn twice.
    if (column == 0 && row > 0) doc.line(0, y - L.MarginY / 2, pageW, y - L.MarginY / 2);
    if (row == 0 && column > 0) doc.line(x - L.MarginX / 2, 0, x - L.MarginX / 2, pageH);
  }
}

// Starts a fresh page for each run and adds none for an empty list. 33 standard labels on A4 give
// pages of 32 and 1.
void drawRuns(Document& doc, const std::vector<BarcodeToDraw>& labels, const barcodeLayoutConfig& L, const paperConfig& P) {
  const labelGrid g = gridFor(L, P);
  const size_t per = static_cast<size_t>(g.PerPage());
  // Guards the division by columns when the layout is wider than the paper.
  const int columns = std::max(1, g.Columns);
  for (size_t at = 0; at < labels.size(); at += per) {
    std::vector<BarcodeToDraw> page(labels.begin() + static_cast<std::ptrdiff_t>(at),
                                    labels.begin() + static_cast<std::ptrdiff_t>(std::min(labels.size(), at + per)));
    addBarcodePageVector(doc, page, L, columns, P.Width, P.Height);
  }
}

}  // namespace

base::Result<std::string> renderLabelPDF(const std::vector<BarcodeToDraw>& labels, const barcodeLayoutConfig& L) {
  // Rendering takes a while: a coroutine has it done on the pool for blocking work.
  if (base::fiber::OnFiber()) return base::fiber::Blocking([&] { return renderLabelPDF(labels, L); });
  const paperConfig& a4 = paperSizes().at("A4");
  // The A4 default shows only when there are no labels, as the blank page finish leaves; each
  // label's page sets its own size.
  Document doc(a4.Width, a4.Height);
  constexpr double w = 101.6, h = 76.2;
  for (const auto& l : labels) {
    doc.addPage(w, h);
    doc.setFontSize(L.FontSize);
    const double x = (w - L.BarcodeW) / 2;
    // Bars and the full text block are centred together, whether or not all text lines are used:
    // with labelLayout4x3, (76.2 - 43.5) / 2 = 16.35.
    const double y = (h - (L.TextLines * L.TextLineH + L.BarcodeH)) / 2;
    drawBarcodeVector(doc, l.Barcode, x, y, L.BarcodeW, L.BarcodeH);
    drawBarcodeLabelVector(doc, l, L.TextLines, x, y + L.BarcodeH, L.BarcodeW, L.TextLineH, L.FontSize);
  }
  auto bytes = doc.finish();
  if (!bytes) return base::Fail(bytes.error().Wrap("error generating label PDF: "));
  return bytes;
}

base::Result<std::string> renderBarcodePDF(const std::vector<BarcodeToDraw>& items,
                                           const std::vector<BarcodeToDraw>& bundles, const barcodeLayoutConfig& layout,
                                           const paperConfig& paper) {
  if (base::fiber::OnFiber()) {
    return base::fiber::Blocking([&] { return renderBarcodePDF(items, bundles, layout, paper); });
  }
  // Label paper ignores the layout passed in and puts the bundles after the items, one label to a
  // page.
  if (paper.Name == "4x3") {
    std::vector<BarcodeToDraw> all = items;
    all.insert(all.end(), bundles.begin(), bundles.end());
    return renderLabelPDF(all, labelLayout4x3);
  }
  Document doc(paper.Width, paper.Height);
  drawRuns(doc, items, layout, paper);
  // Bundle labels always come large, on pages of their own.
  drawRuns(doc, bundles, barcodeSizePresets().at("large"), paper);
  auto bytes = doc.finish();
  if (!bytes) return base::Fail(bytes.error().Wrap("error generating barcode PDF: "));
  return bytes;
}

base::Result<std::string> GenerateCombinedBarcodePDF(std::vector<Item>& items, const std::vector<Bundle>& bundles,
                                                     bool oneBarcodePerItem, bool showPoints) {
  // Barcodes are loaded here, before rendering, so only the drawing is moved to the blocking pool.
  auto itemLabels = collectItemBarcodes(items, oneBarcodePerItem, showPoints);
  if (!itemLabels) return base::Fail(itemLabels.error().Wrap("error collecting item barcodes: "));
  // showPoints reaches the item labels only; bundle labels here carry just their name. Items print
  // 4 x 8 to a page, bundles in the large layout 2 x 5.
  return renderBarcodePDF(*itemLabels, collectBundleBarcodes(bundles, false, nullptr), barcodeSizePresets().at("standard"),
                          paperSizes().at("A4"));
}

}  // namespace inventory
