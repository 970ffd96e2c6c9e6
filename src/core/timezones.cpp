#include "core/timezones.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "observability/logging/logging.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// buildMu guards the making of the list (start-up and requests wait for each other); names is only
// touched while holding it.
std::mutex buildMu;
std::vector<std::string> names;

base::Status errorFor(const fs::path& p, std::string_view what, const std::error_code& ec) {
  return base::Fail(fmt::format("{} {}: {}", what, p.string(), ec.message()), "timezones");
}

// A regular file (or a link to one) whose first four bytes are "TZif" is a zone. Short files and
// unreadable files are errors.
base::Result<bool> isZoneFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: cannot open file", p.string()), "timezones");
  std::array<char, 4> magic{};
  in.read(magic.data(), magic.size());
  if (in.gcount() != static_cast<std::streamsize>(magic.size())) {
    return base::Fail(fmt::format("read {}: unexpected EOF", p.string()), "timezones");
  }
  return std::string_view(magic.data(), magic.size()) == "TZif";
}

// Depth-first in lexical order within each directory. Symbolic links to directories are neither
// descended nor read.
base::Status walk(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return errorFor(dir, "open", ec);
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return errorFor(dir, "read", ec);
    entries.push_back(*it);
  }
  if (ec) return errorFor(dir, "read", ec);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });

  for (const fs::directory_entry& e : entries) {
    const fs::path& p = e.path();
    const fs::file_status own = e.symlink_status(ec);
    if (ec) return errorFor(p, "lstat", ec);
    if (fs::is_directory(own)) {
      if (auto st = walk(p, prefix, out); !st) return st;
      continue;
    }
    const std::string full = p.string();
    if (full.find("posix") != std::string::npos || full.find("right") != std::string::npos) continue;
    if (fs::is_symlink(own) && fs::is_directory(e.status(ec))) continue;
    auto zone = isZoneFile(p);
    if (!zone) return std::unexpected(zone.error());
    if (*zone) out.push_back(full.starts_with(prefix) ? full.substr(prefix.size()) : full);
  }
  return {};
}

base::Status buildLocked(const fs::path& root) {
  names.clear();
  std::string prefix = root.string();
  if (!prefix.ends_with('/')) prefix += '/';
  return walk(root, prefix, names);
}

}  // namespace

base::Status populateTimezoneCacheFrom(const fs::path& root) {
  std::lock_guard lock(buildMu);
  return buildLocked(root);
}

base::Status PopulateTimezoneCache() { return populateTimezoneCacheFrom("/usr/share/zoneinfo/"); }

std::vector<std::string> timezoneCache() {
  std::lock_guard lock(buildMu);
  return names;
}

void getAvailbleTimeZones_HTTP(http::Context& c) {
  std::vector<std::string> list;
  {
    std::lock_guard lock(buildMu);
    if (names.empty()) {
      if (auto st = buildLocked("/usr/share/zoneinfo/"); !st) {
        logging::Plain().Print(fmt::format("Error populating timezone cache. Error {}\n", st.error().message));
        c.AbortWithStatus(500);
        return;
      }
    }
    list = names;
  }
  c.JSON(200, nlohmann::ordered_json(list));
}

}  // namespace core
