#pragma once
// AWS Signature Version 4: canonical request, string to sign and the Authorization header.
// Pure functions over the request's parts; the S3 client and the credential chain call them.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace AWSHelpers {

struct Credentials {
  std::string accessKeyID;
  std::string secretAccessKey;  // never logged
  std::string sessionToken;     // empty for long-term keys; never logged
};

using NameValues = std::vector<std::pair<std::string, std::string>>;

struct SignInput {
  std::string method;
  std::string canonicalURI;  // the path exactly as sent (already percent-encoded)
  NameValues query;          // decoded names and values
  NameValues headers;        // as sent; must hold host and x-amz-date
  std::string payloadHash;   // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

struct SignOutput {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaders;
  std::string signature;
  std::string authorization;  // the Authorization header's value
};

// amzDate is the request's x-amz-date, "YYYYMMDDTHHMMSSZ".
SignOutput SignV4(const SignInput& in, const Credentials& creds, std::string_view region, std::string_view service,
                  std::string_view amzDate);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string AmzDate(std::chrono::system_clock::time_point t);

// RFC 3986 percent-encoding: unreserved characters stay, everything else becomes %XX (upper case).
std::string URIEncode(std::string_view s, bool encodeSlash);

std::string SHA256Hex(std::string_view data);
std::string MD5Base64(std::string_view data);

}  // namespace AWSHelpers
