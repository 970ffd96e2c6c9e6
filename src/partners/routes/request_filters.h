#pragma once
// Query readers shared by the partner list routes: the optional requester filter and the staff
// request list's dates, sort and paging.
#include <optional>

#include "base/error.h"
#include "partners/ops/request_history.h"
#include "partners/partners.h"

namespace http {
class Context;
}

namespace partners {

inline const base::Error ErrInvalidRequesterIDFilter{"invalid requesterID", "partners.invalid_requester_id_filter"};
inline const base::Error ErrRequesterFilterIncomplete{"requesterType and requesterID must be supplied together",
                                                      "partners.requester_filter_incomplete"};
inline const base::Error ErrInvalidRequesterTypeFilter{"invalid requesterType",
                                                       "partners.invalid_requester_type_filter"};

// requesterType and requesterID of the query: both or neither (none).
base::Result<std::optional<RequesterIdentity>> getOptionalRequesterFilter(const http::Context& c);
// from, to (whole local days in the food bank's zone), sort, dir, page and pageSize of the query.
base::Status applyRequestHistoryParams(const http::Context& c, int64_t fbID, RequestListParams& p);

}  // namespace partners
