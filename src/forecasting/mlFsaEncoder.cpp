// The postal-area code of a food bank, from the encoder file of the newest model bundle. While no
// file could be loaded every area encodes as unknown, and a load is tried at most once an hour.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "AWSHelpers/s3_client.h"
#include "AWSHelpers/s3_helper.h"
#include "base/quote.h"
#include "forecasting/forecasting.h"

namespace forecasting {

namespace {

// Maps a postal code to an integer through one process-wide encoder. The first usable encode call
// reads the bundle location from the environment, lists the folders there, takes the last by name
// and parses fsa_encoder.json from it into a map. Once a load succeeds the map is kept, so a newer
// bundle isn't noticed until the process restarts or the encoder is reset. The mutex guards the
// map, the loaded flag and the time of the last attempt. A failed load is logged and reaches
// callers only as the unknown code.
std::once_flag gFSAOnce;
// Never deleted, so the reference from getFSAEncoder stays valid until the process ends.
fsaEncoder* gFSA = nullptr;

std::string trimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  std::string_view s = v ? v : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The application's S3 client seen through the two operations forecasting uses.
class appS3 final : public mlS3API {
 public:
  explicit appS3(std::shared_ptr<AWSHelpers::S3Client> c) : c_(std::move(c)) {}
  base::Result<std::string> GetObject(std::string_view bucket, std::string_view key) override {
    return c_->GetObject(bucket, key);
  }
  base::Result<ListPage> ListObjectsV2(std::string_view bucket, std::string_view prefix, std::string_view delimiter,
                                       std::string_view token) override {
    auto p = c_->ListObjectsV2(bucket, prefix, delimiter, token, 0);
    if (!p) return std::unexpected(p.error());
    return ListPage{std::move(p->keys), std::move(p->commonPrefixes), std::move(p->nextContinuationToken)};
  }

