/*
 * Serves people who cannot sign in yet or any more. Sign-up stores an account, and the two
 * forgotten-credential routes look an address up; all three leave the e-mail to a background task,
 * so the answer does not wait for it. The reset route completes the forgotten-password path by
 * trading the e-mailed token for a new password. Its order matters: verify the token, weigh the
 * password, use the token up, save, and only then clear the login counters and write the audit
 * record.
 */
#include "accounts/routes/recovery.h"

#include <fmt/format.h>

#include "accounts/login.h"
#include "accounts/records/tokens.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "base/background.h"
#include "core/abort.h"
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
  r.Token = http::textField(j, "token", http::kUnstored);  // looked up, and hashed
  r.Password = http::textField(j, "password", http::kUnstored);
}

void handleSendVolunteerSignupEmail(Volunteer v) {
  if (auto st = messaging::sendVerificationEmailForVolunteer(v); !st) {
    // Logs under the background context because the task may outlive the request that started it.
    logging::Error(logging::Context::Background(), "Error sending verification email to user", "username",
                   v.UserName, "error", st.error());
  }
}

void handleVolunteerSignup_HTTP(http::Context& c) {
  auto bound = c.BindJSON<Volunteer>();
  if (!bound) {
    return core::AbortLogged(c, 400, "Error binding volunteer string to json", "error", bound.error());
  }
  Volunteer v = std::move(*bound);
  // Set after binding, so a body that claims an active account is overruled before validation and
  // the insert.
  v.IsActive = false;
  if (auto st = v.validateNewVolunteer(); !st) {
    logging::Info(c.Ctx(), "Volunteer is not valid", "error", st.error());
    c.String(400, st.error().message);
    return;
  }
  if (auto st = v.insertIntoDB(); !st) {
    return core::AbortLogged(c, 500, "Error inserting volunteer into DB", "error", st.error());
  }
  // Only what was stored goes back: never the password, nor flags the body tried to set.
  Volunteer answer = v;
  // These resets touch only the copy. The copy has to be made before v is moved into the
  // background task, since v must not be relied on after that.
  answer.Password.clear();
  answer.PermissionGroup = 0;
  answer.IsQuorvaleEmployee = false;
  base::Go("handleSendVolunteerSignupEmail", [v = std::move(v)] { handleSendVolunteerSignupEmail(v); });
  c.JSON(200, answer);
}

void handleForgotPassword_HTTP(http::Context& c) {
  auto email = c.Query("email");
  if (!email) {
    return core::AbortLogged(c, 400, logging::Level::Info, "Email not found");
  }
  auto v = getVolunteerObjByEmail(*email);
  if (!v) {
    // An unknown address, an inactive account and a mail on its way all end in the same 204. Only
    // a missing parameter or a failed lookup answers differently, and neither depends on who has
    // an account.
    if (v.error().Is(database::ErrNoRows.kind)) {
      logging::Info(c.Ctx(), "Possibly received error getting volunteer by email", "error", v.error());
      c.Status(204);
      return;
    }
    return core::AbortLogged(c, 500, "Error sending password reset. Error getting volunteer by email", "error",
                             v.error());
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
    return core::AbortLogged(c, 400, logging::Level::Info, "Email not found");
  }
  auto v = getVolunteerObjByEmail(*email);
  // "No rows" is deliberately let through: it skips the mail below and reaches the common 204.
  // Unlike the password route, this one does not look at IsActive.
  if (!v && !v.error().Is(database::ErrNoRows.kind)) {
    return core::AbortLogged(c, 500, "Error sending forgot username. Error getting volunteer by email", "error",
                             v.error());
  }
  if (v) base::Go("sendForgetUsernameEmail", [vol = std::move(*v)] { messaging::sendForgetUsernameEmail(vol); });
  c.Status(204);
}

void handleResetPassword_HTTP(http::Context& c) {
  auto body = c.BindJSON<VolunteerPasswordReset>();
  if (!body) {
    return core::AbortLogged(c, 400, "Failed to bind body to password reset obj", "error", body.error());
  }
  auto v = VerifyToken(body->Token, tokenKindEmail);
  if (!v) {
    // Unknown, expired, or no longer the newest link of the account.
    if (v.error().Is(errTokenExpired.kind) || v.error().Is(database::ErrNoRows.kind)) {
      c.AbortWithStatus(403);
      return;
    }
    return core::AbortLogged(c, 500, "Failed to get token from DB", "error", v.error());
  }
  // checkPasswordStrength works on the volunteer object, so the new password is put there first.
  // Nothing is stored until saveUpdatesToDB.
  v->Password = body->Password;
  // The limit itself is refused: a score of 2 gives 406, and 3 is the lowest that passes.
  if (int score = v->checkPasswordStrength(); score <= kMinResetPasswordScore) {
    // The link is not used up: it can be tried again with a stronger password while it lives.
    return core::AbortLogged(c, 406, logging::Level::Info, "New password is not strong enough", "score", score,
                             "min_score", kMinResetPasswordScore);
  }
  // Two requests with the same link can both get past VerifyToken. Using the token up before
  // saving lets the result decide between them, and the one that gets false leaves without
  // touching the password.
  auto consumed = consumeToken_DB(body->Token);
  if (!consumed) {
    return core::AbortLogged(c, 500, "Failed to consume password reset token", "error", consumed.error());
  }
  if (!*consumed) {  // used or expired by a concurrent reset
    c.AbortWithStatus(403);
    return;
  }
  if (auto st = v->saveUpdatesToDB(); !st) {
    return core::AbortLogged(c, 500, "Error saving password to DB", "error", st.error());
  }
  // Two deletes: on a cluster the two counters lie in different hash slots.
  (void)core::RedisDeleteKeys({std::string(kLoginAttemptsKeyPrefix) + v->UserName});
  (void)core::RedisDeleteKeys({std::string(core::kLoginAttemptsIPAddressKeyPrefix) + c.ClientIP()});
  // The new password is already stored, so a failed audit write is only logged and the answer
  // stays 202.
  if (auto st = auditLog::RecordActionWithRefs(fmt::format("Password reset completed for volunteer {}", v->ID),
                                               "PASSWORD_RESET", v->ID, 0, c.ClientIP(), nullptr,
                                               {auditLog::EntityRef{.Type = "volunteer", .ID = v->ID}});
      !st) {
    logging::Error(c.Ctx(), "Error recording audit log for password reset", "error", st.error());
  }
  c.Status(202);
}

}  // namespace accounts
