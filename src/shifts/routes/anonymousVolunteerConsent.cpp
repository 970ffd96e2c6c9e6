/*
 * Moves an anonymous volunteer's address from pending to confirmed or unsubscribed, driven by
 * tokens sent in links. Starting a flow only sets the status on the record in memory and returns a
 * token; sendConsentRequest then checks earlier unsubscribes and the daily limit before it mails
 * the link. The HTTP handlers pass the token from the path to confirmConsentByToken or
 * unsubscribeByToken, which turn repeated clicks into normal answers and leave errors for real
 * failures. The send counter lives in Redis, the consent state in the database.
 */
#include "shifts/routes/anonymousVolunteerConsent.h"

#include <stdexcept>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/random.h"
#include "core/redis.h"
#include "foodbanks/foodbank.h"
#include "http/http.h"
#include "shifts/routes/anonymousVolunteerEmail.h"
#include "shifts/shift.h"

namespace shifts {
namespace {

constexpr std::string_view kConsentModule = "anonymous_volunteers";

// Sets the status and returns the token in one place, so that a pending record comes with a token
// and a record without an address gets an empty one, which sendConsentRequest takes as nothing to
// send.
std::string flowFor(AnonymousVolunteer& a) {
  if (normalizeEmail(a.Email).empty()) {
    a.EmailConsentStatus = ANON_CONSENT_NONE;
    return "";
  }
  a.EmailConsentStatus = ANON_CONSENT_PENDING;
  return newConsentToken();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ConsentConfirmResult& r) {
  j = nlohmann::ordered_json::object();
  j["status"] = r.Status;
  // Left out when the token matched no record, as no food bank is known then.
  if (!r.FoodbankName.empty()) j["foodbank_name"] = r.FoodbankName;
}

std::string newConsentToken() {
  auto t = base::NewRandomUUID();
  // Without randomness there is no safe link to hand out; the request ends as an internal fault.
  if (!t) throw std::runtime_error("consent token: " + t.error().message);
  return *t;
}

// The count goes up before the answer is known, so a refused attempt is counted too. With a limit
// of 3, the first three calls leave 2, 1 and 0, and the fourth is refused. If Redis fails, the
// error stops the mail rather than letting it go out uncounted.
base::Result<ResendAllowance> checkConsentResendAllowed(int64_t anonID) {
  auto n = core::RedisIncrementAndGetKey(fmt::format("foodbank:anonvol:consentResend:{}", anonID),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(anonConsentResendTTL));
  if (n.err) {
    logging::Error(logging::Context::Background(), "anon consent: resend rate check failed, refusing send", "module",
                   kConsentModule, "anonymous_volunteer_id", anonID, "error", *n.err);
    return base::Fail(*n.err);
  }
  if (n.value > anonConsentResendLimit) return ResendAllowance{false, 0};
  return ResendAllowance{true, anonConsentResendLimit - n.value};
}

std::string startConsentFlowForNewRecord(AnonymousVolunteer& a) { return flowFor(a); }
std::string startConsentFlowForEmailChange(AnonymousVolunteer& a) { return flowFor(a); }

// The unsubscribe check comes before the counter, so a refused address uses up none of the daily
// allowance. The counter comes before the food bank is loaded and the mail is sent, so a failure
// there still costs one attempt. Success with an empty token or address means that nothing was
// mailed.
base::Status sendConsentRequest(const AnonymousVolunteer& a, const std::string& token) {
  if (token.empty() || normalizeEmail(a.Email).empty()) return {};
  auto refused = isAddressUnsubscribedAtFoodbank_DB(a.FoodbankID, a.Email, a.ID);
  if (!refused) return base::Fail(refused.error().Wrap("could not verify unsubscribe status: "));
  if (*refused) {
    logging::Info(logging::Context::Background(), "anon consent: refusing to mail a previously unsubscribed address",
                  "module", kConsentModule, "anonymous_volunteer_id", a.ID, "foodbank_id", a.FoodbankID);
    return base::Fail(ErrAddressUnsubscribed);
  }
  auto allowed = checkConsentResendAllowed(a.ID);
  if (!allowed) return base::Fail(allowed.error().Wrap("consent resend rate limit unavailable: "));
  if (!allowed->allowed) {
    return base::Fail(
        fmt::format("consent email rate limit reached for this volunteer (max {} per day)", anonConsentResendLimit));
  }
  auto fb = foodbanks::getFoodbankFromDBByID(logging::Context::Background(), a.FoodbankID);
  if (!fb) return base::Fail(fb.error());
  return sendAnonymousVolunteerConsentEmail(a, *fb, token);
}

// A record without a request time counts as expired. The comparison is strict, so a link is still
// good at exactly 30 days.
bool consentTokenExpired(const AnonymousVolunteer& a) {
  if (!a.ConsentRequestedAt) return true;
  return base::Now() - *a.ConsentRequestedAt > anonConsentTokenTTL;
}

// Invalid, expired and already confirmed links are results, not errors; an error means that a
// lookup, the food bank or the update failed.
base::Result<ConsentConfirmResult> confirmConsentByToken(const logging::Context& ctx, const std::string& token) {
  auto a = getAnonymousVolunteerByConsentToken_DB(token);
  if (!a) {
    if (isNoRows(a.error())) return ConsentConfirmResult{"invalid", ""};
    return base::Fail(a.error());
  }
  auto fb = foodbanks::getFoodbankFromDBByID(ctx, a->FoodbankID);
  if (!fb) return base::Fail(fb.error());
  // Must come before the expiry check, so that someone who clicks the link again after 31 days
  // reads that the address is confirmed, not that the link expired.
  if (a->EmailConsentStatus == ANON_CONSENT_CONFIRMED) return ConsentConfirmResult{"already_confirmed", fb->Name};
  // An expired link changes nothing: staff can send a new one.
  if (consentTokenExpired(*a)) return ConsentConfirmResult{"expired", fb->Name};
  auto changed = confirmAnonymousVolunteerConsent_DB(token, newConsentToken());
  if (!changed) return base::Fail(changed.error());
  // The record was unconfirmed when read but the update changed nothing, as can happen when two
  // clicks arrive together; the later one gets the same answer as a repeated click.
  if (!*changed) return ConsentConfirmResult{"already_confirmed", fb->Name};
  logging::Info(ctx, "anon consent: confirmed", "module", kConsentModule, "anonymous_volunteer_id", a->ID, "foodbank_id",
                a->FoodbankID);
  return ConsentConfirmResult{"confirmed", fb->Name};
}

// Tries the update first and looks the token up only if nothing changed. A known token then still
// gives true, so a second click succeeds as well; false means that no record has the token.
base::Result<bool> unsubscribeByToken(const logging::Context& ctx, const std::string& token) {
  auto changed = unsubscribeAnonymousVolunteer_DB(token);
  if (!changed) return base::Fail(changed.error());
  if (*changed) {
    logging::Info(ctx, "anon consent: unsubscribed via one-click link", "module", kConsentModule);
    return true;
  }
  auto a = getAnonymousVolunteerByUnsubscribeToken_DB(token);
  if (!a) {
    if (isNoRows(a.error())) return false;
    return base::Fail(a.error());
  }
  return true;
}

std::string unsubscribeURL(const std::string& token) { return publicLink("/fb/unsubscribe/" + token); }

// Answers 200 for each consent result, also for invalid and expired, so the page must read the
// status field. 400 is for an empty token, 500 for an internal failure.
void confirmAnonymousVolunteerConsent_HTTP(http::Context& c) {
  const std::string token = c.Param("token");
  if (token.empty()) return c.AbortWithStatus(400);
  auto r = confirmConsentByToken(c.Ctx(), token);
  if (!r) {
    logging::Error(c.Ctx(), "Error confirming anonymous volunteer consent", "error", r.error());
    return c.AbortWithStatus(500);
  }
  c.JSON(200, nlohmann::ordered_json(*r));
}

// Only forwards to the public unsubscribe page and does not check the token or change the record.
void unsubscribeRedirect_HTTP(http::Context& c) {
  const std::string token = c.Param("token");
  if (token.empty()) return c.AbortWithStatus(400);
  c.Redirect(302, unsubscribeURL(token));
}

// An unknown token is answered with 200 and the status invalid, not with an error code.
void unsubscribeAnonymousVolunteer_HTTP(http::Context& c) {
  const std::string token = c.Param("token");
  if (token.empty()) return c.AbortWithStatus(400);
  auto found = unsubscribeByToken(c.Ctx(), token);
  if (!found) {
    logging::Error(c.Ctx(), "Error unsubscribing anonymous volunteer", "error", found.error());
    return c.AbortWithStatus(500);
  }
  c.JSON(200, nlohmann::ordered_json{{"status", *found ? "unsubscribed" : "invalid"}});
}

}  // namespace shifts
