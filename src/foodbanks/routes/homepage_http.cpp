// A food bank's homepage: news in Redis, the logo in object storage, the static values, and the
// meal setting.
#include <fmt/format.h>

#include <stb_image.h>

#include "AWSHelpers/s3_helper.h"
#include "accounts/permission_check.h"
#include "base/clock.h"
#include "core/abort.h"
#include "core/redis.h"
#include "core/uploaded_file.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "foodbanks/routes/routes.h"
#include "http/http.h"

namespace foodbanks {

namespace {

constexpr int64_t kNewsListLimit = 10;
// Items with this visibility are left out of the homepage, and out of the news list unless an
// editor asks for them. Other values are all treated alike here.
constexpr int64_t kClientNewsVisibility = 2;
// A logo is a small picture: the upload is capped, and its declared size is checked before it is
// decoded, so that a small file claiming a huge image cannot make the decoder allocate it.
constexpr size_t kMaxLogoBytes = 10 * 1024 * 1024;
// Applies to each side separately. At four bytes a pixel, a 4096 x 4096 picture decodes to 64 MiB.
constexpr int kMaxLogoSide = 4096;

// One entry of a food bank's news list. The same type is bound from the posted body, kept in Redis
// and sent back to readers, so a change to its fields affects entries already stored.
struct FoodbankNews {
  std::string title;
  std::string content;
  int64_t timestamp = 0;
  int64_t visibility = 0;
};
// The keys written here must match the ones from_json reads; renaming one on a single side would
// break reading the list back.
void to_json(nlohmann::ordered_json& j, const FoodbankNews& n) {
  j = nlohmann::ordered_json{
      {"title", n.title}, {"content", n.content}, {"timestamp", n.timestamp}, {"visibility", n.visibility}};
}
void from_json(const nlohmann::ordered_json& j, FoodbankNews& n) {
  // The posted body is an array and this runs for each element, so a body of [5] is refused here.
  if (!j.is_object()) http::refuseBody("a news item must be a JSON object");
  n.title = http::textField(j, "title", http::kUnstored);  // news live in Redis, within the body's cap
  n.content = http::textField(j, "content", http::kUnstored);
  n.timestamp = http::intField<int64_t>(j, "timestamp");
  n.visibility = http::intField<int64_t>(j, "visibility");
}

// The one place that builds the key, shared by the post and both reads. Food bank 7 gives
// "foodbank:homepage:updates:7".
std::string newsKey(int64_t fbID) { return fmt::format("foodbank:homepage:updates:{}", fbID); }

// Takes the list by value so that callers can move theirs in. Matching items are erased in place
// and the rest keep their order.
std::vector<FoodbankNews> withoutClientNews(std::vector<FoodbankNews> items) {
  std::erase_if(items, [](const FoodbankNews& n) { return n.visibility == kClientNewsVisibility; });
  return items;
}

}  // namespace

void CheckPermissionEditFoodbankHomepage_HTTP(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_EDIT_FOODBANK_HOMEPAGE);
}
void checkPermissionChangeKgPerMeal(http::Context& c) {
  accounts::CheckPermission(c, accounts::PERMISSION_CHANGE_KG_PER_MEAL);
}

// The body is an array even for a single item. Items are pushed one by one and the loop stops at
// the first push that fails; an empty array pushes nothing and still answers 204.
void HandlePostFoodbankNews_HTTP(http::Context& c) {
  auto items = c.BindJSON<std::vector<FoodbankNews>>();
  if (!items) {
    return core::AbortLogged(c, 400, "Error parsing update", "error", items.error());
  }
  const std::string key = newsKey(core::RequestFoodbankID(c));
  for (auto& item : *items) {
    // The server's clock replaces any timestamp in the body, so a sender can't backdate an item.
    item.timestamp = base::NowUnix();
    // Each push goes to the front, so posting [A, B] leaves B ahead of A.
    if (auto st = core::RedisAddElementToList(key, item, /*front=*/true, kNewsListLimit); !st) {
      return core::AbortLogged(c, 500, "Error adding update to redis", "error", st.error());
    }
  }
  c.Status(204);
}

