#pragma once
// Request bodies that do not stay in memory: a multipart form past the most a form keeps in memory
// goes to a temporary file as it arrives. Shared by both transports and the form parser.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"

namespace http {

// A temporary file of one request. Made by mkstemp in the system temp dir (TMPDIR, else /tmp) and
// unlinked at once, so its name is gone before a byte is written and nothing is left behind however
// the request ends, a crash included; its space is given back when the last reference closes it.
class TempFile {
 public:
  static base::Result<std::shared_ptr<TempFile>> Create();
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  base::Status Append(std::string_view data);
  // Up to len bytes from offset; fewer only where the file ends.
  base::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t len) const;
  uint64_t Size() const { return size_; }

 private:
  explicit TempFile(int fd) : fd_(fd) {}
  int fd_;
  uint64_t size_ = 0;
};

namespace internal {

// The start of every temporary file's name.
inline constexpr std::string_view kTempFilePrefix = "fb-form-";

// Content-Type of a multipart form ("multipart/form-data; boundary=...").
bool isMultipartForm(std::string_view contentType);

// Size of a request's body, in memory or in its file.
inline uint64_t bodySize(const Request& req) {
  return req.bodyFile != nullptr ? req.bodyFile->Size() : req.body.size();
}

// A body as the transport receives it: in memory, or, once a multipart form passes
// kMaxMultipartMemory, in a temporary file (what was in memory moves there and is freed). The
// transport's own cap still bounds the whole.
class BodySpool {
 public:
  // Only multipart forms spill; any other body stays in memory within its cap.
  void spillPast(std::optional<size_t> threshold) { threshold_ = threshold; }
  static std::optional<size_t> thresholdFor(std::string_view contentType) {
    return isMultipartForm(contentType) ? std::optional<size_t>(kMaxMultipartMemory) : std::nullopt;
  }
  // The declared length: a form that will pass the threshold goes to its file from the first byte;
  // otherwise up to reserveAtMost bytes are reserved.
  base::Status expect(uint64_t declared, size_t reserveAtMost);
  base::Status append(std::string_view data);
  uint64_t size() const { return file_ != nullptr ? file_->Size() : mem_.size(); }
  // What of it is in memory (nothing once it went to its file).
  size_t memoryBytes() const { return file_ != nullptr ? 0 : mem_.size(); }
  // Drops what arrived (a body past its cap).
  void clear();
  // Why a write to the file failed, once one has.
  const std::optional<base::Error>& failure() const { return failure_; }
  // Hands the body to the request: its memory or its file.
  void moveInto(Request& req);

 private:
  base::Status spill();
  base::Status failed(base::Error e);

  std::optional<size_t> threshold_;
  std::string mem_;
  std::shared_ptr<TempFile> file_;
  std::optional<base::Error> failure_;
};

}  // namespace internal
}  // namespace http
