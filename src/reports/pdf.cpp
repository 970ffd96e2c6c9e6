// The report documents' PDF writer on cairo's PDF surface. The core font "Arial" is drawn and
// measured with Liberation Sans, its metric twin.
#include "reports/pdf.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <cstring>
#include <map>

#include "http/bind.h"

namespace reports {

namespace {

// Writes letter-size PDF pages through a cairo surface that streams into the document's own byte
// string. The context is scaled once, so positions and sizes are in millimetres from the top left,
// and a cursor in x_ and y_ is advanced by the cell, image and line calls. AddPage finishes the
// current page with the footer callback and opens the next with the header callback; cells and
// images may trigger it themselves. Drawing cells or images before the first page or after Close
// does nothing. The bytes are complete only after Close, which outputPDF calls before returning
// them.
constexpr double kPointsPerMM = 72.0 / 25.4;

cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Cairo refuses text that is not UTF-8 for the whole document; a stray byte prints as "?".
std::string drawable(std::string_view s) {
  if (http::isValidUTF8(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // A length of 0 means no valid sequence starts here. Exactly one byte is then replaced and
    // scanning resumes at the next, so a lone bad byte between a and b gives "a?b".
    const size_t n = http::utf8SequenceAt(s, i);
    if (n == 0) {
      out.push_back('?');
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

// Holds one reference to each registered image, the context and the PDF surface, and releases them
// in that order.
struct Document::Impl {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  std::map<std::string, cairo_surface_t*> images;
  ~Impl() {
    for (auto& [name, img] : images) cairo_surface_destroy(img);
    if (cr != nullptr) cairo_destroy(cr);
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
};

Document::Document() : impl_(std::make_unique<Impl>()) {
  // Cairo keeps the address of bytes_ for as long as the surface lives, so the string must not
  // move in that time. The page size is passed in points because the scale below applies only to
  // the context.
  impl_->surface = cairo_pdf_surface_create_for_stream(appendToString, &bytes_, kLetterWidthMM * kPointsPerMM,
                                                       kLetterHeightMM * kPointsPerMM);
  impl_->cr = cairo_create(impl_->surface);
  cairo_scale(impl_->cr, kPointsPerMM, kPointsPerMM);
  cairo_set_line_width(impl_->cr, 0.2);
  // Sets a font straight away, so text can be measured before the first SetFont.
  applyFont();
}

// The surface writes into bytes_ when it is destroyed unfinished, so it goes before the members.
Document::~Document() { impl_.reset(); }

// Only the horizontal cursor reacts at once, and only if it lies left of the new margin. The top
// margin takes effect with the next AddPage.
void Document::SetMargins(double left, double top, double right) {
  lMargin_ = left;
  tMargin_ = top;
  rMargin_ = right;
  if (x_ < lMargin_) x_ = lMargin_;
}

void Document::SetAutoPageBreak(bool on, double bottomMargin) {
  autoBreak_ = on;
  bMargin_ = bottomMargin;
}

void Document::applyFont() {
  cairo_select_font_face(impl_->cr, "Liberation Sans",
                         style_.find('I') != std::string::npos ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         style_.find('B') != std::string::npos ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  // The size is divided because the context's scale multiplies it back: 12 points become about
  // 4.23 millimetres in user units.
  cairo_set_font_size(impl_->cr, sizePt_ / kPointsPerMM);
}

void Document::SetFont(std::string_view, std::string_view style, double sizePt) {
  style_ = std::string(style);
  sizePt_ = sizePt;
  applyFont();
}

void Document::SetFillColor(int r, int g, int b) {
  fill_[0] = r;
  fill_[1] = g;
  fill_[2] = b;
}

// A page break can happen in the middle of a table row, so font and fill are put back for the rest
// of that row. The cursor is not restored: the body continues where the header left it.
void Document::runCallback(const std::function<void(Document&)>& f) {
  if (!f) return;
  const std::string style = style_;
  const double size = sizePt_;
  const int fill[3] = {fill_[0], fill_[1], fill_[2]};
  // Turns off automatic page breaks during the callback. A footer drawn inside the bottom margin
  // would otherwise start another page, whose footer would do the same.
  inCallback_ = true;
  f(*this);
  inCallback_ = false;
  style_ = style;
  sizePt_ = size;
  applyFont();
  SetFillColor(fill[0], fill[1], fill[2]);
}

void Document::endPage() {
  if (page_ == 0) return;
  // The footer has to be drawn before cairo_show_page emits the page, and it still sees that
  // page's number.
  runCallback(footer_);
  cairo_show_page(impl_->cr);
}

void Document::AddPage() {
  if (closed_) return;
  endPage();
  // Counted after the old page's footer and before the new page's header, so each sees its own
  // number.
  ++page_;
  x_ = lMargin_;
  y_ = tMargin_;
  runCallback(header_);
}

// The result is in millimetres for the font now selected, so call SetFont first. It is the advance
// width, which includes trailing spaces. Once an error is recorded the result is 0.
double Document::GetStringWidth(std::string_view text) const {
  if (text.empty() || err_) return 0;
  cairo_text_extents_t ext;
  const std::string s = drawable(text);
  cairo_text_extents(impl_->cr, s.c_str(), &ext);
  return ext.x_advance;
}

void Document::Cell(double w, double h, std::string_view text, std::string_view border, int ln, Align align,
                    bool fill) {
  if (closed_ || page_ == 0) return;
  if (autoBreak_ && !inCallback_ && y_ + h > kLetterHeightMM - bMargin_) {
    // AddPage moves the cursor to the left margin. Restoring x lets a row that breaks carry on in
    // the same column of the new page.
    const double x = x_;
    AddPage();
    x_ = x;
  }
  // A width of 0 means up to the right margin.
  if (w == 0) w = kLetterWidthMM - rMargin_ - x_;
  cairo_t* cr = impl_->cr;
  // The background goes first so that the border and text lie on top of it.
  if (fill) {
    cairo_set_source_rgb(cr, fill_[0] / 255.0, fill_[1] / 255.0, fill_[2] / 255.0);
    cairo_rectangle(cr, x_, y_, w, h);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  if (border == "1") {
    cairo_rectangle(cr, x_, y_, w, h);
    cairo_stroke(cr);
  } else {
    auto edge = [&](double x1, double y1, double x2, double y2) {
      cairo_move_to(cr, x1, y1);
      cairo_line_to(cr, x2, y2);
      cairo_stroke(cr);
    };
    if (border.find('L') != std::string_view::npos) edge(x_, y_, x_, y_ + h);
    if (border.find('T') != std::string_view::npos) edge(x_, y_, x_ + w, y_);
    if (border.find('R') != std::string_view::npos) edge(x_ + w, y_, x_ + w, y_ + h);
    if (border.find('B') != std::string_view::npos) edge(x_, y_ + h, x_ + w, y_ + h);
  }
  if (!text.empty()) {
    const std::string s = drawable(text);
    const double width = GetStringWidth(s);
    double tx = x_ + cMargin_;
    if (align == Align::Right) tx = x_ + w - cMargin_ - width;
    if (align == Align::Center) tx = x_ + (w - width) / 2;
    // Places the baseline a little below the middle so that the text looks vertically centred. For
    // a height of 10 at 12 points it is 5 + 1.27, or 6.27 millimetres below the cell's top.
    cairo_move_to(cr, tx, y_ + 0.5 * h + 0.3 * sizePt_ / kPointsPerMM);
    cairo_show_text(cr, s.c_str());
  }
  // With 0 the cursor moves to the right of the cell, with 1 to the left margin of the next line,
  // and with other values straight down at the same x.
  if (ln == 0) {
    x_ += w;
  } else if (ln == 1) {
    x_ = lMargin_;
    y_ += h;
  } else {
    y_ += h;
  }
}

std::vector<std::string> Document::SplitText(std::string_view text, double w) const {
  std::vector<std::string> lines;
  const double maxW = w;
  size_t start = 0;
  // The comparison includes the end, so empty text gives one empty line and "a\n" gives "a"
  // followed by an empty line.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view para = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Greedy: as many words as fit; a word wider than the line is cut between characters.
    std::string line;
    size_t i = 0;
    while (i < para.size()) {
      size_t sp = para.find(' ', i);
      std::string_view word = para.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i);
      // A double space yields an empty word, which keeps the extra space inside a line. At the
      // start of a line it disappears.
      const std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
      if (GetStringWidth(candidate) <= maxW) {
        line = candidate;
      } else if (!line.empty() && GetStringWidth(word) <= maxW) {
        lines.push_back(line);
        line = std::string(word);
      } else {
        if (!line.empty()) {
          lines.push_back(line);
          line.clear();
        }
        std::string piece;
        for (size_t k = 0; k < word.size();) {
          size_t n = http::utf8SequenceAt(word, k);
          // An invalid byte is treated as one character so that the loop still advances.
          if (n == 0) n = 1;
          const std::string next = piece + std::string(word.substr(k, n));
          // Each piece takes at least one character, even if that alone is too wide. Otherwise an
          // empty line would be pushed before it.
          if (!piece.empty() && GetStringWidth(next) > maxW) {
            lines.push_back(piece);
            piece = std::string(word.substr(k, n));
          } else {
            piece = next;
          }
          k += n;
        }
        // The last piece stays open, so the following words can join it on the same line.
        line = piece;
      }
      if (sp == std::string_view::npos) break;
      i = sp + 1;
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

void Document::MultiCell(double w, double h, std::string_view text, std::string_view border, Align align, bool fill) {
  if (w == 0) w = kLetterWidthMM - rMargin_ - x_;
  const double x = x_;
  // The text width excludes the padding that Cell leaves on both sides.
  auto lines = SplitText(text, w - 2 * cMargin_);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string b;
    if (border == "1") {
      // The box is assembled from cells: sides on each line, the top on the first and the bottom
      // on the last. A single line gets all four.
      b = "LR";
      if (i == 0) b += "T";
      if (i + 1 == lines.size()) b += "B";
    } else {
      b = std::string(border);
    }
    // Each line starts at the original x, and mode 2 in Cell moves only down. The left margin is
    // restored after the last line.
    x_ = x;
    Cell(w, h, lines[i], b, 2, align, fill);
  }
  x_ = lMargin_;
}

namespace {

struct pngSource {
  std::string_view data;
  size_t at = 0;
};

cairo_status_t readFromString(void* closure, unsigned char* out, unsigned int length) {
  auto* src = static_cast<pngSource*>(closure);
  // The position never passes the end, so the subtraction cannot wrap. A short read is an error,
  // so truncated image data is rejected, not padded.
  if (src->data.size() - src->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, src->data.data() + src->at, length);
  src->at += length;
  return CAIRO_STATUS_SUCCESS;
}

// Images are placed at 96 pixels per inch, so 96 pixels take 25.4 millimetres.
constexpr double kMMPerPixel = 25.4 / 96.0;

}  // namespace

// The PNG is decoded here, so its bytes need to live only for this call. On failure cairo returns
// an error surface, which still has to be destroyed.
void Document::RegisterImagePNG(const std::string& name, std::string_view png) {
  pngSource src{png};
  cairo_surface_t* img = cairo_image_surface_create_from_png_stream(readFromString, &src);
  if (auto st = cairo_surface_status(img); st != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(img);
    SetError(base::Error("image " + name + ": " + cairo_status_to_string(st), "reports.pdf"));
    return;
  }
  // Reusing a name replaces the image. The old one is released only after the new one has decoded,
  // so a failed attempt leaves it registered.
  if (auto old = impl_->images.find(name); old != impl_->images.end()) cairo_surface_destroy(old->second);
  impl_->images[name] = img;
}

// The argument x places the image without moving the horizontal cursor; only y_ advances, by the
// image's height. An unknown name records an error and draws nothing.
void Document::ImageFlow(const std::string& name, double x) {
  if (closed_ || page_ == 0) return;
  auto it = impl_->images.find(name);
  if (it == impl_->images.end()) {
    SetError(base::Error("image not registered: " + name, "reports.pdf"));
    return;
  }
  const double h = cairo_image_surface_get_height(it->second) * kMMPerPixel;
  if (autoBreak_ && !inCallback_ && y_ + h > kLetterHeightMM - bMargin_) {
    const double keepX = x_;
    AddPage();
    x_ = keepX;
  }
  cairo_t* cr = impl_->cr;
  // Saving and restoring confines the pixel scale to this image.
  cairo_save(cr);
  cairo_translate(cr, x, y_);
  cairo_scale(cr, kMMPerPixel, kMMPerPixel);
  cairo_set_source_surface(cr, it->second, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  y_ += h;
}

void Document::Ln(double h) {
  x_ = lMargin_;
  y_ += h;
}

void Document::Close() {
  if (closed_) return;
  // A document with no pages still gets one, with its header and footer. This must come before
  // closed_ is set, since AddPage returns early on a closed document.
  if (page_ == 0) AddPage();
  endPage();
  closed_ = true;
  // Finishing writes the rest of the PDF into bytes_. An error recorded earlier is then kept in
  // preference to cairo's own status.
  cairo_surface_finish(impl_->surface);
  if (err_) return;
  if (auto st = cairo_status(impl_->cr); st != CAIRO_STATUS_SUCCESS) {
    err_ = base::Error(cairo_status_to_string(st), "reports.pdf");
  } else if (auto sst = cairo_surface_status(impl_->surface); sst != CAIRO_STATUS_SUCCESS) {
    err_ = base::Error(cairo_status_to_string(sst), "reports.pdf");
  }
}

// If an error was recorded, it is returned in place of the bytes, so a partial document is not
// handed out.
base::Result<std::string> outputPDF(Document& doc) {
  doc.Close();
  if (doc.Err()) return base::Fail(*doc.Err());
  return doc.Bytes();
}

}  // namespace reports
