// Lobby displays: pairing by activation code, staff management of displays, and the routes a
// paired display calls with its token.
#include <cstdlib>

#include <fmt/format.h>

#include "AWSHelpers/s3_helper.h"
#include "accounts/permission_check.h"
#include "core/abort.h"
#include "core/redis.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "core/uploaded_file.h"
#include "database/database.h"
#include "foodbanks/routes/routes.h"
#include "observability/logging/logging.h"
#include "slideshows/SlideShowClient.h"
#include "slideshows/routes/routes.h"
#include "slideshows/slideshow.h"

namespace slideshows {

namespace {

using J = nlohmann::ordered_json;

// HandleSlideshowTokenAuth stores the display under this key and GetSlideShowClientFromCTX reads
// it back. The stored type must be exactly std::shared_ptr<SlideShowClient>, because any_cast does
// not convert.
constexpr std::string_view kClientContextKey = "SlideShowClient";

// The display broker's address handed to displays on connect (one HTTPS address per deployment).
std::string slideshowBrokerURL() {
  const char* v = std::getenv("SLIDESHOW_MQTT_SERVER_URL");
  // getenv gives null for an unset variable, and building a std::string from null is undefined, so
  // that case becomes an empty address.
  return v != nullptr ? std::string(v) : std::string();
}

base::Result<std::shared_ptr<SlideShowClient>> GetSlideShowClientFromCTX(const http::Context& c) {
  const std::any* v = c.Get(kClientContextKey);
  if (v == nullptr) return base::Fail("SlideShowClient not stored in ctx object");
  // The pointer form of any_cast returns null on a type mismatch where the reference form would
  // throw. The test below also catches a stored shared_ptr that is itself null.
  auto p = std::any_cast<std::shared_ptr<SlideShowClient>>(v);
  if (p == nullptr || !*p) {
    return base::Fail(fmt::format("Object stored in ctx object under {} is not a slide show object pointer",
                                  kClientContextKey));
  }
  return *p;
}

// Builds the counter key for both the limit check and the increment; the two must use the same key
// or the limit would never be reached.
std::string misses(std::string_view addr) { return std::string(kActivationCheckMissesPrefix) + std::string(addr); }

}  // namespace

void SlideshowClientGetActivationCode_HTTP(http::Context& c) {
  std::string requester = c.ClientIP();
  // Screens behind one address look alike by ClientIP, so an id in the query is appended to let
  // each ask under its own name.
  if (auto id = c.Query("id")) requester += *id;
  auto code = GetActivationCodeForClient(requester);
  if (!code) return core::AbortLogged(c, 400, "Error getting activation code for client", "error", code.error());
  c.String(200, *code);
}

void SlideshowClientCheckActivationCode_HTTP(http::Context& c) {
  const std::string addr = c.ClientIP();
  // Guessing at codes is bounded per address; a screen polling its own waiting code is not counted.
  if (auto redis = core::GetRedis()) {
    if (auto n = redis->Get(misses(addr)); n) {
      // A missing counter or one that is not a decimal number counts as no misses. The test is >=,
      // so once the stored count equals the limit the request is refused before its code is looked
      // up.
      if (auto count = core::parseDecimalInt64(*n); count && *count >= kActivationCheckMissLimit) {
        return core::AbortLogged(c, 429, logging::Level::Warn, "Too many unknown activation codes from this address",
                                 "remote_ip", addr);
      }
    }
  }
  auto token = GetSlideshowKeyViaActivationCode(c.GetHeader("activationCode"));
  if (!token) {
    // Nil means the code is unknown and leads on to the miss counter; other errors are the
    // server's own and must not count against the address.
    if (!core::IsNil(token.error())) return core::AbortLogged(c, 500, "Error getting activation key", "error", token.error());
    (void)core::RedisIncrementAndGetKey(misses(addr), kActivationTTL);
    return core::AbortLogged(c, 401, logging::Level::Warn, "Activation key not found or empty");
  }
  // The code exists but has no token yet. The answer is the same as for an unknown code, without a
  // miss being counted, and it lasts until SlideshowClientActivateViaCode_HTTP stores a token for
  // the code.
  if (token->empty()) return core::AbortLogged(c, 401, logging::Level::Warn, "Activation key not found or empty");
  c.String(200, *token);
}

// Get or create: asking again for the same name returns the token already stored. If the first
// lookup misses a display that another request has just added, the duplicate-key path of
// addNewSlideShowClient still finds it.
void HandleSlideShowNewToken_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string name = c.Param("name");
  auto found = GetSlideShowClientViaFBAndName(name, fbID);
  if (found) return c.String(200, found->Token);
  // Only a true "no such row" may lead to creation; after any other error it is unknown whether
  // the name exists.
  if (found.error() != database::ErrNoRows) {
    return core::AbortLogged(c, 500, "Error getting existing client via FBId and name", "error", found.error());
  }
  auto made = addNewSlideShowClient(name, fbID);
  if (!made) return core::AbortLogged(c, 500, "Error saving new slideshow client to DB", "error", made.error());
  c.String(200, made->Token);
}

