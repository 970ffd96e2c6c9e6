// The HTTP/1.1 answer: one response with Content-Length, or once flushed a chunked stream.
#include "http/drain_impl.h"
#include "http/internal_impl.h"
#include "http/writer_impl.h"

namespace http::internal {

namespace {

// A line break in a value would let it start a header or the body of its own.
void appendHeaderValue(std::string& out, std::string_view v) {
  for (char ch : v) out.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
}

void appendChunk(std::string& out, std::string_view data) {
  out += fmt::format("{:x}\r\n", data.size());
  out.append(data);
  out += "\r\n";
}

}  // namespace

H1Writer::H1Writer(std::shared_ptr<ConnSink> sink, bool headRequest, int protoMinor, bool keepAlive)
    : RootWriter(headRequest), sink_(std::move(sink)), protoMinor_(protoMinor), keepAlive_(keepAlive) {}

H1Writer::~H1Writer() {
  // An owner that dropped a stream without closing it still ends the answer properly.
  std::unique_lock lock(mu_);
  if (!closed_) {
    lock.unlock();
    Close();
  }
}

bool H1Writer::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::string H1Writer::headLocked(Framing framing, size_t contentLength) {
  std::string h;
  h.reserve(256);
  std::string_view text = StatusText(status_);
  h += fmt::format("HTTP/1.1 {} ", status_);
  if (text.empty()) {
    h += fmt::format("status code {}", status_);
  } else {
    h += text;
  }
  h += "\r\n";

  // A stopping server ends each connection with its current answer.
  bool connClose = !keepAlive_ || framing == Framing::UntilClose || draining();
  // The transport decides whether the connection stays; a handler's "keep-alive" (the event
  // stream's) is written only while it does, "close" ends it.
  bool announceKeepAlive = protoMinor_ == 0;
  bool hasDate = false;
  std::optional<std::string> headLength;
  for (const auto& [k, v] : headers_.All()) {
    if (!validHeaderName(k)) continue;
    if (iequals(k, "Content-Length")) {
      if (head_) headLength = v;  // a HEAD answer may announce the length of the GET one
      continue;
    }
    if (iequals(k, "Transfer-Encoding")) continue;
    if (iequals(k, "Connection")) {
      if (iequals(trimSpace(v), "close")) connClose = true;
      if (iequals(trimSpace(v), "keep-alive")) announceKeepAlive = true;
      continue;
    }
    if (iequals(k, "Date")) hasDate = true;
    h += k;
    h += ": ";
    appendHeaderValue(h, v);
    h += "\r\n";
  }
  if (!hasDate) {
    h += "Date: ";
    h += currentHTTPDate();
    h += "\r\n";
  }
  const bool noBodyStatus = noBodyStatusLocked();
  if (framing == Framing::Chunked) {
    h += "Transfer-Encoding: chunked\r\n";
  } else if (framing == Framing::Length && !noBodyStatus) {
    h += "Content-Length: ";
    h += headLength ? *headLength : std::to_string(contentLength);
    h += "\r\n";
  }
  if (connClose) {
    h += "Connection: close\r\n";
    keepAlive_ = false;
  } else if (announceKeepAlive) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
  return h;
}

void H1Writer::sendLocked(std::string head, std::string body, bool last, bool withDone) {
  Outgoing out;
  size_t n = head.size() + body.size();
  out.head = std::move(head);
  out.body = std::move(body);
  out.last = last;
  out.close = !keepAlive_;
  if (withDone) {
    addQueuedLocked(n);
    out.done = [weak = weak_from_this(), n](bool) {
      if (auto self = weak.lock()) self->ReleaseQueued(n);
    };
  }
  sink_->Send(std::move(out));
}

void H1Writer::Flush() {
  std::unique_lock lock(mu_);
  if (closed_ || ClientGone()) return;
  committed_ = true;
  std::string head;
  if (!streaming_) {
    streaming_ = true;
    framing_ = head_ || !bodyAllowedLocked() ? Framing::Length
               : protoMinor_ == 0            ? Framing::UntilClose
                                             : Framing::Chunked;
    head = headLocked(framing_, 0);
  }
  std::string body;
  if (!buf_.empty()) {
    if (framing_ == Framing::Chunked) {
      appendChunk(body, buf_);
    } else {
      body = std::move(buf_);
    }
    buf_.clear();
  }
  if (head.empty() && body.empty()) return;
  sendLocked(std::move(head), std::move(body), false, true);
  waitForRoomLocked(lock);
}

void H1Writer::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  committed_ = true;
  if (!streaming_) {
    std::string head = headLocked(Framing::Length, size_);
    sendLocked(std::move(head), std::move(buf_), true, false);
  } else {
    std::string body;
    if (framing_ == Framing::Chunked) {
      if (!buf_.empty()) appendChunk(body, buf_);
      body += "0\r\n\r\n";
    } else {
      body = std::move(buf_);
    }
    sendLocked({}, std::move(body), true, false);
  }
  buf_.clear();
  room_.NotifyAll();
}

}  // namespace http::internal
