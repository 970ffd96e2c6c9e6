/*
 * Sends one HTTP request with libcurl and returns its status and body. DoOutboundRequest hands the
 * work to the blocking pool, where requestHere sets up a fresh handle, runs it to the end and
 * turns curl's result into a response or an error, while appendBody collects the body as it
 * arrives.
 */
#include "core/outbound_http.h"
#include "base/fiber.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace core {
namespace {

std::once_flag gCurlInit;
CURLcode gCurlInitResult = CURLE_OK;

struct bodySink {
  std::string* body;
  size_t limit;  // 0: none
  bool* truncated;
};

// Past the limit the transfer is stopped (curl reports a write error, which the caller turns
// back into a cut answer), so the rest of a long answer is never read.
size_t appendBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<bodySink*>(user);
  const size_t len = size * n;
  if (sink->limit == 0) {
    sink->body->append(data, len);
    return len;
  }
  // The min keeps the unsigned subtraction from wrapping. With limit 10, 8 bytes held and 5
  // arriving, room is 2: two bytes are kept, the answer is marked truncated and 0 is returned,
  // which stops curl.
  const size_t room = sink->limit - std::min(sink->limit, sink->body->size());
  if (len <= room) {
    sink->body->append(data, len);
    return len;
  }
  sink->body->append(data, room);
  *sink->truncated = true;
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

namespace {

base::Result<OutboundResponse> requestHere(const OutboundRequest& req) {
  std::call_once(gCurlInit, [] { gCurlInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (gCurlInitResult != CURLE_OK) {
    return base::Fail(fmt::format("http client: {}", curl_easy_strerror(gCurlInitResult)), "http.outbound");
  }
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return base::Fail("http client: cannot create a request", "http.outbound");
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    // curl sends a header without a value only when it is written "Name;"; "Name:" would drop the
    // header instead.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return base::Fail("http client: cannot add a header", "http.outbound");
    (void)headers.release();
    // Appending to a list returns the same head, so the old pointer is released first; a plain
    // reset would free the list still in use.
    headers.reset(next);
  }

  OutboundResponse res;
  long timeoutMs = static_cast<long>(req.timeout.count());
  if (auto err = req.deadline.Err()) return base::Fail(*err);
  if (req.deadline.HasLimit()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline.Remaining()).count();
    // curl takes 0 as no time limit, so a remainder under one millisecond becomes 1. With a
    // timeout of 5000 and 1200 left, 1200 applies.
    const long leftMs = std::max<long>(1, static_cast<long>(left));
    if (timeoutMs <= 0 || leftMs < timeoutMs) timeoutMs = leftMs;
  }
  bodySink sink{&res.body, req.maxBodyBytes, &res.truncated};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    // curl does not copy these bytes, so req.body must stay unchanged until the transfer ends. An
    // empty POST or PUT body is sent with length 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.connectTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  }
  if (timeoutMs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && res.truncated) rc = CURLE_OK;
  // A timeout after the deadline has passed is reported as the deadline's error, not curl's.
  if (rc == CURLE_OPERATION_TIMEDOUT && req.deadline.Err()) return base::Fail(*req.deadline.Err());
  if (rc != CURLE_OK) return base::Fail(fmt::format("http client: {}", curl_easy_strerror(rc)), "http.outbound");
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  return res;
}

}  // namespace

// A coroutine's request runs on the pool for blocking work, so the loop goes on meanwhile.
base::Result<OutboundResponse> DoOutboundRequest(const OutboundRequest& req) {
  return base::fiber::Blocking([&] { return requestHere(req); });
}

}  // namespace core