// Runs as a step before the activation handler, so it counts attempts whether or not they succeed.
// If the counter cannot be read, the request is refused with 503 and not let through uncounted.
void RateLimitSlideshowClientActivations(http::Context& c) {
  auto count = core::RedisIncrementAndGetKey(std::string(kActivationRateLimitPrefix) + c.ClientIP(), kActivationTTL);
  if (count.err) {
    return core::AbortLogged(c, 503, "Error verifying activate client ratelimit", "error", *count.err);
  }
  // The count already includes this request: the first four pass and the fifth gets 429.
  if (count.value > 4) return c.AbortWithStatus(429);
}

void SlideshowClientActivateViaCode_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  const std::string name = c.Param("name");
  const std::string code = c.GetHeader("activationCode");
  auto existing = GetSlideShowClientViaFBAndName(name, fbID);
  if (!existing && existing.error() != database::ErrNoRows) {
    return core::AbortLogged(c, 500, "Error getting existing client via FBId and name", "error", existing.error());
  }
  // The code is checked before a display is created, so a mistyped or expired code leaves no new
  // row behind.
  auto waiting = GetSlideshowKeyViaActivationCode(code);
  if (!waiting) {
    if (core::IsNil(waiting.error())) return c.AbortWithStatus(400);
    return core::AbortLogged(c, 500, "Error getting token via activation code", "error", waiting.error());
  }
  std::string token;
  // An existing display keeps its token, so pairing another screen under the same name does not
  // cut off the screens already using it.
  if (existing) {
    token = existing->Token;
  } else {
    auto made = addNewSlideShowClient(name, fbID);
    if (!made) return core::AbortLogged(c, 500, "Error saving new slideshow client to DB", "error", made.error());
    token = made->Token;
  }
  // This is the handover: the waiting screen collects the token on its next call to
  // SlideshowClientCheckActivationCode_HTTP. If the write fails, a display created above stays in
  // the table, and a retry finds it as existing and uses its token.
  if (auto st = SetSlideshowClientTokenViaCode(code, token); !st) {
    return core::AbortLogged(c, 500, "Error setting token for activation code", "error", st.error());
  }
  c.Status(204);
}

void HandleSlideShowDeleteToken_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto found = GetSlideShowClientViaFBAndName(c.Param("name"), fbID);
  if (!found) {
    if (found.error() == database::ErrNoRows) {
      logging::Info(c.Ctx(), "Attempt to delete slideshow token that does not exist");
      // Deleting a name that is already gone counts as success, so a repeated request is harmless;
      // 200 marks this case and 204 a real deletion.
      return c.Status(200);
    }
    return core::AbortLogged(c, 500, "Error getting SlideShowToken for deletion via name and FBId", "error",
                             found.error());
  }
  if (auto st = found->Delete(); !st) return core::AbortLogged(c, 500, "Error deleting slideshow client", "error", st.error());
  c.Status(204);
}

void DeleteSlideshowClient_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "cID");
  if (!id) return core::AbortLogged(c, 400, "Error getting client id as int", "error", id.error());
  auto found = GetSlideshowClientViaID(*id);
  // A failed lookup gives owner 0, so for a non-zero fbID an unknown id ends in the same 403 as
  // another food bank's display. Past that check found holds a value and can be used.
  const int64_t owner = found ? found->FoodbankID : 0;
  // The lookup goes by id alone, so this comparison is what keeps one food bank from deleting
  // another's display.
  if (owner != fbID) {
    return core::AbortLogged(c, 403, logging::Level::Warn, "Attempt to delete slideshow owned by different FB");
  }
  if (auto st = found->Delete(); !st) return core::AbortLogged(c, 500, "Error deleting slideshow client", "error", st.error());
  c.Status(204);
}

