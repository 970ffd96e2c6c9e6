// The routes of requester-donor links, signup codes and food banks applying as requesters.
#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "auditLog/audit_log.h"
#include "base/clock.h"
#include "core/abort.h"
#include "core/email_address.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "http/bind.h"
#include "http/http.h"
#include "observability/logging/logging.h"
#include "partners/links.h"
#include "partners/routes/answer.h"
#include "partners/routes/route_steps.h"
#include "partners/routes/routes.h"

namespace partners {

namespace {

// Body of a rejection. The reason may be left out, so the type can be bound with bindOptionalBody.
struct RejectRequesterRequest {
  std::string Reason;
};
void from_json(const nlohmann::ordered_json& j, RejectRequesterRequest& r) {
  r.Reason = http::textField(j, "reason", http::varchar(512));
}

// Body of a new signup code. An empty optional means that the client set no label, no limit on
// uses or no expiry, and it is handed to createSignupToken_DB as such.
struct CreateSignupTokenRequest {
  std::optional<std::string> Label;
  std::optional<int64_t> MaxUses;
  std::optional<int64_t> ExpiresAt;
};
void from_json(const nlohmann::ordered_json& j, CreateSignupTokenRequest& r) {
  r.Label = http::optionalTextField(j, "label", http::varchar(255));
  // A null is treated like a missing key, so a client may send "max_uses": null and leave MaxUses
  // empty.
  if (auto it = j.find("max_uses"); it != j.end() && !it->is_null()) {
    // Read as a 32-bit value although the field holds 64 bits, which keeps the limit at or below
    // 2147483647. The minimum of 1 below means that 0 is no way to ask for unlimited uses.
    r.MaxUses = http::intValue<int32_t>(*it, "max_uses");
    http::ruleMin("max_uses", *r.MaxUses, 1);
  }
  // Only the type is checked here. Whether the time lies ahead depends on the clock and is tested
  // in createSignupToken_HTTP.
  if (auto it = j.find("expires_at"); it != j.end() && !it->is_null()) {
    r.ExpiresAt = http::intValue<int64_t>(*it, "expires_at");
  }
}

// Body of the internal redemption. It carries the requester's whole identity, since that route
// takes none from the request state.
struct internalRedeemRequest {
  std::string Code;
  std::string RequesterType;
  int64_t RequesterID = 0;
  std::string RequesterDisplayName;
  std::string RequesterEmail;
};
// Fields are checked in order and the rule for each follows its read, so a rule sees the value
// that will be stored.
void from_json(const nlohmann::ordered_json& j, internalRedeemRequest& r) {
  r.Code = http::textField(j, "code", http::varchar(64));
  http::ruleRequired("code", r.Code);
  r.RequesterType = http::textField(j, "requester_type", http::varchar(32));
  http::ruleRequired("requester_type", r.RequesterType);
  http::ruleOneOf("requester_type", r.RequesterType, {kRequesterTypeAgency, kRequesterTypeFoodbank});
  r.RequesterID = http::intField<int64_t>(j, "requester_id");
  http::ruleRequired("requester_id", r.RequesterID);
  r.RequesterDisplayName = http::textField(j, "requester_display_name", http::varchar(255));
  http::ruleRequired("requester_display_name", r.RequesterDisplayName);
  r.RequesterEmail = http::textField(j, "requester_email", http::varchar(255));
  // The e-mail address is optional: an empty one skips the syntax check and stays empty, while any
  // other text has to parse.
  if (!r.RequesterEmail.empty() && !core::ParseEmailAddress(r.RequesterEmail)) {
    http::refuseField("requester_email", "must be a valid e-mail address");
  }
}

// Just the code is taken from the client. The applicant's name and e-mail address are looked up by
// applyAsFoodbankRequester_HTTP.
struct applyForSurplusRequest {
  std::string Code;
};
void from_json(const nlohmann::ordered_json& j, applyForSurplusRequest& r) {
  r.Code = http::textField(j, "code", http::varchar(64));
  http::ruleRequired("code", r.Code);
}

// An empty body is no input: the defaults of T.
template <class T>
std::optional<T> bindOptionalBody(http::Context& c) {
  auto raw = c.Body();
  // Spaces, tabs and line breaks alone count as empty, while "{}" goes on to BindJSON. T{}
  // bypasses from_json and its rules, so use this only for types whose fields may all be missing;
  // a body with a required code goes through bindBody instead. A body that could not be read also
  // falls through to BindJSON.
  if (raw && raw->find_first_not_of(" \t\r\n") == std::string_view::npos) return T{};
  auto req = c.BindJSON<T>();
  if (!req) {
    // The answer is written here, so a caller that receives none must just return.
    abortWithError(c, 400, req.error().message);
    return std::nullopt;
  }
  return std::move(*req);
}

// Building from an explicit array gives [] for an empty list, where a default JSON value would be
// null. statusesJSON does the same.
nlohmann::ordered_json linksJSON(const std::vector<RequesterDonorLink>& links) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& l : links) out.push_back(l);
  return out;
}

