#pragma once
// Line charts drawn into PNG images: a title, two labelled axes, up to four styled series with
// markers, and a legend.
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace reports {

struct ChartSeries {
  std::string name;
  std::vector<std::pair<double, double>> points;
};

struct LineChart {
  std::string title, xLabel, yLabel;
  std::vector<ChartSeries> series;  // styled by position, at most four
};

// The chart on a width x height RGBA image, encoded as PNG.
base::Result<std::string> renderLineChartPNG(const LineChart& chart, int width, int height);

}  // namespace reports
