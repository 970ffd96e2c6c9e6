#pragma once
// Barcode label sheets: item and bundle labels drawn as Code 128 vector bars with their names,
// rendered to one PDF in memory.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "inventory/bundles.h"
#include "inventory/inventory.h"

namespace inventory {

struct barcodeLayoutConfig {
  double BarcodeW = 0, BarcodeH = 0, MarginX = 0, MarginY = 0, TextLineH = 0;
  int TextLines = 0;
  double FontSize = 0;  // points
};
struct paperConfig {
  std::string Name;
  double Width = 0, Height = 0;  // millimetres
};

const std::map<std::string, barcodeLayoutConfig, std::less<>>& barcodeSizePresets();
const std::map<std::string, paperConfig, std::less<>>& paperSizes();
extern const barcodeLayoutConfig labelLayout4x3;
extern const std::set<std::string, std::less<>> validBarcodeSizes;
extern const std::set<std::string, std::less<>> validBarcodePapers;

struct BarcodeToDraw {
  std::string Barcode;
  std::string Name;
  std::optional<double> Points;
  std::optional<int64_t> Limit;
};

// The grid of a layout on a sheet paper: columns and rows per page (each at least 1 in all).
struct labelGrid {
  int Columns = 0, Rows = 0;
  int PerPage() const { return std::max(1, Columns * Rows); }
};
labelGrid gridFor(const barcodeLayoutConfig& l, const paperConfig& p);

// The Code 128 module row, widened to minWidth columns and centred; refused for an empty text,
// more than 80 characters or characters the encoder cannot encode.
base::Result<std::vector<bool>> GenerateBarcode(std::string_view text, int minWidth, int height, int margin);

// "Points %s": the shortest decimal that reads back as the same double.
std::string formatPoints(double v);

double bundlePointValue(const std::map<int64_t, Item>& items, const Bundle& b);
base::Result<std::vector<BarcodeToDraw>> collectItemBarcodes(std::vector<Item>& items, bool oneBarcodePerItem,
                                                             bool showPoints);
std::vector<BarcodeToDraw> collectBundleBarcodes(const std::vector<Bundle>& bundles, bool showPoints,
                                                 const std::map<int64_t, Item>* items);

base::Result<std::string> renderBarcodePDF(const std::vector<BarcodeToDraw>& items,
                                           const std::vector<BarcodeToDraw>& bundles, const barcodeLayoutConfig& layout,
                                           const paperConfig& paper);
base::Result<std::string> renderLabelPDF(const std::vector<BarcodeToDraw>& labels, const barcodeLayoutConfig& layout);
base::Result<std::string> GenerateCombinedBarcodePDF(std::vector<Item>& items, const std::vector<Bundle>& bundles,
                                                     bool oneBarcodePerItem, bool showPoints);

}  // namespace inventory
