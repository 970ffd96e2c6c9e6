#pragma once
// A PDF read back with poppler's tools: pages, the first page's size, the text (whole and by
// page) and the images pdfimages lists.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace testsupport {

struct PDFImage {
  int page = 0, width = 0, height = 0;
};

struct PDFReadBack {
  int pages = 0;
  std::string pageSize;  // of page 1, as pdfinfo prints it
  std::string text;
  std::vector<std::string> pageTexts;
  std::vector<PDFImage> images;
};

inline std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline PDFReadBack readPDF(const std::string& bytes) {
  static int serial = 0;
  const std::string path = fmt::format("/tmp/fb_pdf_read_{}_{}.pdf", ::getpid(), ++serial);
  std::ofstream(path, std::ios::binary) << bytes;
  PDFReadBack r;
  const std::string meta = runCommand("pdfinfo " + path + " 2>/dev/null");
  if (auto at = meta.find("Pages:"); at != std::string::npos) r.pages = std::stoi(meta.substr(at + 6));
  if (auto at = meta.find("Page size:"); at != std::string::npos) {
    r.pageSize = meta.substr(at + 10, meta.find('\n', at) - at - 10);
    r.pageSize.erase(0, r.pageSize.find_first_not_of(' '));
  }
  r.text = runCommand("pdftotext -layout " + path + " - 2>/dev/null");
  for (int p = 1; p <= r.pages; ++p) {
    r.pageTexts.push_back(runCommand(fmt::format("pdftotext -layout -f {0} -l {0} {1} - 2>/dev/null", p, path)));
  }
  // "page num type width height ...", after two header lines.
  std::istringstream list(runCommand("pdfimages -list " + path + " 2>/dev/null"));
  std::string line;
  for (int i = 0; std::getline(list, line); ++i) {
    if (i < 2) continue;
    std::istringstream fields(line);
    PDFImage img;
    int num = 0;
    std::string type;
    if (fields >> img.page >> num >> type >> img.width >> img.height) r.images.push_back(img);
  }
  std::remove(path.c_str());
  return r;
}

}  // namespace testsupport
