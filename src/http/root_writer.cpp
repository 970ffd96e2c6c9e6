// What the HTTP/1.1 and HTTP/2 root writers share.
#include "http/writer_impl.h"

namespace http::internal {

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (char ch : n) {
    auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b >= 0x7f || ch == ':') return false;
  }
  return true;
}

void RootWriter::WriteHeader(int status) {
  if (status < 100 || status > 999) return;
  std::lock_guard lock(mu_);
  // The last valid status before the first Write wins; after that, changes are ignored.
  if (!committed_) status_ = status;
}

void RootWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  committed_ = true;
  // Size counts bytes even when the next line drops them, and an empty write still commits the
  // status.
  size_ += data.size();
  if (bodyAllowedLocked() && !gone_.load()) buf_.append(data);
}

int RootWriter::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool RootWriter::Written() const {
  std::lock_guard lock(mu_);
  return committed_;
}

size_t RootWriter::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

void RootWriter::OnClientGone(std::function<void()> f) {
  std::unique_lock lock(mu_);
  if (goneFired_) {
    // f runs without the lock, since a callback that uses this writer would otherwise block on
    // mu_.
    lock.unlock();
    f();
    return;
  }
  goneCallbacks_.push_back(std::move(f));
}

void RootWriter::MarkClientGone() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    gone_.store(true);
    if (goneFired_) return;
    goneFired_ = true;
    // Emptied under the lock that sets goneFired_, so a callback is either in this list or run
    // directly by OnClientGone, never both.
    callbacks.swap(goneCallbacks_);
  }
  room_.NotifyAll();
  for (auto& f : callbacks) f();
}

void RootWriter::ReleaseQueued(size_t n) {
  {
    std::lock_guard lock(mu_);
    // Clamped because the unsigned count would wrap: releasing 10 with 4 queued leaves 0.
    queued_ -= std::min(n, queued_);
  }
  room_.NotifyAll();
}

void RootWriter::waitForRoomLocked(std::unique_lock<std::mutex>& lock) {
  // A lost client or a close also ends the wait, so returning does not prove there is room.
  room_.Wait(lock, [this] { return queued_ <= kMaxQueuedBytes || gone_.load() || closed_; });
}

}  // namespace http::internal
