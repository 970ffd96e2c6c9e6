#pragma once
// The PDF writer of the report documents: pages in millimetres with margins and automatic page
// breaks, the core font family "Arial" (regular, bold, italic), single-line and multi-line cells,
// text split into lines by measured width, PNG images registered by name and placed, per-page
// header and footer callbacks, a sticky error, and the finished document as bytes. Cairo stays
// inside pdf.cpp.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace reports {

inline constexpr double kLetterWidthMM = 215.9;
inline constexpr double kLetterHeightMM = 279.4;

enum class Align { Left, Center, Right };

class Document {
 public:
  // Portrait US Letter in millimetres, margins of 10 on the left, top and right, automatic page
  // breaks 20 above the bottom edge until set otherwise.
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  void SetMargins(double left, double top, double right);
  void SetAutoPageBreak(bool on, double bottomMargin);
  // Run after a page starts, and when a page is finished (also the last one, at Close). The font
  // and fill colour in force before a callback are in force again after it.
  void SetHeaderFunc(std::function<void(Document&)> f) { header_ = std::move(f); }
  void SetFooterFunc(std::function<void(Document&)> f) { footer_ = std::move(f); }

  void AddPage();
  // family "Arial" (the core font), style "", "B" or "I", size in points.
  void SetFont(std::string_view family, std::string_view style, double sizePt);
  void SetFillColor(int r, int g, int b);

  // w 0: to the right margin. border: "" none, "1" frame, or any of "L", "T", "R", "B". ln: 0 the
  // cursor moves right, 1 to the left margin of the next line, 2 below the cell.
  void Cell(double w, double h, std::string_view text, std::string_view border = "", int ln = 0,
            Align align = Align::Left, bool fill = false);
  // Lines split at the cell's width, each h high; the cursor ends at the left margin below.
  void MultiCell(double w, double h, std::string_view text, std::string_view border = "", Align align = Align::Left,
                 bool fill = false);
  // The lines the text takes in the current font at width w (breaks at blanks, words wider than
  // the width cut by character; explicit line breaks kept).
  std::vector<std::string> SplitText(std::string_view text, double w) const;
  // The summed advance widths of the characters in the current font, without kerning; 0 while the
  // document is in an error state.
  double GetStringWidth(std::string_view text) const;

  // A PNG kept under the name for Image; one that cannot be read puts the document in an error
  // state.
  void RegisterImagePNG(const std::string& name, std::string_view png);
  // The image at x and the cursor's height, at its natural size at 96 dots per inch; a new page
  // first when it would cross the page-break line. The cursor ends below it.
  void ImageFlow(const std::string& name, double x);
  // The first error is kept; drawing goes on, and outputPDF fails with it.
  void SetError(base::Error e) {
    if (!err_) err_ = std::move(e);
  }

  void Ln(double h);
  double GetX() const { return x_; }
  double GetY() const { return y_; }
  void SetX(double x) { x_ = x; }
  void SetY(double y) {
    x_ = lMargin_;
    y_ = y;
  }
  void SetXY(double x, double y) {
    x_ = x;
    y_ = y;
  }
  int PageNo() const { return page_; }
  double PageHeight() const { return kLetterHeightMM; }
  double PageWidth() const { return kLetterWidthMM; }
  double LeftMargin() const { return lMargin_; }
  double RightMargin() const { return rMargin_; }
  // Whether a block of height h still fits above the bottom margin.
  bool Fits(double h) const { return y_ + h <= kLetterHeightMM - bMargin_; }

  // Runs the last page's footer and finishes the document; later drawing is ignored.
  void Close();
  // The writer's first error, if any.
  const std::optional<base::Error>& Err() const { return err_; }
  const std::string& Bytes() const { return bytes_; }

 private:
  struct Impl;
  void endPage();
  void runCallback(const std::function<void(Document&)>& f);
  void applyFont();

  std::unique_ptr<Impl> impl_;
  std::function<void(Document&)> header_, footer_;
  std::string bytes_;
  std::optional<base::Error> err_;
  double lMargin_ = 10, tMargin_ = 10, rMargin_ = 10, bMargin_ = 20, cMargin_ = 1;
  bool autoBreak_ = true;
  double x_ = 10, y_ = 10;
  int page_ = 0;
  bool inCallback_ = false;
  bool closed_ = false;
  std::string style_;
  double sizePt_ = 12;
  int fill_[3] = {255, 255, 255};
};

// Closes the document and gives its bytes, or the writer's error.
base::Result<std::string> outputPDF(Document& doc);

}  // namespace reports
