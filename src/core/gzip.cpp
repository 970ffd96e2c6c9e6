#include "core/gzip.h"

#include <zlib.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace core {
namespace {

constexpr std::array<std::string_view, 4> kImageExtensions = {".png", ".gif", ".jpeg", ".jpg"};

bool wantsGzip(const http::Request& req) {
  if (req.headers.Value("Accept-Encoding").find("gzip") == std::string::npos) return false;
  if (req.headers.Value("Connection").find("Upgrade") != std::string::npos) return false;
  for (std::string_view ext : kImageExtensions) {
    if (std::string_view(req.path).ends_with(ext)) return false;
  }
  return true;
}

// Deflate states are large (a quarter of a megabyte each, mostly the window and hash tables), and
// allocating one per answer costs page faults and unmapping far above the compression of a small
// body. Finished states wait here for the next answer, reset rather than rebuilt.
class DeflatePool {
 public:
  ~DeflatePool() {
    for (z_stream* zs : free_) {
      deflateEnd(zs);
      delete zs;
    }
  }
  // A state ready for a new gzip stream, or nullptr when zlib cannot make one.
  z_stream* take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        z_stream* zs = free_.back();
        free_.pop_back();
        return zs;
      }
    }
    auto zs = std::make_unique<z_stream>();
    // 15 window bits + 16: a gzip wrapper rather than zlib's own. Memory level 5 rather than the
    // default 8: every reset clears the hash heads, 64 KB at level 8 and 8 KB at 5, which was the
    // largest single cost of compressing a small answer; answers come out within 1% of the size.
    if (deflateInit2(zs.get(), Z_BEST_SPEED, Z_DEFLATED, 15 + 16, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      return nullptr;
    }
    return zs.release();
  }
  void give(z_stream* zs) {
    if (deflateReset(zs) == Z_OK) {
      std::lock_guard lock(mu_);
      if (free_.size() < kKept) {
        free_.push_back(zs);
        return;
      }
    }
    deflateEnd(zs);
    delete zs;
  }

 private:
  static constexpr size_t kKept = 64;
  static constexpr int kMemLevel = 5;
  std::mutex mu_;
  std::vector<z_stream*> free_;
};

DeflatePool& deflatePool() {
  static auto* pool = new DeflatePool();  // never destroyed: answers may finish during exit
  return *pool;
}

// Decides at the first body byte (or flush) whether the answer is compressed: only then are the
// status and the start of the body known. Until then nothing is committed on the inner writer, so
// an empty answer stays a plain empty answer and a failed request can still be answered plainly.
class GzipWriter final : public http::ResponseWriter {
 public:
  explicit GzipWriter(std::shared_ptr<http::ResponseWriter> inner) : inner_(std::move(inner)) {}
  ~GzipWriter() override {
    if (zs_ != nullptr) deflatePool().give(zs_);
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  http::Headers& Header() override { return inner_->Header(); }

  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    if (!written_) inner_->WriteHeader(status);
  }

  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    written_ = true;
    if (data.empty() || finished_) return;
    if (mode_ == Mode::Undecided) {
      bool alreadyGzip = data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
                         static_cast<unsigned char>(data[1]) == 0x8b;
      if (inner_->Status() >= 400 || alreadyGzip || !startCompression()) mode_ = Mode::Plain;
    }
    size_ += data.size();
    if (mode_ == Mode::Plain) {
      inner_->Write(data);
      return;
    }
    deflateInto(data, Z_NO_FLUSH);
  }

  void Flush() override {
    std::lock_guard lock(mu_);
    written_ = true;
    if (!finished_) {
      // A stream flushed before its first event is compressed from the start.
      if (mode_ == Mode::Undecided) {
        mode_ = inner_->Status() < 400 && startCompression() ? Mode::Compress : Mode::Plain;
      }
      if (mode_ == Mode::Compress) deflateInto({}, Z_SYNC_FLUSH);
    }
    inner_->Flush();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    finishLocked();
    if (!closed_) {
      closed_ = true;
      inner_->Close();
    }
  }

  // Writes the gzip trailer without closing the inner writer (the engine closes that one).
  void Finish() {
    std::lock_guard lock(mu_);
    finishLocked();
  }

  int Status() const override { return inner_->Status(); }
  bool Written() const override {
    std::lock_guard lock(mu_);
    return written_ || inner_->Written();
  }
  size_t Size() const override {
    std::lock_guard lock(mu_);
    return size_;
  }
  bool ClientGone() const override { return inner_->ClientGone(); }
  void OnClientGone(std::function<void()> f) override { inner_->OnClientGone(std::move(f)); }

 private:
  enum class Mode { Undecided, Compress, Plain };

  bool startCompression() {
    zs_ = deflatePool().take();
    if (zs_ == nullptr) return false;
    mode_ = Mode::Compress;
    http::Headers& h = inner_->Header();
    h.Set("Content-Encoding", "gzip");
    h.Add("Vary", "Accept-Encoding");
    h.Del("Content-Length");
    return true;
  }

  void deflateInto(std::string_view data, int flush) {
    zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_->avail_in = static_cast<uInt>(data.size());
    std::array<char, 16384> out;
    do {
      zs_->next_out = reinterpret_cast<Bytef*>(out.data());
      zs_->avail_out = static_cast<uInt>(out.size());
      int rc = deflate(zs_, flush);
      if (rc == Z_STREAM_ERROR) return;
      size_t produced = out.size() - zs_->avail_out;
      if (produced > 0) inner_->Write(std::string_view(out.data(), produced));
    } while (zs_->avail_out == 0);
  }

  void finishLocked() {
    if (finished_) return;
    finished_ = true;
    if (mode_ != Mode::Compress) return;
    deflateInto({}, Z_FINISH);
  }

  std::shared_ptr<http::ResponseWriter> inner_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::Undecided;
  z_stream* zs_ = nullptr;  // from the pool while compressing
  bool written_ = false;
  bool finished_ = false;
  bool closed_ = false;
  size_t size_ = 0;
};

}  // namespace

http::HandlerFunc Gzip() {
  return [](http::Context& c) {
    if (!wantsGzip(c.Req())) return;

    std::shared_ptr<http::ResponseWriter> inner = c.WriterPtr();
    auto gz = std::make_shared<GzipWriter>(inner);
    c.SetWriter(gz);
    // Restored on every way out, so that earlier steps (the recovery's error answer) write to
    // the writer they installed; compression only touched it once a body byte went out.
    struct Restore {
      http::Context& c;
      std::shared_ptr<http::ResponseWriter> inner;
      ~Restore() { c.SetWriter(inner); }
    } restore{c, inner};
    c.Next();
    // A detached stream keeps the wrapper; its owner closes it, which finishes the gzip data.
    if (!c.Detached()) gz->Finish();
  };
}

}  // namespace core
