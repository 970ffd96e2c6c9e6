#pragma once
// What the sections of a version-1 report share on the page: the title band, the header row and
// the data rows of the table, and the support line printed when a cell cannot be wrapped.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reports/pdf.h"
#include "reports/report.h"

namespace date {
class time_zone;
}

namespace reports {

// "Error generating report page. Please contact support: " and REPORT_SUPPORT_EMAIL.
std::string supportErrorLine();

// A new page (unless the document already failed) in the report font.
void startReportPage(Document& doc);
// The title centred over a bottom border, 16 mm high, then 16 mm more of space.
void printReportTitle(Document& doc, const std::string& title);
// The title format's two dates ("Mar 5 2024") in the zone (UTC when null).
std::string reportTitle(std::string_view format, int64_t start, int64_t end, const date::time_zone* zone);

// One framed, centred cell per text, columnSize x 7 mm, then the next line.
void printSingleLineHeaders(Document& doc, const std::vector<std::string>& texts, double left, double columnSize);
// A row whose texts are wrapped to the column; with padLines a wrapped text is padded with empty
// lines to the row's line count. A text that cannot be wrapped logs, prints the support line in
// the row's place and gives false.
bool printWrappedRow(Document& doc, const std::vector<std::string>& texts, double left, double columnSize,
                     bool padLines);

std::unique_ptr<ReportPage> newWeightReport();

}  // namespace reports
