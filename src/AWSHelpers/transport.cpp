#include "AWSHelpers/transport.h"
#include "base/fiber.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace AWSHelpers::internal {
namespace {

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

size_t onBody(char* p, size_t size, size_t n, void* user) {
  static_cast<HTTPResponse*>(user)->body.append(p, size * n);
  return size * n;
}

size_t onHeader(char* p, size_t size, size_t n, void* user) {
  std::string_view line(p, size * n);
  auto* resp = static_cast<HTTPResponse*>(user);
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();  // a new response (after 100 Continue or a redirect)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  resp->headers.emplace_back(std::move(name), std::string(value));
  return size * n;
}

// One handle per thread keeps connections alive between calls of the same worker.
CURL* threadHandle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  thread_local std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  if (handle) curl_easy_reset(handle.get());
  return handle.get();
}

}  // namespace

std::string HTTPResponse::Header(std::string_view lowerName) const {
  for (const auto& [k, v] : headers) {
    if (k == lowerName) return v;
  }
  return {};
}

namespace {

// On the calling thread, with that thread's handle.
base::Result<HTTPResponse> sendHere(const HTTPRequest& req) {
  CURL* c = threadHandle();
  if (c == nullptr) return base::Fail("curl: cannot create a handle", "s3.transport");

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    add(k + ": " + v);
    if (k.size() == 12 && strncasecmp(k.c_str(), "content-type", 12) == 0) hasContentType = true;
  }
  // curl would otherwise add its own content type to a body and wait for 100 Continue on large ones.
  if (!hasContentType) add("Content-Type:");
  add("Expect:");

  HTTPResponse resp;
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // A transfer that moves less than one byte a second for a minute is dead.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Object keys are sent as given: "a/../b" names its own object, never "b".
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "PUT" || req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return base::Fail(std::string("curl: ") + curl_easy_strerror(rc), "s3.transport", rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace

// A coroutine's transfer runs on the pool for blocking work (with that thread's handle), so the
// loop goes on meanwhile.
base::Result<HTTPResponse> Send(const HTTPRequest& req) {
  return base::fiber::Blocking([&] { return sendHere(req); });
}

}  // namespace AWSHelpers::internal
