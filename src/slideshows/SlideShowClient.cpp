// The lobby display record and the pairing of a screen by activation code.
#include "slideshows/SlideShowClient.h"

#include <time.h>

#include <chrono>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/local_time.h"
#include "base/random.h"
#include "core/redis.h"
#include "core/relay.h"
#include "core/request_params.h"
#include "observability/logging/logging.h"
#include "slideshows/slideshow.h"

namespace slideshows {

namespace {
// The process's monotonic clock starts when the process first reads it.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();
}  // namespace

// Empty credentials and an empty server URL are left out entirely, while foodbank is always
// present and null until LoadFB has run. Token, User and Pass are written whenever they are set,
// so clear them on the copy when the reader must not have them.
void to_json(nlohmann::ordered_json& j, const SlideShowClient& c) {
  j = nlohmann::ordered_json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  if (!c.Token.empty()) j["token"] = c.Token;
  if (!c.User.empty()) j["user"] = c.User;
  if (!c.Pass.empty()) j["pass"] = c.Pass;
  if (!c.MQTTServerURL.empty()) j["mqtt_server"] = c.MQTTServerURL;
  j["online"] = c.Online;
  j["version"] = c.Version;
  if (c.FoodBank) {
    j["foodbank"] = *c.FoodBank;
  } else {
    j["foodbank"] = nullptr;
  }
}

// Builds the record in memory only: ID stays 0 and nothing is stored. Token, User and Pass each
// get their own UUID, and a failed draw returns its error instead of a partly filled record.
base::Result<SlideShowClient> NewSlideShowClient(std::string_view name, int64_t fbID) {
  SlideShowClient c{.Name = std::string(name), .FoodbankID = fbID};
  for (std::string* field : {&c.Token, &c.User, &c.Pass}) {
    auto id = base::NewRandomUUID();
    if (!id) return base::Fail(id.error());
    *field = std::move(*id);
  }
  return c;
}

// Produces text such as "2024-05-01 14:03:07.25 -0400 EDT m=+12.500000000": local time, offset,
// zone abbreviation and the seconds since kProcessStart.
std::string displayDeletedTimeText() {
  const auto now = base::Now();
  // floor keeps the remainder below between 0 and 999999999 nanoseconds, which the nine-digit
  // padding relies on.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::tm local = base::LocalTm(secs.time_since_epoch().count());
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  // On a whole second the fraction is left out with its dot. Otherwise padding comes before
  // trimming: 5000000 ns becomes "005000000" and then ".005", where unpadded digits would read as
  // ".5".
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  const long off = local.tm_gmtoff;
  // The sign is printed separately, because dividing a negative offset would put a minus in both
  // parts: -12600 seconds gives 3 and 30, so "-0330".
  const long absOff = off < 0 ? -off : off;
  text += fmt::format(" {}{:02}{:02} {}", off < 0 ? '-' : '+', absOff / 3600, (absOff % 3600) / 60,
                      local.tm_zone != nullptr ? local.tm_zone : "UTC");
  const double mono =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  text += fmt::format(" m={}{:.9f}", mono < 0 ? '-' : '+', mono < 0 ? -mono : mono);
  return text;
}

base::Status SlideShowClient::Delete() const {
  // Only the result of the row's deletion is returned, so an unreachable display cannot keep its
  // record alive.
  core::FBSocketNotification msg{.EventType = 3, .Message = displayDeletedTimeText()};
  (void)core::sendSlideshowClientMessage(msg, ID, static_cast<int>(FoodbankID));
  return DeleteFromDB();
}

// Slides loaded here stay in the caller's slideshow, which is why it is not const. A slideshow
// that has none stored either goes out empty.
base::Status UpdateSlideshowOnClient(const SlideShowClient& client, SlideShow& slideshow) {
  if (slideshow.Slides.empty()) {
    if (auto st = slideshow.LoadSlidesFromDB(); !st) return st;
  }
  std::string body;
  try {
    // dump throws on text that is not valid UTF-8; catching it here turns that into a "json" error
    // for the caller.
    body = nlohmann::ordered_json(slideshow).dump();
  } catch (const std::exception& e) {
    return base::Fail(e.what(), "json");
  }
  return core::sendSlideshowClientMessage({.EventType = 2, .Message = body}, client.ID,
                                          static_cast<int>(client.FoodbankID));
}

// FoodBank is replaced only after the load succeeded, so a failure leaves the earlier value in
// place.
base::Status SlideShowClient::LoadFB(const logging::Context& ctx) {
  auto fb = foodbanks::getFoodbankFromDBByID(ctx, FoodbankID);
  if (!fb) return base::Fail(fb.error());
  FoodBank = std::make_shared<foodbanks::FoodBank>(std::move(*fb));
  return {};
}

// ---- pairing ---------------------------------------------------------------------------------

base::Result<std::string> drawActivationCode() {
  std::string code;
  // One round of eight bytes is usually enough. Another follows when more than two of them are
  // rejected.
  while (code.size() < 6) {
    uint8_t buf[8];
    if (auto st = base::RandomBytes(buf, sizeof buf); !st) return base::Fail(st.error());
    for (uint8_t b : buf) {
      // 250 is the largest multiple of 10 below 256: higher bytes would favour the low digits.
      if (b >= 250 || code.size() == 6) continue;
      // Byte 137 becomes '7'. The code is kept as text, so leading zeros survive, as in "004217".
      code.push_back(static_cast<char>('0' + b % 10));
    }
  }
  return code;
}

// Returns the code this requester already holds, if it is still alive, so a screen that asks
// repeatedly keeps showing the same one. Reading it does not extend its lifetime.
base::Result<std::string> GetActivationCodeForClient(std::string_view requesterKey) {
  auto client = core::GetRedis();
  if (!client) return base::Fail("redis client is not configured", "redis");
  auto stored = client->Get(std::string(kActivationKeysPrefix) + std::string(requesterKey));
  if (stored) return stored;
  // Only a missing key leads to a new code; any other Redis error is returned, so an outage does
  // not hand out fresh codes.
  if (!core::IsNil(stored.error())) return base::Fail(stored.error());
  return GenerateNewActivationKeyAndTokenForClient(requesterKey, client);
}

// Writes two entries: the code's token key, then the requester's key pointing to the code. The
// reservation comes first, so a requester is never pointed to a code that another screen holds.
base::Result<std::string> GenerateNewActivationKeyAndTokenForClient(std::string_view requesterKey,
                                                                    const std::shared_ptr<core::RedisClient>& client) {
  core::RedisSetOptions ttl{.ttl = kActivationTTL};
  core::RedisSetOptions reserve{.ttl = kActivationTTL, .nx = true};
  for (int i = 0; i < kActivationCodeDraws; ++i) {
    auto code = drawActivationCode();
    if (!code) return code;
    // Reserving the code's token key only when absent: two screens never get one code.
    auto reserved = client->Set(std::string(kActivationTokenPrefix) + *code, "", reserve);
    if (!reserved) return base::Fail(reserved.error());
    // With nx, false means the code is in use, so another is drawn, up to kActivationCodeDraws
    // times.
    if (!*reserved) continue;
    auto st = client->Set(std::string(kActivationKeysPrefix) + std::string(requesterKey), *code, ttl);
    if (!st) return base::Fail(st.error());
    return code;
  }
  return base::Fail(ErrNoFreeActivationCode);
}

base::Result<std::string> GetSlideshowKeyViaActivationCode(std::string_view code) {
  auto client = core::GetRedis();
  if (!client) return base::Fail("redis client is not configured", "redis");
  const std::string key = std::string(kActivationTokenPrefix) + std::string(code);
  auto value = client->Get(key);
  if (!value) return base::Fail(value.error());
  // A blank value means no token has been set yet. Returning before GETDEL keeps the reservation,
  // so the screen can go on polling.
  if (core::trimSpace(*value).empty()) return std::string();
  // GETDEL: of two collectors only one receives the token.
  auto taken = client->Do({"GETDEL", key});
  if (!taken) return base::Fail(taken.error());
  // The key can vanish between the read and GETDEL, through expiry or another collector; the
  // caller then gets the same nil error as for an unknown code.
  if (taken->IsNil()) return base::Fail(core::RedisNilError());
  return taken->AsText();
}

base::Status SetSlideshowClientTokenViaCode(std::string_view code, std::string_view token) {
  auto client = core::GetRedis();
  if (!client) return base::Fail("redis client is not configured", "redis");
  // The code is not logged either: until it expires, it collects the display's token.
  FB_PLAIN("Setting slideshow client token for an activation code\n");
  // This write has no nx because the reservation normally exists already and must be overwritten.
  // It also restarts the lifetime, giving the screen a full 300 seconds to collect the token.
  auto st = client->Set(std::string(kActivationTokenPrefix) + std::string(code), token,
                        core::RedisSetOptions{.ttl = kActivationTTL});
  if (!st) return base::Fail(st.error());
  return {};
}

}  // namespace slideshows
