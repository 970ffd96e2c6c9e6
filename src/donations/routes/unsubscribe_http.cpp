// The public one-click unsubscribe of receipt e-mails.
#include <cctype>

#include <fmt/format.h>

#include "auditLog/audit_log.h"
#include "base/clock.h"
#include "base/quote.h"
#include "core/abort.h"
#include "core/server_url.h"
#include "donations/routes/routes.h"
#include "http/http.h"
#include "observability/logging/logging.h"

namespace donations {

namespace {

void recordDonorUnsubscribeAudit(http::Context& c, const unsubscribedDonorRef& ref) {
  if (auto st = auditLog::RecordActionWithRefs(
          fmt::format("Donor {} unsubscribed from donation receipts (donor {})", base::Quoted(ref.Name), ref.ID),
          "DONOR_UNSUBSCRIBE", 0, ref.FoodbankID, c.ClientIP(), nullptr, {auditLog::EntityRef{"donor", ref.ID}});
      !st) {
    logging::Error(c.Ctx(), "Failed to record donor unsubscribe audit entry", "donarID", ref.ID, "error", st.error());
  }
}

// The token as one path segment: unreserved characters as they are, every other byte escaped.
std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

}  // namespace

void unsubscribeDonor_HTTP(http::Context& c) {
  const std::string token = c.Param("token");
  if (token.empty()) return c.AbortWithStatus(400);
  auto r = unsubscribeDonorByToken_DB(token, base::NowUnix());
  if (!r.changed && r.err) return core::AbortLogged(c, 500, "Error unsubscribing donor", "error", *r.err);
  if (r.changed && r.ref) {
    recordDonorUnsubscribeAudit(c, *r.ref);
  } else if (r.changed) {
    logging::Error(c.Ctx(), "Donor unsubscribed but could not be loaded for the audit entry", "error",
                   r.err ? *r.err : base::Error("unknown"));
  } else {
    logging::Warn(c.Ctx(), "Donor unsubscribe made no change; unknown token or already unsubscribed");
  }
  c.JSON(200, nlohmann::ordered_json{{"status", "unsubscribed"}});
}

void unsubscribeDonorRedirect_HTTP(http::Context& c) {
  const std::string token = c.Param("token");
  if (token.empty()) return c.AbortWithStatus(400);
  // Escaped as one segment so that no path text can shape the redirect; a real token is unchanged.
  c.Redirect(302, core::PublicLink("/fb/donor-unsubscribe/" + escapePathSegment(token)));
}

}  // namespace donations
