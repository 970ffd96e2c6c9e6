/*
 * Turns each S3 operation into a signed HTTP request and its answer into plain values. The public
 * methods fill a Call and hand it to do_, which checks the names, builds the URL, signs, sends and
 * retries, and gives back a 2xx Answer or an error. XML is written and read as plain text, so
 * names put into a request body go through xmlEscape and answer values come back through
 * XMLValues. A multipart upload runs create, upload parts, then complete or abort, with the upload
 * id and the ETags held by the caller between the calls.
 */
#include "AWSHelpers/s3_client.h"
#include "base/fiber.h"

#include <charconv>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "AWSHelpers/sigv4.h"
#include "AWSHelpers/transport.h"
#include "base/quote.h"

namespace AWSHelpers {
namespace {

constexpr std::string_view kService = "s3";
// The payload hash signed for a request without a body. It must equal SHA256Hex of zero bytes,
// because do_ uses it in place of that call.
constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Writes one code point as one to four bytes. 0xE9 falls in the two-byte range: 0xC0 | 3 gives
// 0xC3, then 0x80 | 0x29 gives 0xA9. A value of 0x110000 or more appends nothing, so such a
// reference vanishes from the text.
void appendUTF8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes in a single pass, so the output of one entity is never read as the start of another:
// &amp;lt; gives the four characters &lt; and not a less-than sign. An ampersand with no semicolon
// anywhere after it is kept as it is.
std::string xmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    auto semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out.push_back(s[i]);
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out.push_back('&');
    else if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (ent.size() > 1 && ent[0] == '#') {
      // The digits of #x41 start at index 2 and are read in base 16, those of #65 at index 1 in
      // base 10; both give A. They are copied because strtoul needs a terminated string.
      bool hexForm = ent[1] == 'x' || ent[1] == 'X';
      std::string digits(ent.substr(hexForm ? 2 : 1));
      appendUTF8(out, std::strtoul(digits.c_str(), nullptr, hexForm ? 16 : 10));
    } else {
      // An unknown entity is copied whole, with its ampersand and semicolon.
      out.append(s.substr(i, semi - i + 1));
    }
    // Stops on the semicolon; the loop's own increment steps past it.
    i = semi;
  }
  return out;
}

bool transient(long status) { return status == 500 || status == 502 || status == 503 || status == 504; }

// Used by do_ for the key in the path, and by DeleteObjects for the keys in its body, which do_
// does not look into.
base::Status checkKey(std::string_view op, std::string_view key) {
  if (IsPlainObjectKey(key)) return {};
  return base::Fail(fmt::format("operation error S3: {}, invalid object key {}", op, base::Quoted(key)), "s3");
}

}  // namespace

