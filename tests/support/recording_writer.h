#pragma once
// Test doubles for driving an http::Engine in-process: a root ResponseWriter that records what a
// client would receive, and request builders.
//
// Header-only and built on "http/http.h": include it only from test binaries that link fb_http
// (never from tests/support/*.cpp, since fb_testsupport does not link it).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"

namespace testsupport {

// Records the answer as the transport would send it: the header fields as they were when the
// header was committed (first Write/Flush, or Close), the body bytes, and the body length at
// every flush. Header() stays the live set a handler edits.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    if (!committed_) status_ = status;
  }
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    commit();
    body_.append(data);
  }
  void Flush() override {
    std::lock_guard lock(mu_);
    commit();
    flushedAt_.push_back(body_.size());
  }
  void Close() override {
    std::lock_guard lock(mu_);
    commit();
    ++closes_;
    closed_.notify_all();
  }
  int Status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  bool Written() const override {
    std::lock_guard lock(mu_);
    return committed_;
  }
  size_t Size() const override {
    std::lock_guard lock(mu_);
    return body_.size();
  }
  bool ClientGone() const override { return false; }
  void OnClientGone(std::function<void()>) override {}

  // The header fields as committed; empty until the first Write, Flush or Close.
  const http::Headers& SentHeaders() const { return sent_; }
  std::string Body() const {
    std::lock_guard lock(mu_);
    return body_;
  }
  std::vector<size_t> FlushedAt() const {
    std::lock_guard lock(mu_);
    return flushedAt_;
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  // Waits until the answer is closed (a held answer is closed by a timer after the chain).
  bool WaitClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return closed_.wait_for(lock, timeout, [this] { return closes_ > 0; });
  }

 private:
  void commit() {
    if (committed_) return;
    committed_ = true;
    sent_ = headers_;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable closed_;
  http::Headers headers_;
  http::Headers sent_;
  int status_ = 200;
  bool committed_ = false;
  std::string body_;
  std::vector<size_t> flushedAt_;
  int closes_ = 0;
};

// A request as the transport hands it to the engine, from a client at 192.0.2.7 asking for
// api.test (unless a Host field says otherwise); target may carry a query.
inline http::Request MakeRequest(std::string method, std::string_view target,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::string(target);
  size_t q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  r.path = http::PercentDecode(r.rawPath, /*plusAsSpace=*/false);
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  r.host = "api.test";
  r.remoteAddr = "192.0.2.7";
  r.remotePort = 40000;
  for (auto& [name, value] : headers) {
    if (name == "Host") r.host = value;
    r.headers.Add(name, value);
  }
  if (!r.headers.Has("Host")) r.headers.Set("Host", r.host);
  return r;
}

// A request built from a request line alone, from a client at 192.0.2.10: no header fields and no
// host, with an optional body; target may carry a query.
inline http::Request MakeBareRequest(std::string method, std::string target, std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.path = http::PercentDecode(r.rawPath, /*plusAsSpace=*/false);
  r.body = std::move(body);
  r.remoteAddr = "192.0.2.10";
  return r;
}

// Serves req on a fresh writer and hands the writer back.
inline std::shared_ptr<RecordingWriter> Serve(http::Engine& engine, http::Request req) {
  auto w = std::make_shared<RecordingWriter>();
  engine.ServeHTTP(std::move(req), w);
  return w;
}

// What a writer holds once the engine is done with it; headers are the writer's live Header().
struct Answer {
  int status;
  std::string body;
  http::Headers headers;
  int closes;
};

inline Answer AnswerOf(RecordingWriter& w) { return Answer{w.Status(), w.Body(), w.Header(), w.Closes()}; }

inline Answer ServeAnswer(http::Engine& engine, http::Request req) { return AnswerOf(*Serve(engine, std::move(req))); }

// Serves a bare request (see MakeBareRequest).
inline Answer ServeAnswer(http::Engine& engine, std::string method, std::string target, std::string body = {}) {
  return ServeAnswer(engine, MakeBareRequest(std::move(method), std::move(target), std::move(body)));
}

}  // namespace testsupport