nlohmann::ordered_json statusesJSON(const std::vector<RequesterDonorStatus>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Body of a suspension. The reason may be empty and then is left out of the audit text.
struct SuspendRequesterRequest {
  std::string Reason;
};
void from_json(const nlohmann::ordered_json& j, SuspendRequesterRequest& r) {
  r.Reason = http::textField(j, "reason", http::varchar(512));
}

// Shared by approve and reject, so both name the conflict in the same words.
constexpr std::string_view kNotPendingText = "requester is not pending approval";
// One text for a bad code on both redemption routes; it does not say what is wrong with the code.
constexpr std::string_view kUnusableCodeText = "invalid or unusable code";

}  // namespace

void listRequesterDonorLinks_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // The status goes on as an optional, so the list call can tell a missing filter from a given
  // one.
  auto links = listRequesterDonorLinks_DB(fbID, c.Query("status"));
  if (!links) {
    return core::AbortLogged(c, 500, "Failed to list requester donor links", "error", links.error(), "foodbank_id", fbID);
  }
  c.JSON(200, linksJSON(*links));
}

void approveRequesterDonorLink_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "id");
  // The path ID is checked before the volunteer is looked up, so a malformed ID ends with a bare
  // 400 and no account lookup.
  if (!id) return c.AbortWithStatus(400);
  auto v = accounts::getVolunteerObjectForRequst(c);
  // Nothing is answered here. The handlers count on getVolunteerObjectForRequst having set the
  // response when it returns nothing.
  if (!v) return;
  // The link ID is client input, so the food bank of the request is passed with it, followed by
  // the volunteer who decides.
  auto link = approveRequesterDonorLink_DB(*id, fbID, v->ID);
  if (!link) {
    // An unknown link is a 404 and a link in the wrong state a 409, so the client can tell a bad
    // ID from a decision already made. Both return before the logged 500.
    if (link.error() == ErrRequesterLinkNotFound) return c.AbortWithStatus(404);
    if (link.error() == ErrRequesterLinkNotPending) return abortWithError(c, 409, kNotPendingText);
    return core::AbortLogged(c, 500, "Failed to approve requester donor link", "error", link.error(), "link_id", *id,
                             "foodbank_id", fbID);
  }
  // An outbound location of 0 in this log line stands for a link that has none.
  logging::Info(c.Ctx(), "Requester approved", "link_id", link->ID, "foodbank_id", fbID, "outbound_location_id",
                link->OutboundLocationID.value_or(0));
  c.JSON(200, *link);
}

void rejectRequesterDonorLink_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  // The body is bound before the link is touched, so malformed JSON or an invalid reason leaves
  // the link as it was. No body at all is fine and rejects with an empty reason.
  auto req = bindOptionalBody<RejectRequesterRequest>(c);
  if (!req) return;
  auto link = rejectRequesterDonorLink_DB(*id, fbID, v->ID, req->Reason);
  if (!link) {
    if (link.error() == ErrRequesterLinkNotFound) return c.AbortWithStatus(404);
    if (link.error() == ErrRequesterLinkNotPending) return abortWithError(c, 409, kNotPendingText);
    return core::AbortLogged(c, 500, "Failed to reject requester donor link", "error", link.error(), "link_id", *id,
                             "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Requester rejected", "link_id", link->ID, "foodbank_id", fbID);
  c.JSON(200, *link);
}

// Looks up by requester alone and passes no donor. It shares its query with
// listMyFoodbankRequesterApplications_HTTP, which fills in the food bank of the request as the
// requester.
void getRequesterStatusesInternal_HTTP(http::Context& c) {
  auto who = parseRequesterIdentityQuery(c);
  if (!who) return;
  auto list = listRequesterDonorStatusesByRequester_DB(who->Type, who->ID);
  if (!list) {
    return core::AbortLogged(c, 500, "Failed to list requester statuses", "error", list.error(), "requester_type",
                             who->Type, "requester_id", who->ID);
  }
  c.JSON(200, statusesJSON(*list));
}

void createSignupToken_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  auto req = bindOptionalBody<CreateSignupTokenRequest>(c);
  if (!req) return;
  // An expiry equal to the current second is refused too: at 1000, expires_at 1000 gets a 400 and
  // 1001 passes. Without an expiry the check is skipped.
  if (req->ExpiresAt && *req->ExpiresAt <= base::NowUnix()) {
    return abortWithError(c, 400, "expires_at must be in the future");
  }
  auto t = createSignupToken_DB(fbID, req->Label, req->MaxUses, req->ExpiresAt, v->ID);
  if (!t) return core::AbortLogged(c, 500, "Failed to create signup token", "error", t.error(), "foodbank_id", fbID);
  logging::Info(c.Ctx(), "Signup token created", "tokenID", t->ID, "fbID", fbID);
  c.JSON(201, *t);
}