// Client news needs both a request for it and the edit permission. Someone who asks without the
// permission gets the filtered list with a 200, not a refusal.
void HandleGetFoodbankNews_HTTP(http::Context& c) {
  const auto asked = c.Query("showClientNews");
  bool showClient = false;
  // Only the exact texts "true" and "1" count. The permission is looked up just in this case,
  // which spares ordinary readers the check.
  if (asked && (*asked == "true" || *asked == "1")) {
    auto may = accounts::HasPermission(c, accounts::PERMISSION_EDIT_FOODBANK_HOMEPAGE);
    if (!may) {
      return core::AbortLogged(c, 500, "Error checking if user has permission", "error", may.error());
    }
    showClient = *may;
  }
  auto news = core::RedisGetAllElementsInList<FoodbankNews>(newsKey(core::RequestFoodbankID(c)));
  if (!news.ok()) {
    return core::AbortLogged(c, 500, "Error getting news", "error", *news.err);
  }
  c.JSON(200, nlohmann::ordered_json(showClient ? news.value : withoutClientNews(std::move(news.value))));
}

void HandleGetFoodbankHomepage_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto values = GetFoodbankHomepageStaticValues_DB(fbID);
  // Stays at its defaults when the food bank has no row yet: ErrNoRows is an ordinary state here,
  // and only other errors answer 500.
  FoodbankHomepageStaticValues page;
  if (values) {
    page = std::move(*values);
  } else if (!values.error().Is(database::ErrNoRows.kind)) {
    return core::AbortLogged(c, 500, "Error getting foodbank static values", "error", values.error());
  }
  auto news = core::RedisGetAllElementsInList<FoodbankNews>(newsKey(fbID));
  if (!news.ok()) {
    return core::AbortLogged(c, 500, "Error getting updates from redis", "error", *news.err);
  }
  nlohmann::ordered_json body = page;
  // Added after the page is converted, since that assignment replaces the whole body. Client news
  // is removed here whoever is asking, editors included.
  body["updates"] = withoutClientNews(std::move(news.value));
  c.JSON(200, body);
}

void HandleUpdateFoodbankStaticValues_HTTP(http::Context& c) {
  auto values = c.BindJSON<FoodbankHomepageStaticValues>();
  if (!values) {
    return core::AbortLogged(c, 400, "Error parsing foodbank static values", "error", values.error());
  }
  auto fb = getRequestFoodbank(c, core::RequestFoodbankID(c));
  if (!fb) {
    return core::AbortLogged(c, 500, "Error getting foodbank from DB", "error", fb.error());
  }
  // Overwrites any image path from the body, so the stored path is always the one that the logo
  // upload writes to and a request can't point the homepage at another object.
  values->ImagePath = fb->LogoPath();
  if (auto st = UpdateFoodbankHomepageStaticValues_DB(fb->ID, *values, nullptr); !st) {
    return core::AbortLogged(c, 500, "Error updating foodbank static values", "error", st.error());
  }
  c.Status(204);
}

