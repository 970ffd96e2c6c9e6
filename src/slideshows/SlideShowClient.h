#pragma once
// Lobby displays: their record and storage, and the pairing of a screen through a six-digit
// activation code held in Redis.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"

namespace core {
class RedisClient;
}

namespace slideshows {

inline constexpr std::string_view kActivationKeysPrefix = "foodbank:slideshowClient:activationKeys:";
inline constexpr std::string_view kActivationTokenPrefix = "foodbank:slideshowClient:token:";
inline constexpr std::string_view kActivationRateLimitPrefix = "foodbank:slideshowClient:activationRateLimit:";
// Unknown codes asked for at the check route, per client address.
inline constexpr std::string_view kActivationCheckMissesPrefix = "foodbank:slideshowClient:activationCheckMisses:";
inline constexpr std::chrono::seconds kActivationTTL{300};
// Codes drawn before giving up when every one of them is in use.
inline constexpr int kActivationCodeDraws = 20;
// Unknown codes an address may try at the check route in one window.
inline constexpr int64_t kActivationCheckMissLimit = 20;

struct SlideShowClient {
  int64_t ID = 0;
  std::string Name;
  std::string Token;
  std::string User;
  std::string Pass;
  std::string MQTTServerURL;
  int64_t FoodbankID = 0;
  bool Online = false;
  int64_t Version = 0;
  std::shared_ptr<foodbanks::FoodBank> FoodBank;

  base::Status AddToDB();
  base::Status DeleteFromDB() const;
  // Tells the display it was deleted (a failure to tell it is ignored), then deletes the row.
  base::Status Delete() const;
  base::Status LoadFB(const logging::Context& ctx);
};
void to_json(nlohmann::ordered_json& j, const SlideShowClient& c);

base::Result<SlideShowClient> NewSlideShowClient(std::string_view name, int64_t fbID);
base::Result<SlideShowClient> GetSlideShowCientViaToken_DB(std::string_view token);
base::Result<SlideShowClient> GetSlideShowClientViaFBAndName(std::string_view name, int64_t fbID);
base::Result<SlideShowClient> GetSlideshowClientViaID(int64_t id);
base::Result<std::vector<SlideShowClient>> GetSlideShowClientsForFB_DB(int64_t fbID);
// A new display of that name, stored; when a concurrent request stored that name first, its row.
base::Result<SlideShowClient> addNewSlideShowClient(std::string_view name, int64_t fbID);

struct SlideShow;
// Sends the slideshow (its slides loaded first when it has none) to the display as message type 2.
base::Status UpdateSlideshowOnClient(const SlideShowClient& client, SlideShow& slideshow);

// The body of display message type 3: the local time with the monotonic reading.
std::string displayDeletedTimeText();

// ---- pairing ----
inline const base::Error ErrNoFreeActivationCode{"no free activation code could be drawn", "slideshow.no_code"};
base::Result<std::string> GetActivationCodeForClient(std::string_view requesterKey);
base::Result<std::string> GenerateNewActivationKeyAndTokenForClient(std::string_view requesterKey,
                                                                    const std::shared_ptr<core::RedisClient>& client);
// Six digits, each uniform over 0-9, from the process's random source.
base::Result<std::string> drawActivationCode();
// The token waiting under the code (collected once), "" while none is set; the Redis nil error
// when the code is unknown.
base::Result<std::string> GetSlideshowKeyViaActivationCode(std::string_view code);
base::Status SetSlideshowClientTokenViaCode(std::string_view code, std::string_view token);

}  // namespace slideshows
