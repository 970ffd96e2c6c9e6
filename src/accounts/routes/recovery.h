#pragma once
// Creating an account, and getting back into one: the forgotten password and user name, and the
// password reset that the e-mailed link leads to.
#include <string>

#include <nlohmann/json.hpp>

namespace http {
class Context;
}

namespace accounts {

struct Volunteer;

// Body of POST /api/reset/password.
struct VolunteerPasswordReset {
  std::string Token;
  std::string Password;
};
void from_json(const nlohmann::ordered_json& j, VolunteerPasswordReset& r);

// POST /api/signup: a new, inactive account; the activation e-mail goes out after the answer.
void handleVolunteerSignup_HTTP(http::Context& c);
// PUT /api/forgot/password?email=: a reset link to an active account; the answer never tells
// whether the address is known.
void handleForgotPassword_HTTP(http::Context& c);
// PUT /api/forgot/username?email=
void handleForgotUsername_HTTP(http::Context& c);
// POST /api/reset/password: the e-mailed token and the new password.
void handleResetPassword_HTTP(http::Context& c);

// The sign-up's background task: sends the activation e-mail and logs a failure.
void handleSendVolunteerSignupEmail(Volunteer v);

}  // namespace accounts