 private:
  std::shared_ptr<AWSHelpers::S3Client> c_;
};

}  // namespace

base::Result<std::shared_ptr<mlS3API>> applicationS3API() {
  auto c = AWSHelpers::GetAWSS3Client();
  if (!c) return std::unexpected(c.error());
  return std::shared_ptr<mlS3API>(std::make_shared<appS3>(*c));
}

fsaEncoder& getFSAEncoder() {
  std::call_once(gFSAOnce, [] { gFSA = new fsaEncoder(); });
  return *gFSA;
}

// Clearing lastAttempt_ too lets the next encode load at once and not wait out the interval.
void fsaEncoder::resetForTest() {
  std::lock_guard g(mu_);
  mapping_.clear();
  loaded_ = false;
  lastAttempt_ = {};
}

// Trims, takes three characters and upper-cases them: k1a 0b1 gives K1A. Fewer than three give an
// empty result; the characters themselves aren't checked.
std::string normalizeFSA(std::string_view code) {
  while (!code.empty() && std::isspace(static_cast<unsigned char>(code.front()))) code.remove_prefix(1);
  while (!code.empty() && std::isspace(static_cast<unsigned char>(code.back()))) code.remove_suffix(1);
  if (code.size() < 3) return {};
  std::string out(code.substr(0, 3));
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// The lock is held during the download, so concurrent callers wait and then use its result, not
// start loads of their own.
int64_t fsaEncoder::encode(const Ctx& ctx, std::string_view postalCode) {
  const std::string fsa = normalizeFSA(postalCode);
  if (fsa.empty()) return fsaUnknownCode;
  std::lock_guard g(mu_);
  const auto now = base::Now();
  // A default time means never tried, so the first call loads at once. After a failure at 10:00,
  // calls before 11:00 answer unknown and the next one retries. The time is set ahead of the load
  // so that a failure counts as well.
  if (!loaded_ && (lastAttempt_ == base::TimePoint{} || now - lastAttempt_ >= fsaReloadInterval)) {
    lastAttempt_ = now;
    auto m = loadFSAEncoderFromS3(ctx);
    if (!m) {
      logging::Warn(ctx.log, "ml fsa encoder: load failed, encoding all FSAs as -1 until available", "error", m.error());
    } else {
      mapping_ = std::move(*m);
      loaded_ = true;
      logging::Info(ctx.log, "ml fsa encoder: loaded mapping", "entries", static_cast<int64_t>(mapping_.size()));
    }
  }
  if (!loaded_) return fsaUnknownCode;
  auto it = mapping_.find(fsa);
  return it == mapping_.end() ? fsaUnknownCode : it->second;
}

// A path of models becomes the prefix models/, and a URI with only a bucket gives an empty prefix,
// which means the bucket root.
base::Result<s3Location> parseS3URI(std::string_view raw) {
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  if (!raw.starts_with("s3://")) return base::Fail(fmt::format("must be an s3:// URI, got {}", base::Quoted(raw)));
  std::string_view rest = raw.substr(5);
  s3Location out;
  const auto slash = rest.find('/');
  out.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) out.prefix = std::string(rest.substr(slash + 1));
  if (out.bucket.empty()) return base::Fail(fmt::format("s3 URI has no bucket: {}", base::Quoted(raw)));
  // Without the closing slash a listing by folder would return models/ itself, and names such as
  // models-old/, in place of the folders inside.
  if (!out.prefix.empty() && out.prefix.back() != '/') out.prefix += '/';
  return out;
}

// Newest means last in text order, which fits names such as 2024-09-30 and 2024-10-01, but v9
// would beat v10. The result holds the full prefix and a closing slash, so a file name can be
// appended directly.
base::Result<std::string> newestS3Subfolder(const Ctx& ctx, mlS3API& client, std::string_view bucket,
                                            std::string_view prefix) {
  std::vector<std::string> folders;
  std::string token;
  do {
    if (auto e = ctx.deadline.Err()) return base::Fail(*e);
    auto page = client.ListObjectsV2(bucket, prefix, "/", token);
    if (!page) return std::unexpected(page.error());
    folders.insert(folders.end(), page->commonPrefixes.begin(), page->commonPrefixes.end());
    token = page->nextContinuationToken;
  } while (!token.empty());
  if (folders.empty()) return base::Fail(fmt::format("no model-bundle folders under s3://{}/{}", bucket, prefix));
  std::sort(folders.begin(), folders.end());
  return folders.back();
}

base::Result<std::map<std::string, int64_t>> loadFSAEncoderFromS3(const Ctx& ctx) {
  const std::string uri = trimmedEnv("ML_MODELS_S3_URI");
  if (uri.empty()) return base::Fail(fmt::format("{} is not set", "ML_MODELS_S3_URI"));
  auto where = parseS3URI(uri);
  if (!where) return std::unexpected(where.error());
  auto client = applicationS3API();
  if (!client) return std::unexpected(client.error());
  auto folder = newestS3Subfolder(ctx, **client, where->bucket, where->prefix);
  if (!folder) return std::unexpected(folder.error());
  const std::string key = *folder + "fsa_encoder.json";
  auto body = (*client)->GetObject(where->bucket, key);
  if (!body) return base::Fail(body.error().Wrap(fmt::format("getting s3://{}/{}: ", where->bucket, key)));
  // Only the first 8 MiB count; a longer file is cut and so fails to parse.
  std::string_view text = *body;
  if (text.size() > maxMLResponseBytes) text = text.substr(0, maxMLResponseBytes);
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "not a JSON object", nullptr);
    std::map<std::string, int64_t> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      // One bad value rejects the entire file: with 3 for one area and 4.0 for another nothing is
      // loaded.
      if (!it.value().is_number_integer()) {
        throw nlohmann::json::type_error::create(302, fmt::format("value of {} is not an integer", it.key()), nullptr);
      }
      // Keys are kept as written, while encode looks up three upper-case characters, so other
      // spellings never match.
      out[it.key()] = it.value().get<int64_t>();
    }
    return out;
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("parsing {}: {}", "fsa_encoder.json", e.what()), "json");
  }
}

}  // namespace forecasting
