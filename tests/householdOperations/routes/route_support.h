#pragma once
// What the household routes' suites share: a signed-in request to the running server, and the
// newest audit row of an action.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "database/database.h"
#include "support/fixture.h"
#include "support/http_client.h"

namespace householdtest {

// The request with the session as "auth" and a JSON body; an empty answer when none came.
inline testsupport::HttpResponse callAs(uint16_t port, const std::string& session, std::string method,
                                        std::string target, std::string body) {
  testsupport::HttpRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = {{"auth", session}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  auto r = testsupport::httpDo(port, req);
  EXPECT_TRUE(r);
  return r ? *r : testsupport::HttpResponse{};
}

// The message (or, with refs, the stored references) of the food bank's newest audit row of the
// action; empty when there is none.
inline std::string lastAudit(const fixture::World& w, int64_t fb, std::string_view action, bool refs = false) {
  auto db = database::GetDB(false);
  std::string out;
  (void)(*db)
      ->QueryRow(fmt::format("SELECT {} FROM `{}`.auditLog WHERE foodbankID = ? AND actionType = ? "
                             "ORDER BY id DESC LIMIT 1",
                             refs ? "entityRefs" : "message", w.schema()),
                 fb, std::string(action))
      .Scan(out);
  return out;
}

}  // namespace householdtest