void listSignupTokens_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  // Only the exact text "true" brings in revoked codes; "1", "TRUE" or a missing argument leaves
  // them out.
  auto list = listSignupTokens_DB(fbID, c.Query("include_revoked").value_or("") == "true");
  if (!list) return core::AbortLogged(c, 500, "Failed to list signup tokens", "error", list.error(), "foodbank_id", fbID);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : *list) out.push_back(t);
  c.JSON(200, out);
}

void revokeSignupToken_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  // Success carries no value, so the log line below uses the ID from the path and the answer is a
  // 204 without a body.
  if (auto st = revokeSignupToken_DB(*id, fbID); !st) {
    if (st.error() == ErrSignupTokenNotFound) return c.AbortWithStatus(404);
    return core::AbortLogged(c, 500, "Failed to revoke signup token", "error", st.error(), "token_id", *id,
                             "foodbank_id", fbID);
  }
  logging::Info(c.Ctx(), "Signup token revoked", "tokenID", *id, "fbID", fbID);
  c.Status(204);
}

// Redeems a code for a requester named in the body, agency or food bank. The link is made first
// and the donor's name is then resolved from it, because the code is all the client knows about
// the donor.
void redeemSignupTokenInternal_HTTP(http::Context& c) {
  auto req = bindBody<internalRedeemRequest>(c);
  if (!req) return;
  auto link = redeemSignupToken_DB(req->Code, req->RequesterType, req->RequesterID, req->RequesterDisplayName,
                                   req->RequesterEmail);
  if (!link) {
    // Redeeming a food bank's own code gets the same 422 and text as a bad code.
    // applyAsFoodbankRequester_HTTP tells the two apart.
    if (link.error() == ErrInvalidSignupToken || link.error() == ErrCannotRequestFromSelf) {
      return abortWithError(c, 422, kUnusableCodeText);
    }
    return core::AbortLogged(c, 500, "Failed to redeem signup token", "error", link.error(), "requester_type",
                             req->RequesterType, "requester_id", req->RequesterID);
  }
  logging::Info(c.Ctx(), "Signup token redeemed", "linkID", link->ID, "status", link->Status, "requesterType",
                link->RequesterType, "requesterID", link->RequesterID);
  // The redemption has already succeeded and been logged at this point. A 500 from this lookup
  // therefore does not mean that no link exists, and a repeated call goes through
  // redeemSignupToken_DB again.
  auto donor = getFoodbankName_DB(link->FoodbankID);
  if (!donor) {
    return core::AbortLogged(c, 500, "Failed to resolve donor name after redemption", "error", donor.error(),
                             "link_id", link->ID);
  }
  c.JSON(200, nlohmann::ordered_json{{"donor_name", *donor}, {"status", link->Status}});
}

// The same redemption as the internal one, but with the signed request's food bank as the
// applicant. Type and ID are fixed here, so the body cannot name another requester.
void applyAsFoodbankRequester_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto req = bindBody<applyForSurplusRequest>(c);
  if (!req) return;
  // Name and e-mail address are resolved before the code is redeemed, so a failed lookup ends the
  // request with the code untouched.
  auto name = getFoodbankName_DB(fbID);
  if (!name) {
    return core::AbortLogged(c, 500, "Failed to resolve applicant foodbank name", "error", name.error(), "foodbank_id",
                             fbID);
  }
  auto email = getFoodbankEmail_DB(fbID);
  if (!email) {
    return core::AbortLogged(c, 500, "Failed to resolve applicant foodbank email", "error", email.error(),
                             "foodbank_id", fbID);
  }
  auto link = redeemSignupToken_DB(req->Code, kRequesterTypeFoodbank, fbID, *name, *email);
  if (!link) {
    if (link.error() == ErrInvalidSignupToken) return abortWithError(c, 422, kUnusableCodeText);
    // Here the applicant learns that the code is its own food bank's, with a 400 instead of the
    // 422 for an unusable code.
    if (link.error() == ErrCannotRequestFromSelf) return abortWithError(c, 400, ErrCannotRequestFromSelf.message);
    return core::AbortLogged(c, 500, "Failed to apply as foodbank requester", "error", link.error(), "foodbank_id",
                             fbID);
  }
  logging::Info(c.Ctx(), "Foodbank applied as requester", "linkID", link->ID, "status", link->Status,
                "applicantFbID", fbID);
  // link->FoodbankID is the donor, while fbID is the applicant; swapping them would show
  // applicants their own name as donor_name.
  auto donor = getFoodbankName_DB(link->FoodbankID);
  if (!donor) {
    return core::AbortLogged(c, 500, "Failed to resolve donor name after apply", "error", donor.error(), "link_id",
                             link->ID);
  }
  c.JSON(200, nlohmann::ordered_json{{"donor_name", *donor}, {"status", link->Status}});
}

