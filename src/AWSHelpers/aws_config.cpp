/*
 * Builds the process's cloud configuration from environment variables and the shared INI files,
 * and hands out credentials that are either fixed or fetched from the instance metadata service.
 * load() picks the profile, region and credential source once, without any network traffic; the
 * first request goes out when Retrieve() is called on a provider that has a metadata address.
 * Retrieve() and fetchRole() share the cached credentials and their expiry under one mutex, while
 * loadConfig() guards the shared configuration with another.
 */
#include "AWSHelpers/aws_config.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "AWSHelpers/transport.h"

namespace AWSHelpers {
namespace {

// Role credentials are replaced this long before they expire.
constexpr auto kRefreshAhead = std::chrono::minutes(5);
constexpr std::string_view kDefaultRegion = "us-east-1";
constexpr std::string_view kDefaultMetadataEndpoint = "http://169.254.169.254";

// An unset variable and one set to nothing both come back empty, so callers fall through to their
// next source in either case.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string{} : std::string{v};
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

using Section = std::map<std::string, std::string>;
using IniFile = std::map<std::string, Section>;

// The shared files' INI form: [section] lines, key = value lines, # and ; comments.
IniFile readIni(const std::string& path) {
  // A file that is missing or cannot be opened gives an empty result, not an error, because the
  // first getline already fails.
  IniFile out;
  std::ifstream in(path);
  std::string line, section;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    // Comments are recognized only as whole lines; a # or ; after a value stays part of the value.
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      section = trim(std::string_view(t).substr(1, t.size() - 2));
      // Creates the section even when no keys follow, so that an empty profile still counts as
      // existing in load().
      out[section];
      continue;
    }
    auto eq = t.find('=');
    // Keys ahead of the first section header belong to no profile and are dropped.
    if (eq == std::string::npos || section.empty()) continue;
    // Splits at the first equals sign only, so "key = ab=c" keeps "ab=c" as its value. A repeated
    // key takes the last value.
    out[section][trim(std::string_view(t).substr(0, eq))] = trim(std::string_view(t).substr(eq + 1));
  }
  return out;
}

// Empty when neither the override nor HOME is set; load() then skips the file.
std::string homeFile(const char* override, const char* name) {
  std::string p = env(override);
  if (!p.empty()) return p;
  std::string home = env("HOME");
  return home.empty() ? std::string{} : home + "/.aws/" + name;
}

// The pointer refers into f, so the IniFile must outlive it.
const Section* findSection(const IniFile& f, const std::string& name) {
  auto it = f.find(name);
  return it == f.end() ? nullptr : &it->second;
}

std::string value(const Section* s, const char* key) {
  if (s == nullptr) return {};
  auto it = s->find(key);
  return it == s->end() ? std::string{} : it->second;
}

base::Result<std::shared_ptr<const AWSConfig>> load() {
  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = env("AWS_DEFAULT_PROFILE");
  const bool explicitProfile = !profile.empty();
  if (!explicitProfile) profile = "default";

  IniFile credFile, confFile;
  if (auto p = homeFile("AWS_SHARED_CREDENTIALS_FILE", "credentials"); !p.empty()) credFile = readIni(p);
  if (auto p = homeFile("AWS_CONFIG_FILE", "config"); !p.empty()) confFile = readIni(p);
  const Section* cred = findSection(credFile, profile);
  // The config file writes a named profile as [profile dev] where the credentials file writes
  // [dev]; the default profile is plain [default] in both.
  const Section* conf = findSection(confFile, profile == "default" ? profile : "profile " + profile);
  // Only a profile that was asked for by name has to exist. Without one, a machine with no shared
  // files carries on to the later sources.
  if (explicitProfile && cred == nullptr && conf == nullptr) {
    return base::Fail("failed to get shared config profile, " + profile, "aws.config");
  }

  auto cfg = std::make_shared<AWSConfig>();
  cfg->region = env("AWS_REGION");
  if (cfg->region.empty()) cfg->region = env("AWS_DEFAULT_REGION");
  if (cfg->region.empty()) cfg->region = value(conf, "region");
  if (cfg->region.empty()) cfg->region = kDefaultRegion;
  cfg->s3Endpoint = env("FB_S3_ENDPOINT");

  Credentials fixed{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN")};
  // The key id and the secret must come from the same source. If either is missing, the whole
  // triple is replaced, so a session token is never paired with another source's keys.
  if (fixed.accessKeyID.empty() || fixed.secretAccessKey.empty()) {
    for (const Section* s : {cred, conf}) {
      fixed = Credentials{value(s, "aws_access_key_id"), value(s, "aws_secret_access_key"),
                          value(s, "aws_session_token")};
      if (!fixed.accessKeyID.empty() && !fixed.secretAccessKey.empty()) break;
    }
  }
  if (!fixed.accessKeyID.empty() && !fixed.secretAccessKey.empty()) {
    cfg->credentials = std::make_shared<CredentialsProvider>(std::move(fixed));
  } else {
    std::string endpoint = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (endpoint.empty()) endpoint = kDefaultMetadataEndpoint;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    cfg->credentials = std::make_shared<CredentialsProvider>(std::move(endpoint));
  }
  return std::shared_ptr<const AWSConfig>(std::move(cfg));
}

// "2024-01-02T03:04:05Z" as a time point; nullopt when it does not parse.
std::optional<std::chrono::system_clock::time_point> parseExpiration(const std::string& s) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &sec) != 6) return std::nullopt;
  // tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC; mktime would shift the expiry by the machine's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

