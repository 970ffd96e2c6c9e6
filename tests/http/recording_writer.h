/*
 * Runs requests through an engine without a socket: a request built from method and target is
 * served into an in-memory writer, whose state is then copied into a plain answer.
 */
#pragma once
// A ResponseWriter that keeps the answer in memory, for tests that call Engine::ServeHTTP.
#include <memory>
#include <string>

#include "http/http.h"

namespace httptest {

class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  // The last status set before the first Write or Flush, even an empty Write, wins; later ones are
  // ignored.
  void WriteHeader(int s) override {
    if (!written) status = s;
  }
  void Write(std::string_view d) override {
    written = true;
    body.append(d);
  }
  void Flush() override { written = true; }
  void Close() override { ++closes; }
  int Status() const override { return status; }
  bool Written() const override { return written; }
  size_t Size() const override { return body.size(); }
  bool ClientGone() const override { return false; }
  // The callback is dropped, as ClientGone stays false here.
  void OnClientGone(std::function<void()>) override {}

  http::Headers headers;
  int status = 200;
  bool written = false;
  std::string body;
  int closes = 0;
};

// A request as the transport builds it from a request line.
inline http::Request MakeRequest(std::string method, std::string target, std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  // Without a '?', q is npos and this takes the whole target; "/a?x=1" gives "/a", then "x=1" as
  // rawQuery.
  r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.path = http::PercentDecode(r.rawPath, false);
  r.body = std::move(body);
  r.remoteAddr = "192.0.2.10";
  return r;
}

struct Answer {
  int status;
  std::string body;
  http::Headers headers;
  int closes;
};

inline Answer Serve(http::Engine& e, http::Request r) {
  auto w = std::make_shared<RecordingWriter>();
  e.ServeHTTP(std::move(r), w);
  // A snapshot taken when ServeHTTP returns: anything written later through a writer still held is
  // not in it.
  return Answer{w->status, w->body, w->headers, w->closes};
}

inline Answer Serve(http::Engine& e, std::string method, std::string target, std::string body = {}) {
  return Serve(e, MakeRequest(std::move(method), std::move(target), std::move(body)));
}

}  // namespace httptest