void GetSlideShowClientsForFB_HTTP(http::Context& c) {
  auto list = GetSlideShowClientsForFB_DB(core::RequestFoodbankID(c));
  if (!list) return core::AbortLogged(c, 500, "Error getting foodbank clients", "error", list.error());
  // Staff see which displays exist but not their credentials. Only the loaded list is blanked, not
  // the table; a new secret field that goes into the JSON would have to be cleared here too.
  for (auto& d : *list) {
    d.Token.clear();
    d.User.clear();
    d.Pass.clear();
  }
  c.JSON(200, J(*list));
}

// ---- the display routes -------------------------------------------------------------------------

void HandleSlideshowTokenAuth(http::Context& c) {
  auto client = GetSlideShowCientViaToken_DB(c.GetHeader("AuthSlideShow"));
  if (!client) return core::AbortLogged(c, 500, "Error getting slideshow client via token", "error", client.error());
  auto shared = std::make_shared<SlideShowClient>(std::move(*client));
  // The food bank is loaded before the display is put in the context, so the handlers that follow
  // never get one without it.
  if (auto st = shared->LoadFB(c.Ctx()); !st) {
    return core::AbortLogged(c, 500, "Error getting slideshow clients foodbank", "error", st.error());
  }
  // The display must be set before Next runs the route's handler, which reads it through
  // GetSlideShowClientFromCTX. The failure paths above return without calling Next.
  c.Set(std::string(kClientContextKey), shared);
  c.Next();
}

void HandleSlideShowConnect_HTTP(http::Context& c) {
  auto client = GetSlideShowClientFromCTX(c);
  if (!client) return core::AbortLogged(c, 500, "Failed to get slideshow ctx", "error", client.error());
  // A copy is answered so that the broker address is not written into the display shared through
  // the context. Unlike in the staff list, no field is cleared.
  SlideShowClient answer = **client;
  answer.MQTTServerURL = slideshowBrokerURL();
  c.JSON(200, J(answer));
}

void HandleDownloadSlideShowSlide_HTTP(http::Context& c) {
  auto client = GetSlideShowClientFromCTX(c);
  if (!client) return core::AbortLogged(c, 500, "Error getting slideshow client", "error", client.error());
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return core::AbortLogged(c, 400, "Error converting id to int", "error", id.error());
  // The id comes from the path, so the link between slide and display is checked before the slide
  // is loaded; a valid token alone does not open every slide.
  auto related = VerifySlideAndClientAreRelated(*id, (*client)->ID);
  if (!related) return core::AbortLogged(c, 500, "Error verifying slide and cli are realted", "error", related.error());
  if (!*related) {
    return core::AbortLogged(c, 401, logging::Level::Warn, "Client is not authorized to access slide", "client_name",
                             (*client)->Name, "slide_id", *id);
  }
  auto slide = GetSlide_DB(*id);
  if (!slide) return core::AbortLogged(c, 400, "Unable to find slide with ID", "slide_id", *id, "error", slide.error());
  // A slide without an image has nothing to fetch: it is answered with 204 before S3 is asked.
  if (!slide->HasImage()) return c.AbortWithStatus(204);
  auto bytes = AWSHelpers::DownloadSlideFromS3(slide->ImgPath);
  if (!bytes) return core::AbortLogged(c, 503, "Error getting slide from S3", "error", bytes.error());
  // The stored bytes are whatever was uploaded: labelled an image, never run as a page.
  core::setUploadedFileHeaders(c);
  c.Data(200, slide->ContentType(), *bytes);
}

void SlideshowClientGetVolunteers_HTTP(http::Context& c) {
  auto client = GetSlideShowClientFromCTX(c);
  if (!client) return core::AbortLogged(c, 500, "Error getting slideshow client", "error", client.error());
  auto fb = foodbanks::getFoodbankFromDBByID(c.Ctx(), (*client)->FoodbankID);
  if (!fb) return core::AbortLogged(c, 500, "Error getting clients foodbank", "error", fb.error());
  auto shifts = foodbanks::GetCurrentVolunteerShifts(*fb);
  if (!shifts) return core::AbortLogged(c, 500, "Error getting mqtt volunteer update", "error", shifts.error());
  // Starting from an array makes the answer [] when there are no shifts; a default J would be sent
  // as null.
  J list = J::array();
  for (const auto& s : *shifts) list.push_back(J(s));
  c.JSON(200, list);
}

}  // namespace slideshows