void listMyFoodbankRequesterApplications_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto list = listRequesterDonorStatusesByRequester_DB(kRequesterTypeFoodbank, fbID);
  if (!list) {
    return core::AbortLogged(c, 500, "Failed to list foodbank requester applications", "error", list.error(),
                             "foodbank_id", fbID);
  }
  c.JSON(200, statusesJSON(*list));
}

// Suspends an approved link and reports what that cancelled. The database step comes first, then
// the audit record, the log line and the answer, which all draw on its counts.
void suspendRequesterDonorLink_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  auto req = bindOptionalBody<SuspendRequesterRequest>(c);
  if (!req) return;
  auto r = suspendRequesterDonorLink_DB(*id, fbID, v->ID, req->Reason);
  if (!r) {
    if (r.error() == ErrRequesterLinkNotFound) return c.AbortWithStatus(404);
    // Only an approved link can be suspended, so suspending one twice is expected to end in this
    // 409.
    if (r.error() == ErrRequesterLinkNotApproved) return abortWithError(c, 409, "requester is not approved");
    return core::AbortLogged(c, 500, "Failed to suspend requester donor link", "error", r.error(), "link_id", *id,
                             "foodbank_id", fbID);
  }
  // For link 7 with two requests and one hold this reads "Suspended requester 7 (2 request(s)
  // cancelled, 1 hold(s) released)", followed by ": " and the reason when one was given.
  std::string message = fmt::format("Suspended requester {} ({} request(s) cancelled, {} hold(s) released)", *id,
                                    r->Counts.RequestsCancelled, r->Counts.ReservationsReleased);
  // The reason is appended after formatting, so braces typed by the user stay plain text and are
  // never read as format fields.
  if (!req->Reason.empty()) message += ": " + req->Reason;
  // The suspension is already done, so a failed audit record is logged and the client still gets
  // its 200. Answering 500 here would report a failure for a change that took place.
  if (auto st = auditLog::RecordActionWithRefs(message, "SUSPEND_REQUESTER", v->ID, fbID, c.ClientIP(), nullptr, {});
      !st) {
    logging::Error(c.Ctx(), "Failed to record audit log for requester suspension", "error", st.error());
  }
  logging::Info(c.Ctx(), "Requester suspended", "link_id", *id, "foodbank_id", fbID, "requestsCancelled",
                r->Counts.RequestsCancelled, "reservationsReleased", r->Counts.ReservationsReleased);
  // Unlike approve, reject and reinstate, which answer with the link itself, this wraps it under
  // "link" to make room for the two counts.
  nlohmann::ordered_json body{{"link", r->Link},
                              {"requests_cancelled", r->Counts.RequestsCancelled},
                              {"reservations_released", r->Counts.ReservationsReleased}};
  c.JSON(200, body);
}

// The counterpart of suspension. It reads no body and no reason, and it returns just the link, as
// there are no counts to report.
void reinstateRequesterDonorLink_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return c.AbortWithStatus(400);
  auto v = accounts::getVolunteerObjectForRequst(c);
  if (!v) return;
  auto link = reinstateRequesterDonorLink_DB(*id, fbID, v->ID);
  if (!link) {
    if (link.error() == ErrRequesterLinkNotFound) return c.AbortWithStatus(404);
    // A link that is pending, rejected or already active again cannot be reinstated and gets a
    // 409.
    if (link.error() == ErrRequesterLinkNotSuspended) return abortWithError(c, 409, "requester is not suspended");
    return core::AbortLogged(c, 500, "Failed to reinstate requester donor link", "error", link.error(), "link_id", *id,
                             "foodbank_id", fbID);
  }
  // Same rule as for suspension: the audit record follows the change, and its failure is logged
  // without altering the answer.
  if (auto st = auditLog::RecordActionWithRefs(fmt::format("Reinstated requester {}", *id), "REINSTATE_REQUESTER",
                                               v->ID, fbID, c.ClientIP(), nullptr, {});
      !st) {
    logging::Error(c.Ctx(), "Failed to record audit log for requester reinstatement", "error", st.error());
  }
  logging::Info(c.Ctx(), "Requester reinstated", "link_id", *id, "foodbank_id", fbID);
  c.JSON(200, *link);
}

}  // namespace partners
