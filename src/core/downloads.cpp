/*
 * Finds the newest stored version of a program and sends either its file or its version number.
 * The four download handlers pass fixed names to serveDownload, while the version route passes its
 * path parameters straight to the shared lookup. A file is read completely into memory before the
 * answer starts, so a file that cannot be opened still gets a proper error status.
 */
#include "core/downloads.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "database/database.h"
#include "observability/logging/logging.h"

namespace core {
namespace {

// The file's bytes; nullopt when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path) {
  // Binary mode prevents newline translation on platforms that do it, which would damage the
  // programs.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // Copying an empty file sets the fail bit on out, not on in, so the result is an empty string
  // rather than nullopt.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // Calling str on an rvalue stream moves the buffer out instead of copying the whole file again.
  return std::move(out).str();
}

// The path always comes from the database row, never from the request.
void serveDownload(http::Context& c, std::string_view software, std::string_view os, std::string_view arch,
                   std::string_view fileName, std::string_view program) {
  // Every lookup failure, a missing row as well as a database error, answers 400; 404 is kept for
  // a row whose file is not there.
  auto info = GetLatestDownloadInfoForSoftware(software, os, arch);
  if (!info) {
    logging::Plain().Print(
        fmt::format("Error getting software for slideshow client. Error {}\n", info.error().message));
    c.AbortWithStatus(400);
    return;
  }
  logging::Plain().Print(fmt::format("serving version {} of {}\n", info->VersionNumber, program));
  std::error_code ec;
  // The overload with an error code returns false instead of throwing when the path cannot be
  // examined. Directories must be ruled out here because some platforms let a stream open them.
  if (info->FileLocation.empty() || !std::filesystem::is_regular_file(info->FileLocation, ec)) {
    c.AbortWithStatus(404);
    return;
  }
  // The file may disappear after the check above, so a failed open is answered in the same way.
  auto bytes = readWholeFile(info->FileLocation);
  if (!bytes) {
    c.AbortWithStatus(404);
    return;
  }
  c.Header("Content-Disposition", fmt::format("attachment; filename={}", fileName));
  c.Data(200, "application/octet-stream", *bytes);
}

}  // namespace

base::Result<FileDownloadInfo> GetLatestDownloadInfoForSoftware(std::string_view software, std::string_view os,
                                                                std::string_view arch) {
  // Passing true selects the read pool.
  auto db = database::GetDB(true);
  if (!db) return std::unexpected(db.error());
  FileDownloadInfo info;
  // Exactly these three values: "mobileapp" or "x64 " names no program.
  static const std::string sql =
      "SELECT id, Software, OS, Arch, VersionNumber, FileLocation FROM application_downloads WHERE " +
      database::exactEquals("Software") + " AND " + database::exactEquals("OS") + " AND " +
      database::exactEquals("Arch") + " ORDER BY VersionNumber DESC LIMIT 1";
  // The arguments follow the order of the conditions in the statement, and the Scan targets follow
  // its column list; a change to one side needs the same change to the other. The statement text
  // is built once, on the first call.
  auto st = (*db)->QueryRow(sql, database::exactArg(software), database::exactArg(os), database::exactArg(arch))
                .Scan(info.ID, info.Software, info.OS, info.Arch, info.VersionNumber, info.FileLocation);
  if (!st) return std::unexpected(st.error());
  return info;
}

// In these four handlers the first three names choose the row, the fourth is the name offered for
// saving, and the last appears only in the log.
void downloadAndroidApp_HTTP(http::Context& c) {
  serveDownload(c, "MobileApp", "Android", "", "foodbank.apk", "anroid app");
}

void downloadWindowsApp_HTTP(http::Context& c) {
  serveDownload(c, "AdminInterface", "Windows", "x64", "foodbank.zip", "admin interface");
}

void downloadWindowsClient_HTTP(http::Context& c) {
  serveDownload(c, "SlideshowClient", "Windows", "x64", "foodbankDisplay.exe",
                "windows slideshow client");
}

// Shares its software name with the Windows client; the OS value alone separates their rows.
void downloadLinuxClient_HTTP(http::Context& c) {
  serveDownload(c, "SlideshowClient", "Linux", "x64", "foodbankDisplay",
                "linux slideshow client");
}

void getLatestVersionNumber_HTTP(http::Context& c) {
  const std::string software = c.Param("software");
  const std::string os = c.Param("os");
  const std::string arch = c.Param("arch");
  auto info = GetLatestDownloadInfoForSoftware(software, os, arch);
  if (!info) {
    // Unlike the download routes, this one tells an unknown program (400) from a database failure
    // (500).
    if (info.error().Is(database::ErrNoRows.kind)) {
      logging::Plain().Print(fmt::format("Request for latest version of {} for {}({}) returned no results.\n",
                                         software, os, arch));
      c.AbortWithStatus(400);
      return;
    }
    logging::Plain().Print(fmt::format("Error handling software upload. error {}\n", info.error().message));
    c.AbortWithStatus(500);
    return;
  }
  c.String(200, std::to_string(info->VersionNumber));
}

}  // namespace core