// Walks the key one segment at a time. For "a/b" the segments are "a" and "b" and the key passes.
// For "a/" the second start equals the key's size, where substr is still allowed and gives an
// empty segment, so the key is refused.
bool IsPlainObjectKey(std::string_view key) {
  if (key.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    const std::string_view segment = key.substr(start, slash - start);  // to the end when no slash follows
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Searches for the exact opening tag as text. An element written with attributes is therefore not
// matched, and nesting is ignored: matches from any depth come back in document order. The
// brackets in the search text keep Key from matching a longer name such as KeyCount. An opening
// tag that is never closed ends the search, and the values found before it are returned.
std::vector<std::string> XMLValues(std::string_view xml, std::string_view element) {
  std::vector<std::string> out;
  const std::string open = "<" + std::string(element) + ">";
  const std::string close = "</" + std::string(element) + ">";
  size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string_view::npos) {
    size_t start = pos + open.size();
    size_t end = xml.find(close, start);
    if (end == std::string_view::npos) break;
    out.push_back(xmlUnescape(xml.substr(start, end - start)));
    pos = end + close.size();
  }
  return out;
}

// One operation's request before signing. The string_view fields borrow from the caller, so the
// strings behind them, including a body built in the calling method, must live until do_ returns.
struct S3Client::Call {
  std::string_view op;  // the operation's name in error texts
  std::string method;
  std::string_view bucket;
  std::string_view key;
  bool bucketCall = false;  // addresses the bucket (list, batch delete): no key
  // Names and values are held unencoded. do_ encodes them for the URL and SignV4 for the
  // signature, so encoding them here would encode them twice.
  NameValues query;
  NameValues headers;
  std::string_view body;
};

struct S3Client::Answer {
  internal::HTTPResponse resp;
};

// Settles the addressing once for the client's life. Without an endpoint hostPort_ stays empty and
// do_ makes the host from bucket and region. config must not be null, as it is read at once.
S3Client::S3Client(std::shared_ptr<const AWSConfig> config) : config_(std::move(config)) {
  std::string_view ep = config_->s3Endpoint;
  if (ep.empty()) {
    scheme_ = "https";
    return;
  }
  // A configured endpoint (a local or compatible server) is addressed path-style.
  pathStyle_ = true;
  // An endpoint written without a scheme is taken as https.
  scheme_ = ep.starts_with("http://") ? "http" : "https";
  if (auto p = ep.find("://"); p != std::string_view::npos) ep.remove_prefix(p + 3);
  // Only the part before the first slash is kept, so a path in the endpoint has no effect.
  hostPort_ = std::string(ep.substr(0, ep.find('/')));
}

// Runs one operation to its end. The address and payload hash are computed once; each attempt then
// fetches credentials, signs and sends. Transport errors and transient statuses lead to the next
// attempt, while any other failure status leaves the loop. The error of the last attempt made is
// the one returned.
base::Result<S3Client::Answer> S3Client::do_(const Call& call) {
  // Checked here, before anything is sent, so that no verb can name the bucket or the service by mistake.
  if (call.bucket.empty() || call.bucket.find('/') != std::string_view::npos) {
    return base::Fail(fmt::format("operation error S3: {}, invalid bucket name {}", call.op, base::Quoted(call.bucket)),
                      "s3");
  }
  if (!call.bucketCall) {
    if (auto st = checkKey(call.op, call.key); !st) return std::unexpected(st.error());
  }
  // Host and path: virtual-hosted on AWS for names that can be host labels, path-style otherwise.
  std::string host, path;
  // Slashes stay as they are, so the key "a b/c" becomes "a%20b/c". The same encoded path goes
  // into the URL and into the signature; if the two differed, the service would compute another
  // signature and reject the request.
  const std::string encodedKey = URIEncode(call.key, false);
  // A wildcard TLS certificate covers a single host label, so a bucket name with a dot would not
  // match it as a subdomain. Such a bucket is put in the path of the regional host instead.
  const bool dnsName = call.bucket.find('.') == std::string_view::npos;
  if (pathStyle_ || !dnsName) {
    host = pathStyle_ ? hostPort_ : fmt::format("s3.{}.amazonaws.com", config_->region);
    path = "/" + URIEncode(call.bucket, true) + (call.bucketCall ? "" : "/" + encodedKey);
  } else {
    host = fmt::format("{}.s3.{}.amazonaws.com", call.bucket, config_->region);
    // A bucket call has no key, which leaves the path as a single slash.
    path = "/" + encodedKey;
  }
  // The URL keeps the caller's order, as SignV4 sorts a copy of its own. A parameter without a
  // value still gets its equals sign, as in "?delete=", which is also its canonical form.
  std::string query;
  for (const auto& [k, v] : call.query) {
    query += query.empty() ? "?" : "&";
    query += URIEncode(k, true) + "=" + URIEncode(v, true);
  }
  const std::string url = scheme_ + "://" + host + path + query;
  // Hashed outside the loop because the body is the same on every attempt, unlike the date.
  const std::string payloadHash = call.body.empty() ? std::string(kEmptySHA256) : SHA256Hex(call.body);

  base::Error last;
  // With a maxAttempts of 0 or less one attempt is still made, so last has been set whenever the
  // loop is left without a return.
  const int attempts = std::max(1, config_->maxAttempts);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // The wait doubles: nothing before attempt 1, then 100, 200 and 400 ms before attempts 2, 3
    // and 4.
    if (attempt > 1) base::fiber::SleepFor(std::chrono::milliseconds(100) * (1 << (attempt - 2)));
    // Asked for on every attempt. A failure here is returned at once, without a further attempt.
    auto creds = config_->credentials->Retrieve();
    if (!creds) return std::unexpected(creds.error());

    // The signature's time is the service's wall clock, not the process's test-settable clock.
    const std::string amzDate = AmzDate(std::chrono::system_clock::now());
    // The headers below are added to a copy of the call's, so a retry does not carry the date or
    // token of the attempt before it.
    SignInput in{.method = call.method, .canonicalURI = path, .query = call.query, .headers = call.headers,
                 .payloadHash = payloadHash};
    in.headers.emplace_back("host", host);
    in.headers.emplace_back("x-amz-date", amzDate);
    in.headers.emplace_back("x-amz-content-sha256", payloadHash);
    // The session token of temporary credentials has to be among the signed headers, so it is
    // added before SignV4 runs.
    if (!creds->sessionToken.empty()) in.headers.emplace_back("x-amz-security-token", creds->sessionToken);
    SignOutput sig = SignV4(in, *creds, config_->region, kService, amzDate);

    internal::HTTPRequest req{.method = call.method, .url = url, .body = call.body};
    // What is sent must carry the values that were signed. The host is not passed on, since the
    // URL already holds it; Authorization is added afterwards because it contains the signature
    // and cannot be part of it.
    for (const auto& h : in.headers) {
      if (h.first != "host") req.headers.push_back(h);
    }
    req.headers.emplace_back("Authorization", sig.authorization);

    auto resp = internal::Send(req);
    if (!resp) {
      last = resp.error().Wrap(fmt::format("operation error S3: {}, ", call.op));
      continue;
    }
    if (resp->status >= 200 && resp->status < 300) return Answer{std::move(*resp)};
    auto codes = XMLValues(resp->body, "Code");
    auto messages = XMLValues(resp->body, "Message");
    // An answer without a Code element is named by its status: 404 gives NotFound, anything else
    // UnknownError.
    std::string code = codes.empty() ? std::string(resp->status == 404 ? "NotFound" : "UnknownError") : codes[0];
    std::string message = messages.empty() ? std::string{} : messages[0];
    last = base::Error(fmt::format("operation error S3: {}, https response error StatusCode: {}, api error {}: {}",
                                   call.op, resp->status, code, message),
                       "s3", static_cast<int>(resp->status));
    if (!transient(resp->status)) break;
  }
  return std::unexpected(last);
}