CredentialsProvider::CredentialsProvider(Credentials fixed) : cached_(std::move(fixed)) {}
CredentialsProvider::CredentialsProvider(std::string metadataEndpoint)
    : metadataEndpoint_(std::move(metadataEndpoint)) {}

base::Result<Credentials> CredentialsProvider::Retrieve() {
  // Held during the fetch too, so threads that find the credentials stale wait for one refresh
  // instead of each starting their own.
  std::lock_guard lock(mu_);
  if (metadataEndpoint_.empty()) return *cached_;
  // Expiry is the service's wall clock, not the process's (test-settable) clock.
  if (cached_ && std::chrono::system_clock::now() + kRefreshAhead < expires_) return *cached_;
  auto fresh = fetchRole();
  if (!fresh) {
    // With an expiry of 12:00, refreshes are tried from 11:55. One that fails at 11:57 still
    // yields the old credentials; from 12:00 on the error is returned.
    if (cached_ && std::chrono::system_clock::now() < expires_) return *cached_;  // still valid
    return fresh;
  }
  cached_ = *fresh;
  return *cached_;
}

// Called with mu_ held, since it writes expires_. That happens only after the credentials were
// read, so a failed refresh leaves the old expiry in force.
base::Result<Credentials> CredentialsProvider::fetchRole() {
  if (env("AWS_EC2_METADATA_DISABLED") == "true") {
    return base::Fail("no AWS credentials: none in the environment or shared files, and the instance metadata "
                      "service is disabled",
                      "aws.credentials");
  }
  auto noRole = [](const std::string& why) {
    return base::Fail("no AWS credentials: none in the environment or shared files, and no instance role (" + why +
                          ")",
                      "aws.credentials");
  };
  using internal::HTTPRequest;
  constexpr std::chrono::milliseconds kConnect{1000}, kTotal{5000};

  // Session token first (IMDSv2); a service that only speaks v1 answers without it.
  std::vector<std::pair<std::string, std::string>> auth;
  auto token = internal::Send(HTTPRequest{.method = "PUT",
                                          .url = metadataEndpoint_ + "/latest/api/token",
                                          .headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}},
                                          .connectTimeout = kConnect,
                                          .timeout = kTotal});
  // No answer at all ends the attempt, while an answer other than 200 only leaves the token header
  // out of the next requests.
  if (!token) return noRole(token.error().message);
  if (token->status == 200) auth.emplace_back("X-aws-ec2-metadata-token", trim(token->body));

  const std::string base = metadataEndpoint_ + "/latest/meta-data/iam/security-credentials/";
  auto role = internal::Send(
      HTTPRequest{.method = "GET", .url = base, .headers = auth, .connectTimeout = kConnect, .timeout = kTotal});
  if (!role) return noRole(role.error().message);
  // Takes the first line of the role list; without a newline, find gives npos and the whole body
  // is used.
  std::string roleName = trim(role->body.substr(0, role->body.find('\n')));
  if (role->status != 200 || roleName.empty()) return noRole("status " + std::to_string(role->status));

  auto creds = internal::Send(HTTPRequest{
      .method = "GET", .url = base + roleName, .headers = auth, .connectTimeout = kConnect, .timeout = kTotal});
  if (!creds) return noRole(creds.error().message);
  if (creds->status != 200) return noRole("status " + std::to_string(creds->status));
  // With exceptions turned off, malformed JSON gives a discarded value, which the is_object() test
  // below rejects.
  auto j = nlohmann::ordered_json::parse(creds->body, nullptr, false);
  if (!j.is_object() || !j.contains("AccessKeyId") || !j.contains("SecretAccessKey")) {
    return noRole("unreadable role credentials");
  }
  Credentials out{j.value("AccessKeyId", ""), j.value("SecretAccessKey", ""), j.value("Token", "")};
  auto exp = parseExpiration(j.value("Expiration", ""));
  // An unreadable expiry counts as 15 minutes from now; with the five-minute margin, the next
  // refresh is tried after about ten.
  expires_ = exp ? *exp : std::chrono::system_clock::now() + std::chrono::minutes(15);
  return out;
}

namespace internal {
base::Result<std::shared_ptr<const AWSConfig>> loadConfigUncached() { return load(); }
}  // namespace internal

base::Result<std::shared_ptr<const AWSConfig>> loadConfig() {
  // Kept once loaded; a failure is not kept, so the next call tries again.
  static std::mutex mu;
  static std::shared_ptr<const AWSConfig> config;
  std::lock_guard lock(mu);
  // All callers get the same object and so share one credentials cache. Environment changes after
  // the first successful load are not seen.
  if (config) return config;
  auto loaded = load();
  if (!loaded) return loaded;
  config = *loaded;
  return config;
}

}  // namespace AWSHelpers
