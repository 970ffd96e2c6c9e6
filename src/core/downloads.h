#pragma once
// The installable programs of the system: their download routes and the newest-version lookup.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"

namespace core {

// One row of application_downloads.
struct FileDownloadInfo {
  int64_t ID = 0;
  std::string Software;
  std::string OS;
  std::string Arch;
  int64_t VersionNumber = 0;
  std::string FileLocation;
};

// The row for exactly this program, OS and architecture with the highest version (read pool);
// database::ErrNoRows when there is none.
base::Result<FileDownloadInfo> GetLatestDownloadInfoForSoftware(std::string_view software, std::string_view os,
                                                                std::string_view arch);

// GET /download/android, /download/windows, /download/client/windows, /download/client/linux:
// the newest file of the route's program as an attachment.
void downloadAndroidApp_HTTP(http::Context& c);
void downloadWindowsApp_HTTP(http::Context& c);
void downloadWindowsClient_HTTP(http::Context& c);
void downloadLinuxClient_HTTP(http::Context& c);

// GET /latest/:software/:os/:arch: the newest version number as plain text.
void getLatestVersionNumber_HTTP(http::Context& c);

}  // namespace core
