// Temporary files of requests and the body spool that fills them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "http/internal_impl.h"
#include "http/spool_impl.h"

namespace http {

namespace {

constexpr size_t kGrowFreelyUpTo = 1u << 20;

base::Error fileError(std::string_view what) {
  return base::Error(fmt::format("http: {} temporary file: {}", what, std::strerror(errno)), "http.temp_file");
}

}  // namespace

base::Result<std::shared_ptr<TempFile>> TempFile::Create() {
  // TMPDIR as the operator set it, else /tmp; a TMPDIR that cannot be used fails the request rather
  // than putting uploads elsewhere.
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string name = (dir / internal::kTempFilePrefix).string() + "XXXXXX";
  // Created 0600 with O_EXCL by mkostemp: no other user can read it or have it planted.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError("creating a"));
  ::unlink(name.c_str());
  return std::shared_ptr<TempFile>(new TempFile(fd));
}

TempFile::~TempFile() { ::close(fd_); }

base::Status TempFile::Append(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fileError("writing a"));
    size_ += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<size_t> TempFile::ReadAt(uint64_t offset, char* buf, size_t len) const {
  size_t got = 0;
  while (got < len && offset + got < size_) {
    ssize_t n = ::pread(fd_, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fileError("reading a"));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

namespace internal {

bool isMultipartForm(std::string_view contentType) {
  return iequals(trimSpace(contentType.substr(0, contentType.find(';'))), "multipart/form-data");
}

base::Status BodySpool::failed(base::Error e) {
  clear();
  failure_ = e;
  return std::unexpected(std::move(e));
}

base::Status BodySpool::expect(uint64_t declared, size_t reserveAtMost) {
  if (threshold_ && declared > *threshold_) return spill();
  mem_.reserve(static_cast<size_t>(std::min<uint64_t>(declared, reserveAtMost)));
  return {};
}

base::Status BodySpool::append(std::string_view data) {
  if (file_ == nullptr && threshold_ && data.size() > *threshold_ - std::min(*threshold_, mem_.size())) {
    if (auto st = spill(); !st) return st;
  }
  if (file_ != nullptr) {
    if (auto st = file_->Append(data); !st) return failed(st.error());
    return {};
  }
  // A form that outgrows the first MiB gets room for all it may keep at once: a growing string
  // would copy itself, holding its bytes twice while it does. Untouched room costs no memory.
  if (threshold_ && mem_.size() + data.size() > std::max(mem_.capacity(), kGrowFreelyUpTo)) {
    mem_.reserve(*threshold_);
  }
  mem_.append(data);
  return {};
}

base::Status BodySpool::spill() {
  if (file_ != nullptr) return {};
  auto f = TempFile::Create();
  if (!f) return failed(f.error());
  if (auto st = (*f)->Append(mem_); !st) return failed(st.error());
  file_ = std::move(*f);
  std::string().swap(mem_);
  return {};
}

void BodySpool::clear() {
  std::string().swap(mem_);
  file_.reset();
}

void BodySpool::moveInto(Request& req) {
  req.body = std::move(mem_);
  req.bodyFile = std::move(file_);
  clear();
}

}  // namespace internal
}  // namespace http
