#include "accounts/tokens.h"

#include "accounts/volunteer.h"
#include "database/database.h"

namespace accounts {
namespace {

// A cleared token has no value and has expired, so nothing can present it again.
constexpr std::string_view kClearToken = "UPDATE tokens SET token = NULL, expire = 0 WHERE id = ?";

base::Status clearToken(std::optional<int32_t> id) {
  if (!id) return {};
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto res = (*db)->Exec(kClearToken, *id);
  if (!res) return base::Fail(res.error());
  return {};
}

}  // namespace

base::Status InvalidateMFARememberMe(Volunteer& v) { return clearToken(v.MFARememberMeTokenID); }
base::Status InvalidateSession(Volunteer& v) { return clearToken(v.SessionTokenID); }

base::Status InvalidateTokens(Volunteer& v) {
  if (auto st = InvalidateMFARememberMe(v); !st) return st;
  return InvalidateSession(v);
}

}  // namespace accounts
