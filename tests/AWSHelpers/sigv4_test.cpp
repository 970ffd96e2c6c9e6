// The signer against the published Signature Version 4 examples: the AWS test suite's requests
// (service "service") and the S3 documentation's examples (bucket examplebucket).
#include <gtest/gtest.h>

#include "AWSHelpers/sigv4.h"

namespace {

using AWSHelpers::Credentials;
using AWSHelpers::SignInput;

const Credentials kSuiteKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const Credentials kS3Keys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Vector {
  const char* name;
  SignInput in;
  const Credentials* keys;
  const char* service;
  const char* amzDate;
  const char* canonicalRequest;  // nullptr: not published with the example
  const char* stringToSign;      // nullptr: not published with the example
  const char* signature;
};

const Vector kVectors[] = {
    {"get-vanilla",
     {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
     &kSuiteKeys, "service", "20150830T123600Z",
     "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
     "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
     "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
    {"get-vanilla-query-order-key-case",
     {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}},
      {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
     &kSuiteKeys, "service", "20150830T123600Z",
     "GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
     "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     nullptr, "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
    {"post-vanilla",
     {"POST", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
     &kSuiteKeys, "service", "20150830T123600Z", nullptr, nullptr,
     "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
    {"s3 GET object with a range",
     {"GET", "/test.txt", {},
      {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash},
       {"x-amz-date", "20130524T000000Z"}},
      kEmptyHash},
     &kS3Keys, "s3", "20130524T000000Z",
     "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
     "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
     "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
     "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    {"s3 PUT object",
     {"PUT", "/test%24file.text", {},
      {{"Host", "examplebucket.s3.amazonaws.com"}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
       {"x-amz-date", "20130524T000000Z"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
       {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
      "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
     &kS3Keys, "s3", "20130524T000000Z", nullptr, nullptr,
     "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
    {"s3 GET bucket lifecycle",
     {"GET", "/", {{"lifecycle", ""}},
      {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", "20130524T000000Z"},
       {"x-amz-content-sha256", kEmptyHash}},
      kEmptyHash},
     &kS3Keys, "s3", "20130524T000000Z", nullptr, nullptr,
     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
    {"s3 GET bucket list",
     {"GET", "/", {{"max-keys", "2"}, {"prefix", "J"}},
      {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", "20130524T000000Z"},
       {"x-amz-content-sha256", kEmptyHash}},
      kEmptyHash},
     &kS3Keys, "s3", "20130524T000000Z", nullptr, nullptr,
     "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
};

TEST(SigV4, PublishedExamples) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto out = AWSHelpers::SignV4(v.in, *v.keys, "us-east-1", v.service, v.amzDate);
    if (v.canonicalRequest != nullptr) {
      EXPECT_EQ(out.canonicalRequest, v.canonicalRequest);
    }
    if (v.stringToSign != nullptr) {
      EXPECT_EQ(out.stringToSign, v.stringToSign);
    }
    EXPECT_EQ(out.signature, v.signature);
  }
}

TEST(SigV4, AuthorizationHeaderNamesScopeAndSignedHeaders) {
  auto out = AWSHelpers::SignV4(kVectors[3].in, kS3Keys, "us-east-1", "s3", "20130524T000000Z");
  EXPECT_EQ(out.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, EncodingAndHashes) {
  EXPECT_EQ(AWSHelpers::URIEncode("a b/c~d$e", false), "a%20b/c~d%24e");
  EXPECT_EQ(AWSHelpers::URIEncode("a b/c", true), "a%20b%2Fc");
  EXPECT_EQ(AWSHelpers::SHA256Hex("Welcome to Amazon S3."),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(AWSHelpers::MD5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(AWSHelpers::AmzDate(std::chrono::system_clock::from_time_t(1440938160)), "20150830T123600Z");
}

}  // namespace
