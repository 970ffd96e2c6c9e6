#include "accounts/routes/recovery.h"

#include <fmt/format.h>

#include "accounts/login.h"
#include "accounts/records/tokens.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "base/background.h"
#include "core/attempt_counters.h"
#include "core/redis.h"
#include "database/database.h"
#include "http/http.h"
#include "messaging/emails.h"
#include "observability/logging/logging.h"

namespace accounts {
namespace {

// The least score a new password needs at reset: more than the sign-up's two classes.
constexpr int kMinResetPasswordScore = 2;

}  // namespace

void from_json(const nlohmann::ordered_json& j, VolunteerPasswordReset& r) {
  r.Token = j.value("token", std::string{});
  r.Password = j.value("password", std::string{});
}

void handleSendVolunteerSignupEmail(Volunteer v) {
  if (auto st = messaging::sendVerificationEmailForVolunteer(v); !st) {
    logging::Error(logging::Context::Background(), "Error sending verification email to user", "username",
                   v.UserName, "error", st.error());
  }
}

void handleVolunteerSignup_HTTP(http::Context& c) {
  auto bound = c.BindJSON<Volunteer>();
  if (!bound) {
    logging::Error(c.Ctx(), "Error binding volunteer string to json", "error", bound.error());
    c.AbortWithStatus(400);
    return;
  }
  Volunteer v = std::move(*bound);
  v.IsActive = false;
  if (auto st = v.validateNewVolunteer(); !st) {
    logging::Info(c.Ctx(), "Volunteer is not valid", "error", st.error());
    c.String(400, st.error().message);
    return;
  }
  if (auto st = v.insertIntoDB(); !st) {
    logging::Error(c.Ctx(), "Error inserting volunteer into DB", "error", st.error());
    c.AbortWithStatus(500);
    return;
  }
  // Only what was stored goes back: never the password, nor flags the body tried to set.
  Volunteer answer = v;
  answer.Password.clear();
  answer.PermissionGroup = 0;
  answer.IsQuorvaleEmployee = false;
  base::Go("handleSendVolunteerSignupEmail", [v = std::move(v)] { handleSendVolunteerSignupEmail(v); });
  c.JSON(200, answer);
}

void handleForgotPassword_HTTP(http::Context& c) {
  auto email = c.Query("email");
  if (!email) {
    logging::Info(c.Ctx(), "Email not found");
    c.AbortWithStatus(400);
    return;
  }
  auto v = getVolunteerObjByEmail(*email);
  if (!v) {
    if (v.error() == database::ErrNoRows) {
      logging::Info(c.Ctx(), "Possibly received error getting volunteer by email", "error", v.error());
      c.Status(204);
      return;
    }
    logging::Error(c.Ctx(), "Error sending password reset. Error getting volunteer by email", "error", v.error());
    c.AbortWithStatus(500);
    return;
  }
  if (!v->IsActive) {
    logging::Info(c.Ctx(), "Error, password reset attempted for inactive user. Skipping password reset email");
    c.Status(204);
    return;
  }
  base::Go("sendForgotPasswordEmail", [vol = std::move(*v)]() mutable { messaging::sendForgotPasswordEmail(vol); });
  c.Status(204);
}

void handleForgotUsername_HTTP(http::Context& c) {
  auto email = c.Query("email");
  if (!email) {
    logging::Info(c.Ctx(), "Email not found");
    c.AbortWithStatus(400);
    return;
  }
  auto v = getVolunteerObjByEmail(*email);
  if (!v && v.error() != database::ErrNoRows) {
    logging::Error(c.Ctx(), "Error sending forgot username. Error getting volunteer by email", "error", v.error());
    c.AbortWithStatus(500);
    return;
  }
  if (v) base::Go("sendForgetUsernameEmail", [vol = std::move(*v)] { messaging::sendForgetUsernameEmail(vol); });
  c.Status(204);
}

void handleResetPassword_HTTP(http::Context& c) {
  auto body = c.BindJSON<VolunteerPasswordReset>();
  if (!body) {
    logging::Error(c.Ctx(), "Failed to bind body to password reset obj", "error", body.error());
    c.AbortWithStatus(400);
    return;
  }
  auto v = VerifyToken(body->Token, tokenKindEmail);
  if (!v) {
    // Unknown, expired, or no longer the newest link of the account.
    if (v.error() == errTokenExpired || v.error() == database::ErrNoRows) {
      c.AbortWithStatus(403);
      return;
    }
    logging::Error(c.Ctx(), "Failed to get token from DB", "error", v.error());
    c.AbortWithStatus(500);
    return;
  }
  v->Password = body->Password;
  if (int score = v->checkPasswordStrength(); score <= kMinResetPasswordScore) {
    // The link is not used up: it can be tried again with a stronger password while it lives.
    logging::Info(c.Ctx(), "New password is not strong enough", "score", score, "min_score", kMinResetPasswordScore);
    c.AbortWithStatus(406);
    return;
  }
  auto consumed = consumeToken_DB(body->Token);
  if (!consumed) {
    logging::Error(c.Ctx(), "Failed to consume password reset token", "error", consumed.error());
    c.AbortWithStatus(500);
    return;
  }
  if (!*consumed) {  // used or expired by a concurrent reset
    c.AbortWithStatus(403);
    return;
  }
  if (auto st = v->saveUpdatesToDB(); !st) {
    logging::Error(c.Ctx(), "Error saving password to DB", "error", st.error());
    c.AbortWithStatus(500);
    return;
  }
  // Two deletes: on a cluster the two counters lie in different hash slots.
  (void)core::RedisDeleteKeys({std::string(kLoginAttemptsKeyPrefix) + v->UserName});
  (void)core::RedisDeleteKeys({std::string(core::kLoginAttemptsIPAddressKeyPrefix) + c.ClientIP()});
  if (auto st = auditLog::RecordActionWithRefs(fmt::format("Password reset completed for volunteer {}", v->ID),
                                               "PASSWORD_RESET", v->ID, 0, c.ClientIP(), nullptr,
                                               {auditLog::EntityRef{.Type = "volunteer", .ID = v->ID}});
      !st) {
    logging::Error(c.Ctx(), "Error recording audit log for password reset", "error", st.error());
  }
  c.Status(202);
}

}  // namespace accounts
