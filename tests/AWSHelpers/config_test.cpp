// The credential chain: environment, then the shared files' profile, then the machine role from a
// fake instance metadata service on loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "AWSHelpers/aws_config.h"

namespace {

// SetUp and TearDown both walk this list, so a variable that a test sets but that is not listed
// here would leak into the tests after it. HOME is listed because SetUp redirects it.
const char* const kVars[] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION",
                             "AWS_DEFAULT_REGION", "AWS_PROFILE", "AWS_DEFAULT_PROFILE",
                             "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE", "AWS_EC2_METADATA_SERVICE_ENDPOINT",
                             "AWS_EC2_METADATA_DISABLED", "HOME"};

// Clears the chain's variables for one test and puts them back afterwards.
class CredentialChain : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is saved before the variable is cleared. One that was not set gets no entry in
    // saved_, so TearDown leaves it unset instead of giving it an empty value.
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    // The process id keeps test processes that run at once apart. Tests within one process reuse
    // the same path, which works because TearDown removes the directory each time.
    dir_ = std::filesystem::temp_directory_path() / ("aws-chain-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("HOME", dir_.c_str(), 1);  // no ~/.aws of the machine
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  }
  void TearDown() override {
    // Everything is unset before the saved values return; otherwise a variable set by the test but
    // absent from saved_ would stay behind.
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned. A second call with the same name replaces the content.
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

  std::map<std::string, std::string> saved_;
  std::filesystem::path dir_;
};

TEST_F(CredentialChain, EnvironmentKeysComeFirst) {
  ::setenv("AWS_ACCESS_KEY_ID", "AKENV", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "secret-env", 1);
  ::setenv("AWS_SESSION_TOKEN", "tok", 1);
  ::setenv("AWS_DEFAULT_REGION", "eu-central-1", 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", write("creds", "[default]\naws_access_key_id = AKFILE\n"
                                                         "aws_secret_access_key = secret-file\n").c_str(), 1);
  // Both sources hold a complete key pair here, so getting AKENV rather than AKFILE shows which
  // one wins. The region can only come from AWS_DEFAULT_REGION, as SetUp cleared AWS_REGION.
  auto cfg = AWSHelpers::internal::loadConfigUncached();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ((*cfg)->region, "eu-central-1");
  auto c = (*cfg)->credentials->Retrieve();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->accessKeyID, "AKENV");
  EXPECT_EQ(c->secretAccessKey, "secret-env");
  EXPECT_EQ(c->sessionToken, "tok");
}

// The same profile is headed [other] in the credentials file but [profile other] in the config
// file. Spaces around names and values must be dropped, and only the first '=' of a line
// separates: "aws_secret_access_key = s/other+=" has to give "s/other+=".
TEST_F(CredentialChain, SharedFilesGiveTheProfilesKeysAndRegion) {
  ::setenv("AWS_SHARED_CREDENTIALS_FILE",
           write("creds", "# keys\n[default]\naws_access_key_id=AKDEF\naws_secret_access_key=s-def\n\n"
                          "[other]\n  aws_access_key_id = AKOTHER  \naws_secret_access_key = s/other+=\n")
               .c_str(),
           1);
  ::setenv("AWS_CONFIG_FILE", write("config", "[default]\nregion = us-west-2\n[profile other]\nregion = eu-west-1\n").c_str(), 1);

  struct Case {
    const char* profile;  // nullptr: none set
    const char* key;
    const char* secret;
    const char* region;
  };
  // The case without a profile must stay first: the loop sets AWS_PROFILE but does not unset it
  // again.
  for (const Case& c : {Case{nullptr, "AKDEF", "s-def", "us-west-2"}, Case{"other", "AKOTHER", "s/other+=", "eu-west-1"}}) {
    SCOPED_TRACE(c.profile == nullptr ? "default" : c.profile);
    if (c.profile != nullptr) ::setenv("AWS_PROFILE", c.profile, 1);
    auto cfg = AWSHelpers::internal::loadConfigUncached();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
    EXPECT_EQ((*cfg)->region, c.region);
    auto creds = (*cfg)->credentials->Retrieve();
    ASSERT_TRUE(creds.has_value());
    EXPECT_EQ(creds->accessKeyID, c.key);
    EXPECT_EQ(creds->secretAccessKey, c.secret);
  }

  ::setenv("AWS_PROFILE", "nobody", 1);
  // A profile found in neither file fails the load itself, instead of falling back to [default] or
  // waiting for Retrieve.
  auto missing = AWSHelpers::internal::loadConfigUncached();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "failed to get shared config profile, nobody");
}

