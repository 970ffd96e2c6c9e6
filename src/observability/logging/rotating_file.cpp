/*
 * Appends log data to a file and, when a write would push it past its size limit, renames it with
 * a UTC time stamp and starts a new one. Write does everything under one mutex: it opens the file
 * on first use, rotates when needed, then writes until all bytes are out. The stamp in a copy's
 * name is the sole record of its age, so cleanup parses names back into times. SharedRotatingFile
 * hands out one writer per path, which keeps the size count true within the process.
 */
#include "observability/logging/rotating_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "base/clock.h"

namespace logging::internal {
namespace {

namespace fs = std::filesystem;

// Used for its length, 23, which a stamp must match exactly.
constexpr std::string_view kStampFormat = "YYYY-MM-DDTHH-MM-SS.mmm";

// Reads errno, so call it straight after the failed system call.
std::string errnoText(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// "2026-12-15T03-24-24.123" in UTC.
std::string rotationStamp(base::TimePoint t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int64_t frac = ms % 1000;
  // Times before 1970 give a negative remainder. For -1 ms, secs is 0 and frac is -1; the
  // correction makes them -1 and 999, the last millisecond of 1969.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Does not check bounds: the caller makes sure that pos + n lies within s.
bool parseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The rotation time of an old copy's stamp, or nothing when the text is not a stamp.
std::optional<base::TimePoint> parseRotationStamp(std::string_view s) {
  if (s.size() != kStampFormat.size()) return std::nullopt;
  for (size_t i : {4u, 7u, 13u, 16u}) {
    if (s[i] != '-') return std::nullopt;
  }
  if (s[10] != 'T' || s[19] != '.') return std::nullopt;
  std::tm tm{};
  int ms = 0;
  if (!parseDigits(s, 0, 4, tm.tm_year) || !parseDigits(s, 5, 2, tm.tm_mon) ||
      !parseDigits(s, 8, 2, tm.tm_mday) || !parseDigits(s, 11, 2, tm.tm_hour) ||
      !parseDigits(s, 14, 2, tm.tm_min) || !parseDigits(s, 17, 2, tm.tm_sec) ||
      !parseDigits(s, 20, 3, ms)) {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0, so 2026 and 12 become 126 and 11. timegm then
  // reads the fields as UTC, matching gmtime_r in rotationStamp.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t secs = timegm(&tm);
  return base::TimePoint{} + std::chrono::seconds{secs} + std::chrono::milliseconds{ms};
}

struct NameParts {
  std::string dir, stem, ext;
};

// "/x/all.log" gives "/x", "all" and ".log"; the extension keeps its dot.
NameParts splitPath(const std::string& path) {
  fs::path p(path);
  return {p.parent_path().string(), p.stem().string(), p.extension().string()};
}

}  // namespace

RotatingFile::RotatingFile(std::string path, RotationLimits limits)
    : path_(std::move(path)), limits_(limits) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    // With a limit of 100 and 90 bytes written, 10 more still fit and 11 cause a rotation. An
    // empty file is not rotated, so data larger than the limit goes whole into a file of its own.
    if (auto st = openExistingOrNew(data.size()); !st) return st;
  } else if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > limits_.maxBytes) {
    if (auto st = rotate(); !st) return st;
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(errnoText("write", path_));
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status RotatingFile::openExistingOrNew(size_t writeLen) {
  // Old copies are also cleared on opening, so the age limit takes effect even if this process
  // never rotates.
  removeOldCopies();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return base::Fail(errnoText("stat", path_));
  }
  if (st.st_size > 0 && st.st_size + static_cast<int64_t>(writeLen) > limits_.maxBytes) {
    return rotate();
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();  // it may have gone away since the stat
  fd_ = fd;
  // Counts what earlier runs left in the file towards the limit.
  size_ = st.st_size;
  return {};
}

base::Status RotatingFile::openNew() {
  std::error_code ec;
  fs::path dir = fs::path(path_).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) return base::Fail(fmt::format("create log directory {}: {}", dir.string(), ec.message()));
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(errnoText("open", path_));
  fd_ = fd;
  size_ = 0;
  return {};
}

base::Status RotatingFile::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the file as closed, so if the rename below fails, the next Write goes back through
    // openExistingOrNew.
    fd_ = -1;
  }
  auto [dir, stem, ext] = splitPath(path_);
  fs::path moved = fs::path(dir) / (stem + "-" + rotationStamp(base::Now()) + ext);
  // A file that is already gone is no error; there is nothing to keep, and a new one is opened.
  if (::rename(path_.c_str(), moved.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(errnoText("rotate", path_));
  }
  auto st = openNew();
  removeOldCopies();
  return st;
}

// Keeps the newest maxBackups copies and, of those, only the ones younger than maxAge.
void RotatingFile::removeOldCopies() {
  if (limits_.maxBackups <= 0 && limits_.maxAge.count() <= 0) return;
  auto [dir, stem, ext] = splitPath(path_);
  std::string prefix = stem + "-";
  std::vector<std::pair<base::TimePoint, fs::path>> copies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir.empty() ? "." : dir, ec)) {
    std::string name = entry.path().filename().string();
    // The length test leaves at least one character for the stamp and keeps the subtraction below
    // from wrapping around. The live file does not match, as its name lacks the dash after the
    // stem.
    if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext)) {
      continue;
    }
    std::string_view stamp(name);
    stamp = stamp.substr(prefix.size(), stamp.size() - prefix.size() - ext.size());
    // Names whose middle part is not a stamp, such as "all-notes.log", are left alone.
    if (auto t = parseRotationStamp(stamp)) copies.emplace_back(*t, entry.path());
  }
  // Newest first, so a copy's index is the number of copies ahead of it; with maxBackups 3,
  // indexes 0 to 2 stay.
  std::sort(copies.begin(), copies.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  auto cutoff = base::Now() - limits_.maxAge;
  for (size_t i = 0; i < copies.size(); ++i) {
    bool tooMany = limits_.maxBackups > 0 && i >= static_cast<size_t>(limits_.maxBackups);
    bool tooOld = limits_.maxAge.count() > 0 && copies[i].first < cutoff;
    // A failed removal is ignored; the copy is considered again at the next cleanup.
    if (tooMany || tooOld) fs::remove(copies[i].second, ec);
  }
}

std::shared_ptr<RotatingFile> SharedRotatingFile(const std::string& path, RotationLimits limits) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<RotatingFile>> writers;
  std::lock_guard lock(mu);
  // The limits of the first call for a path stay in force; later calls get the same writer and
  // their limits are ignored. The key is the path text, so two spellings of one file would get two
  // writers.
  auto& w = writers[path];
  if (!w) w = std::make_shared<RotatingFile>(path, limits);
  return w;
}

}  // namespace logging::internal
