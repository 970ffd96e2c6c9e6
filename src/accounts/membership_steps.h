#pragma once
// The signed-in volunteer's steps of the tenant chain.
namespace http {
class Context;
}

namespace accounts {

struct MembershipAhead;

// Middleware after VerifyFBIDExists_HTTP (or getUsersDefaultFoodbank_HTTP): the signed-in volunteer
// must be an approved member of the request's food bank; 500 on a database error, 403 otherwise.
void VerifyVolunteerBelongssToFBViaCTX(http::Context& c);

// The tenant chain's membership step followed by featureFlags::LoadFeatureFlags_HTTP, both read in
// one statement. Answers and logs as the two steps do; when that statement fails they run one
// after the other, so that each failure is the one its own step reports.
void VerifyVolunteerBelongsToFBAndLoadFeatureFlags(http::Context& c);

// Whether the route of c has run VerifyVolunteerBelongsToFBAndLoadFeatureFlags before: the login
// check then has its token's statement read the membership and flags too.
bool readsMembershipAhead(const http::Context& c);
// Leaves what the login check's statement read for the membership step of the same request.
void leaveMembershipAhead(http::Context& c, MembershipAhead ahead);

// Middleware: makes the volunteer's default food bank the request's (the one last used on a tenant
// route, else the only approved membership); 404 when there is none.
void getUsersDefaultFoodbank_HTTP(http::Context& c);

}  // namespace accounts