TEST_F(CredentialChain, NoKeysAndNoMetadataServiceIsAnErrorAtFirstUse) {
  // SetUp leaves an empty home directory and a disabled metadata service, so no source has keys.
  // Loading still succeeds, with us-east-1 as the region, and the error comes only from Retrieve.
  auto cfg = AWSHelpers::internal::loadConfigUncached();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ((*cfg)->region, "us-east-1");
  auto c = (*cfg)->credentials->Retrieve();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is("aws.credentials"));
}

// A fake instance metadata service: one answer per connection, then close.
class FakeMetadata {
 public:
  using Handler = std::function<std::pair<int, std::string>(const std::string& method, const std::string& path,
                                                            const std::string& head)>;
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for URL(). The
  // socket listens before the thread starts, so a client that connects right after construction
  // waits in the backlog.
  explicit FakeMetadata(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set first so that the loop ends after a request in progress, and the shutdown
  // wakes an accept that is waiting. The join keeps handler_ alive for as long as the thread may
  // call it.
  ~FakeMetadata() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // A request can arrive in several pieces, so reading goes on until the blank line that ends
      // the headers.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      std::string method = head.substr(0, head.find(' '));
      // The path lies between the first two spaces. For "GET /a HTTP/1.1" the method has 3
      // characters, so the path starts at 4 and its length is 6 - 3 - 1 = 2.
      std::string path = head.substr(method.size() + 1, head.find(' ', method.size() + 1) - method.size() - 1);
      auto [status, body] = handler_(method, path, head);
      std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it on the test's thread while serve() reads it on its own;
  // requests_ crosses threads the other way.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST_F(CredentialChain, MachineRoleCredentialsAreFetchedWithASessionTokenAndKeptUntilNearExpiry) {
  std::string expiration = "2099-01-01T00:00:00Z";
  std::atomic<int> roleFetches{0};
  // The handler runs on the server's thread and captures by reference, so the test can change the
  // expiration while the service runs. With no declared return type, each return has to build the
  // same pair of int and std::string.
  FakeMetadata imds([&](const std::string& method, const std::string& path, const std::string& head) {
    if (method == "PUT" && path == "/latest/api/token") return std::pair{200, std::string("TOKEN123")};
    // A client that skipped the PUT for the token gets 401 for everything else, so success below
    // proves the token was fetched and sent.
    if (head.find("X-aws-ec2-metadata-token: TOKEN123") == std::string::npos) return std::pair{401, std::string()};
    // The role name ends in a newline that must be trimmed before it goes into the next path, or
    // the request would end at the 404.
    if (path == "/latest/meta-data/iam/security-credentials/") return std::pair{200, std::string("app-role\n")};
    if (path == "/latest/meta-data/iam/security-credentials/app-role") {
      ++roleFetches;
      return std::pair{200, std::string(R"({"Code":"Success","AccessKeyId":"ASIAROLE","SecretAccessKey":"role-secret",)"
                                        R"("Token":"role-token","Expiration":")") +
                                expiration + "\"}"};
    }
    return std::pair{404, std::string()};
  });
  ::unsetenv("AWS_EC2_METADATA_DISABLED");
  ::setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.URL().c_str(), 1);

  auto cfg = AWSHelpers::internal::loadConfigUncached();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  auto c = (*cfg)->credentials->Retrieve();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->accessKeyID, "ASIAROLE");
  EXPECT_EQ(c->secretAccessKey, "role-secret");
  EXPECT_EQ(c->sessionToken, "role-token");
  ASSERT_TRUE((*cfg)->credentials->Retrieve().has_value());
  EXPECT_EQ(roleFetches, 1);  // far from expiry: kept

  // Credentials within minutes of expiry are fetched again on the next use.
  expiration = "2000-01-01T00:00:00Z";
  // A new config is needed because the first one still holds credentials that last until 2099.
  // These have already expired, so both calls fetch: 1 + 2 = 3.
  auto cfg2 = AWSHelpers::internal::loadConfigUncached();
  ASSERT_TRUE((*cfg2)->credentials->Retrieve().has_value());
  ASSERT_TRUE((*cfg2)->credentials->Retrieve().has_value());
  EXPECT_EQ(roleFetches, 3);
}

}  // namespace
