#pragma once
// A log file that is moved aside when it grows past a size, keeping a few old copies for a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "observability/logging/output.h"

namespace logging::internal {

struct RotationLimits {
  int64_t maxBytes = 0;          // rotate before a write would take the file past this
  std::chrono::hours maxAge{0};  // old copies older than this are deleted (0: kept)
  int maxBackups = 0;            // old copies kept (0: all)
};

inline constexpr RotationLimits kAllLogLimits{500LL * 1024 * 1024, std::chrono::days{31}, 2};
inline constexpr RotationLimits kErrorLogLimits{20LL * 1024 * 1024, std::chrono::days{365}, 5};

// Old copies are named by inserting the UTC time of rotation, to the millisecond, between the base
// name and the extension: all.log -> all-2026-12-15T03-24-24.123.log. The file and its directory
// are created on first write.
class RotatingFile : public Sink {
 public:
  RotatingFile(std::string path, RotationLimits limits);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  base::Status Write(std::string_view data) override;
  const std::string& Path() const { return path_; }

 private:
  base::Status openExistingOrNew(size_t writeLen);
  base::Status openNew();
  base::Status rotate();
  void removeOldCopies();

  const std::string path_;
  const RotationLimits limits_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// The one writer of a path in this process, shared by every logger that writes to it.
std::shared_ptr<RotatingFile> SharedRotatingFile(const std::string& path, RotationLimits limits);

}  // namespace logging::internal