base::Status S3Client::PutObject(std::string_view bucket, std::string_view key, std::string_view body,
                                 std::string_view contentType) {
  Call c{.op = "PutObject", .method = "PUT", .bucket = bucket, .key = key, .body = body};
  c.headers.emplace_back("Content-Length", std::to_string(body.size()));
  if (!contentType.empty()) c.headers.emplace_back("Content-Type", std::string(contentType));
  auto a = do_(c);
  if (!a) return std::unexpected(a.error());
  return {};
}

base::Result<std::string> S3Client::GetObject(std::string_view bucket, std::string_view key) {
  auto a = do_(Call{.op = "GetObject", .method = "GET", .bucket = bucket, .key = key});
  if (!a) return std::unexpected(a.error());
  return std::move(a->resp.body);
}

base::Result<S3Client::Object> S3Client::GetObjectWithInfo(std::string_view bucket, std::string_view key) {
  auto a = do_(Call{.op = "GetObject", .method = "GET", .bucket = bucket, .key = key});
  if (!a) return std::unexpected(a.error());
  Object o;
  // Header names are matched exactly, in lower case.
  for (const auto& [name, value] : a->resp.headers) {
    if (name == "content-type") o.contentType = value;
    if (name == "content-length") {
      uint64_t n = 0;
      // The length is taken only when the whole value is a number that fits in 64 bits. "42" is
      // accepted; "42x", an empty value or an overflow leaves contentLength unset.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) o.contentLength = n;
    }
  }
  o.body = std::move(a->resp.body);
  return o;
}

