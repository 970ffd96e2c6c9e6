#pragma once
// Multipart uploads for the transport tests: form bodies produced in pieces from a known byte
// pattern (so that a large one is never held whole by the client), and a handler that answers where
// it found each part and whether its bytes read back unchanged.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "http/http.h"

namespace testforms {

inline constexpr std::string_view kBoundary = "fbTestBoundary0123";
inline constexpr size_t kMiB = 1u << 20;

// The content bytes of a part; seeded by its field name so that two parts never read alike.
inline uint64_t seedOf(std::string_view name) {
  uint64_t s = 0;
  for (char ch : name) s = s * 131 + static_cast<unsigned char>(ch);
  return s;
}
inline char patternByte(uint64_t seed, uint64_t i) {
  return static_cast<char>((seed + i * 7 + i / 65521) % 251);
}
// The pattern's bytes at..at+n into out. Within a run of 65521 (where i / 65521 stays the same) the
// bytes repeat every 251: a run's first 251 are worked out and the rest copied from them, since
// byte by byte the sanitizer builds spend minutes on a test's few hundred MiB.
inline void fillPattern(uint64_t seed, uint64_t at, char* out, size_t n) {
  while (n > 0) {
    const uint64_t runEnd = (at / 65521 + 1) * 65521;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(n, runEnd - at));
    const size_t head = std::min<size_t>(len, 251);
    for (size_t k = 0; k < head; ++k) out[k] = patternByte(seed, at + k);
    for (size_t done = head; done < len;) {
      const size_t chunk = std::min(done, len - done);  // done is a whole number of periods
      std::memcpy(out + done, out, chunk);
      done += chunk;
    }
    out += len;
    at += len;
    n -= len;
  }
}

struct Part {
  std::string name;
  std::string fileName;  // empty: a value
  size_t size = 0;
};

// A multipart body, read out in pieces of at most 1 MiB.
class FormBody {
 public:
  explicit FormBody(std::vector<Part> parts, bool closed = true) : parts_(std::move(parts)), closed_(closed) {}

  uint64_t Size() const {
    uint64_t n = 0;
    for (size_t i = 0; i < parts_.size(); ++i) n += head(i).size() + parts_[i].size + 2;
    return n + tail().size();
  }
  // The next piece; false at the end.
  bool Next(std::string& piece) {
    piece.clear();
    while (part_ <= parts_.size() && piece.size() < kMiB) {
      if (part_ == parts_.size()) {
        if (stage_ == 0) piece += tail();
        stage_ = 1;
        break;
      }
      const Part& p = parts_[part_];
      if (stage_ == 0) {
        piece += head(part_);
        stage_ = 1;
        at_ = 0;
      }
      if (stage_ == 1) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(p.size - at_, kMiB - piece.size()));
        const size_t from = piece.size();
        piece.resize(from + n);
        fillPattern(seedOf(p.name), at_, piece.data() + from, n);
        at_ += n;
        if (at_ < p.size) break;
        piece += "\r\n";
        ++part_;
        stage_ = 0;
      }
    }
    return !piece.empty();
  }
  std::string Whole() {
    std::string all, piece;
    while (Next(piece)) all += piece;
    return all;
  }

 private:
  std::string head(size_t i) const {
    const Part& p = parts_[i];
    std::string disp = fmt::format("form-data; name=\"{}\"", p.name);
    if (!p.fileName.empty()) disp += fmt::format("; filename=\"{}\"", p.fileName);
    return fmt::format("--{}\r\nContent-Disposition: {}\r\n{}\r\n", kBoundary, disp,
                       p.fileName.empty() ? "" : "Content-Type: application/octet-stream\r\n");
  }
  std::string tail() const { return closed_ ? fmt::format("--{}--\r\n", kBoundary) : std::string(); }

  std::vector<Part> parts_;
  bool closed_;
  size_t part_ = 0;
  int stage_ = 0;  // 0: the part's header is next, 1: its content
  uint64_t at_ = 0;
};

inline std::string contentType() { return fmt::format("multipart/form-data; boundary={}", kBoundary); }

// "ok", or where the bytes first differ from the part's pattern.
// Compared a stretch at a time against a buffer on the stack: a buffer as large as the bytes, made
// for every piece a handler reads, would sit in the sanitizer's quarantine and count in the memory
// bounds the upload tests check.
inline std::string checkBytes(std::string_view name, uint64_t at, std::string_view bytes) {
  const uint64_t seed = seedOf(name);
  char want[8192];
  for (size_t done = 0; done < bytes.size();) {
    const size_t n = std::min(sizeof want, bytes.size() - done);
    fillPattern(seed, at + done, want, n);
    if (std::memcmp(bytes.data() + done, want, n) != 0) {
      size_t i = 0;
      while (bytes[done + i] == want[i]) ++i;
      return fmt::format("differs at {}", at + done + i);
    }
    done += n;
  }
  return "ok";
}

// The directory temporary files go to, without a trailing slash.
inline std::string tempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string d = std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp").lexically_normal().string();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// Open descriptors of this process on a temporary file of a request in dir.
inline int openTempFiles(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    if (std::string_view(target, static_cast<size_t>(len)).starts_with(dir + "/fb-form-")) ++n;
  }
  ::closedir(d);
  return n;
}

// Answers, for each part of the form, "<field>:<memory|file|value>:<size>:<ok|differs at N>", one a
// line, read through Open() in pieces (and through Data() too with ?whole=1), then
// "open temp files: N" while the request runs; a form that cannot be read answers 400 with why.
inline void describeForm(http::Context& c) {
  auto form = c.MultipartFormData();
  if (!form) return c.String(400, form.error().message);
  const bool whole = c.Query("whole").has_value();
  std::string out;
  for (const auto& [name, files] : (*form)->files) {
    for (const auto& f : files) {
      auto read = f.Open();
      std::string piece(64 * 1024, '\0');
      uint64_t at = 0;
      std::string verdict = "ok";
      for (;;) {
        auto n = read(piece.data(), piece.size());
        if (!n) {
          verdict = n.error().message;
          break;
        }
        if (*n == 0) break;
        if (verdict == "ok") verdict = checkBytes(name, at, std::string_view(piece).substr(0, *n));
        at += *n;
      }
      if (verdict == "ok" && at != f.Size()) verdict = fmt::format("read {} of {}", at, f.Size());
      if (verdict == "ok" && whole) {
        auto data = f.Data();
        verdict = !data ? data.error().message
                  : data->size() != f.Size() ? "Data() size" : checkBytes(name, 0, *data);
      }
      out += fmt::format("{}:{}:{}:{}\n", name, f.InMemory() ? "memory" : "file", f.Size(), verdict);
    }
  }
  for (const auto& [name, values] : (*form)->values) {
    for (const auto& v : values) out += fmt::format("{}:value:{}:{}\n", name, v.size(), checkBytes(name, 0, v));
  }
  out += fmt::format("open temp files: {}", openTempFiles(tempDir()));
  c.String(200, out);
}

}  // namespace testforms