// The checks go from cheap to costly: body size, file size, declared picture size, and only then
// the conversion. What gets stored is the converted picture, not the bytes that were sent.
void HandleUploadFoodbankLogo_HTTP(http::Context& c) {
  auto fb = getRequestFoodbank(c, core::RequestFoodbankID(c));
  if (!fb) {
    return core::AbortLogged(c, 500, "Error getting foodbank from DB", "error", fb.error());
  }
  // Must be set before FormFile reads the body. The limit comes to 10,485,760 + 65,536 =
  // 10,551,296 bytes.
  c.LimitBody(kMaxLogoBytes + 64 * 1024);  // the form's own framing on top of the file
  auto file = c.FormFile("file");
  if (!file) {
    return core::AbortLogged(c, 400, "Error getting file from form", "error", file.error());
  }
  auto data = (*file)->Data();
  if (!data) {
    logging::Error(c.Ctx(), "Error reading file", "error", data.error());
    c.AbortWithStatus(400);
    return;
  }
  std::string_view bytes = *data;
  // The body limit leaves room for framing, so a file slightly over 10 MiB can get past it and is
  // stopped here. This also keeps the size well inside the int that stb takes.
  if (bytes.size() > kMaxLogoBytes) {
    return core::AbortLogged(c, 400, "Error reading file", "error",
                             fmt::format("logo larger than {} bytes", kMaxLogoBytes));
  }
  int w = 0, h = 0, comp = 0;
  // Reads the dimensions from the image header without decoding the pixels. 4096 x 4096 passes and
  // 4097 x 10 doesn't. A result other than 1 means stb couldn't read a header; the size test is
  // then skipped and ConvertImage decides, with a failure there answering 400.
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                            &comp) == 1 &&
      (w > kMaxLogoSide || h > kMaxLogoSide)) {
    return core::AbortLogged(
        c, 400, "Error converting image", "error",
        fmt::format("image of {}x{} pixels is larger than {}x{}", w, h, kMaxLogoSide, kMaxLogoSide));
  }
  auto png = AWSHelpers::ConvertImage(bytes);
  if (!png) {
    return core::AbortLogged(c, 400, "Error converting image", "error", png.error());
  }
  // Each food bank has one logo path, which the download below reads as well.
  if (auto st = AWSHelpers::UploadFileToS3(*png, fb->LogoPath()); !st) {
    return core::AbortLogged(c, 500, "Error uploading file to s3", "error", st.error());
  }
  c.Status(204);
}

void HandleGetFoodbankHomepageLogo_HTTP(http::Context& c) {
  auto fb = getRequestFoodbank(c, core::RequestFoodbankID(c));
  if (!fb) {
    return core::AbortLogged(c, 500, "Error getting foodbank from DB", "error", fb.error());
  }
  auto bytes = AWSHelpers::DownloadFileFromS3WithBucket(fb->LogoPath(), AWSHelpers::ApplicationBucket());
  if (!bytes) {
    return core::AbortLogged(c, 500, "Error downloading file from s3", "error", bytes.error());
  }
  core::setUploadedFileHeaders(c);
  // The type can be fixed because the upload stores the output of the conversion, whatever format
  // was sent.
  c.Data(200, "image/png", *bytes);
}

void HandleGetMealSetting_HTTP(http::Context& c) {
  auto fb = getRequestFoodbank(c, core::RequestFoodbankID(c));
  if (!fb) {
    return core::AbortLogged(c, 500, "Error getting foodbank for meal setting", "error", fb.error());
  }
  c.JSON(200, nlohmann::ordered_json{{"kg_per_meal", fb->EffectiveKgPerMeal()}});
}

void HandleUpdateMealSetting_HTTP(http::Context& c) {
  auto body = c.BindJSON<nlohmann::ordered_json>();
  double kg = 0;
  // A body that failed to bind, a body that isn't an object and a bad field all end in the one
  // catch below, so they share a single 400 reply.
  try {
    if (!body || !body->is_object()) throw std::runtime_error(body ? "body must be a JSON object" : body.error().message);
    kg = http::floatField(*body, "kg_per_meal");
  } catch (const std::exception& e) {
    return core::AbortLogged(c, 400, "Error parsing meal setting request body", "error", std::string(e.what()));
  }
  // Written as a negation so that NaN is refused too, since comparing it with 0 is false. 0 and -1
  // are also refused, while 0.4 passes; creation differs, as it turns 0 into the default.
  if (!(kg > 0)) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Invalid kg_per_meal value", "kg_per_meal", kg);
  }
  // Looked up only once the value is accepted, so a bad request ends before this step.
  auto fb = getRequestFoodbank(c, core::RequestFoodbankID(c));
  if (!fb) {
    return core::AbortLogged(c, 500, "Error getting foodbank for meal setting update", "error", fb.error());
  }
  fb->KgPerMeal = kg;
  if (auto st = fb->UpdateInDB(); !st) {
    return core::AbortLogged(c, 500, "Error updating meal setting in DB", "error", st.error());
  }
  c.Status(204);
}

}  // namespace foodbanks