base::Status S3Client::DeleteObject(std::string_view bucket, std::string_view key) {
  auto a = do_(Call{.op = "DeleteObject", .method = "DELETE", .bucket = bucket, .key = key});
  if (!a) return std::unexpected(a.error());
  return {};
}

// All keys are checked before the body is built, so one bad key refuses the whole batch and
// nothing is deleted. A 2xx answer can still report failures for single keys, so a caller that
// cares must compare the returned count with keys.size().
base::Result<size_t> S3Client::DeleteObjects(std::string_view bucket, const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    if (auto st = checkKey("DeleteObjects", k); !st) return std::unexpected(st.error());
  }
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& k : keys) body += "<Object><Key>" + xmlEscape(k) + "</Key></Object>";
  body += "</Delete>";
  Call c{.op = "DeleteObjects", .method = "POST", .bucket = bucket, .bucketCall = true, .query = {{"delete", ""}},
         .body = body};
  c.headers.emplace_back("Content-Type", "application/xml");
  // S3 checks this digest against the body it receives, so body must not change after this line.
  c.headers.emplace_back("Content-MD5", MD5Base64(body));
  auto a = do_(c);
  if (!a) return std::unexpected(a.error());
  size_t deleted = 0;
  // Each step moves 9 characters, the length of the tag searched for.
  for (size_t pos = 0; (pos = a->resp.body.find("<Deleted>", pos)) != std::string::npos; pos += 9) ++deleted;
  return deleted;
}

base::Result<S3Client::ListPage> S3Client::ListObjectsV2(std::string_view bucket, std::string_view prefix,
                                                         std::string_view continuationToken, int maxKeys) {
  return ListObjectsV2(bucket, prefix, {}, continuationToken, maxKeys);
}

base::Result<S3Client::ListPage> S3Client::ListObjectsV2(std::string_view bucket, std::string_view prefix,
                                                         std::string_view delimiter,
                                                         std::string_view continuationToken, int maxKeys) {
  Call c{.op = "ListObjectsV2", .method = "GET", .bucket = bucket, .bucketCall = true};
  if (!continuationToken.empty()) c.query.emplace_back("continuation-token", std::string(continuationToken));
  if (!delimiter.empty()) c.query.emplace_back("delimiter", std::string(delimiter));
  c.query.emplace_back("list-type", "2");
  if (maxKeys > 0) c.query.emplace_back("max-keys", std::to_string(maxKeys));
  // Sent even when empty, which lists the whole bucket.
  c.query.emplace_back("prefix", std::string(prefix));
  auto a = do_(c);
  if (!a) return std::unexpected(a.error());
  ListPage page;
  const std::string& body = a->resp.body;
  // Only the listed objects carry <Key>; common prefixes carry <Prefix>, as does the answer itself,
  // so the folders are read inside their own elements only.
  page.keys = XMLValues(body, "Key");
  for (const auto& block : XMLValues(body, "CommonPrefixes")) {
    for (auto& p : XMLValues(block, "Prefix")) page.commonPrefixes.push_back(std::move(p));
  }
  auto truncated = XMLValues(body, "IsTruncated");
  auto next = XMLValues(body, "NextContinuationToken");
  // Callers page until the token is empty, so one is handed on only when the answer also says that
  // it was cut short.
  if (!truncated.empty() && truncated[0] == "true" && !next.empty()) page.nextContinuationToken = next[0];
  return page;
}

