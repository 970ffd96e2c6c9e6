#pragma once
// Web push: the VAPID settings, the subscriptions of volunteers, the notification text of each
// alert type and the encrypted send (RFC 8030 / 8291 aes128gcm / 8292 VAPID).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace messaging {

struct pushSubscriptionRecord {
  int64_t ID = 0;
  std::string Endpoint;
  std::string P256DH;
  std::string Auth;
};

inline const base::Error errPushGone{"push subscription expired (410 Gone)", "push.gone"};

// A volunteer keeps at most this many subscriptions; registering one more drops the oldest.
inline constexpr int kMaxPushSubscriptionsPerVolunteer = 10;

// The settings as read by InitPushService.
bool pushConfigured();
std::string vapidPublicKey();

// Endpoints must be https URLs of a public host (FB_PUSH_ALLOW_LOOPBACK lets tests use loopback).
base::Status validatePushEndpoint(const std::string& endpoint);

base::Status upsertPushSubscription(int64_t volunteerID, const std::string& endpoint, const std::string& p256dh,
                                    const std::string& auth);
base::Status deletePushSubscription(int64_t volunteerID, const std::string& endpoint);
base::Status deletePushSubscriptionByID(int64_t id);
base::Result<std::map<int64_t, std::vector<pushSubscriptionRecord>>> getPushSubscriptionsForVolunteers(
    const std::vector<int64_t>& volunteerIDs);

// The whole message body {"notification": {...}} for an alert type and context.
nlohmann::ordered_json buildPushPayload(const std::string& alertTypeName, const std::string& contextJSON,
                                        int64_t foodbankID);
base::Status sendWebPush(const pushSubscriptionRecord& sub, int ttlSeconds, const std::string& message);

// URL-safe Base64 without padding, and its reader (URL-safe or standard, padding optional).
std::string base64URL(std::string_view raw);
base::Result<std::string> decodeBase64Any(std::string_view text);

}  // namespace messaging