base::Result<std::string> S3Client::CreateMultipartUpload(std::string_view bucket, std::string_view key,
                                                          std::string_view contentType) {
  Call c{.op = "CreateMultipartUpload", .method = "POST", .bucket = bucket, .key = key, .query = {{"uploads", ""}}};
  // The content type belongs to the whole object and is set here; UploadPart sends none.
  if (!contentType.empty()) c.headers.emplace_back("Content-Type", std::string(contentType));
  auto a = do_(c);
  if (!a) return std::unexpected(a.error());
  auto ids = XMLValues(a->resp.body, "UploadId");
  // Without an id the parts could not be sent, completed or aborted, so a 2xx answer lacking one
  // is a failure.
  if (ids.empty() || ids[0].empty()) return base::Fail("operation error S3: CreateMultipartUpload, no upload id", "s3");
  return ids[0];
}

base::Result<std::string> S3Client::UploadPart(std::string_view bucket, std::string_view key,
                                               std::string_view uploadID, int partNumber, std::string_view body) {
  Call c{.op = "UploadPart",
         .method = "PUT",
         .bucket = bucket,
         .key = key,
         .query = {{"partNumber", std::to_string(partNumber)}, {"uploadId", std::string(uploadID)}},
         .body = body};
  c.headers.emplace_back("Content-Length", std::to_string(body.size()));
  auto a = do_(c);
  if (!a) return std::unexpected(a.error());
  std::string etag = a->resp.Header("etag");
  // CompleteMultipartUpload has to name each part by its ETag, so a part without one counts as
  // failed.
  if (etag.empty()) return base::Fail("operation error S3: UploadPart, no ETag in the answer", "s3");
  return etag;
}

base::Status S3Client::CompleteMultipartUpload(std::string_view bucket, std::string_view key,
                                               std::string_view uploadID, const std::vector<std::string>& etags) {
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (size_t i = 0; i < etags.size(); ++i) {
    // Part numbers come from the position: etags[0] is part 1. The vector must therefore hold the
    // ETags in upload order without gaps. ETags usually include double quotes, which xmlEscape
    // turns into entities.
    body += fmt::format("<Part><ETag>{}</ETag><PartNumber>{}</PartNumber></Part>", xmlEscape(etags[i]), i + 1);
  }
  body += "</CompleteMultipartUpload>";
  Call c{.op = "CompleteMultipartUpload",
         .method = "POST",
         .bucket = bucket,
         .key = key,
         .query = {{"uploadId", std::string(uploadID)}},
         .body = body};
  c.headers.emplace_back("Content-Type", "application/xml");
  auto a = do_(c);
  if (!a) return std::unexpected(a.error());
  // The service can answer 200 and still report a failure in the body.
  if (a->resp.body.find("<Error>") != std::string::npos) {
    // do_ has already accepted the status, so this failure is not retried and is returned with
    // code 200.
    auto codes = XMLValues(a->resp.body, "Code");
    auto messages = XMLValues(a->resp.body, "Message");
    return base::Fail(fmt::format("operation error S3: CompleteMultipartUpload, api error {}: {}",
                                  codes.empty() ? "UnknownError" : codes[0], messages.empty() ? "" : messages[0]),
                      "s3", 200);
  }
  return {};
}

base::Status S3Client::AbortMultipartUpload(std::string_view bucket, std::string_view key,
                                            std::string_view uploadID) {
  // The uploadId parameter is what makes this an abort; the same DELETE without it would remove
  // the object stored under the key.
  auto a = do_(Call{.op = "AbortMultipartUpload",
                    .method = "DELETE",
                    .bucket = bucket,
                    .key = key,
                    .query = {{"uploadId", std::string(uploadID)}}});
  if (!a) return std::unexpected(a.error());
  return {};
}

}  // namespace AWSHelpers
