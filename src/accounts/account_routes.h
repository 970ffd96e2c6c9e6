#pragma once
// The signed-in routes of the current volunteer: who is signed in, the food-bank lists and the
// default food bank, and the membership step of the tenant chain.
#include "accounts/permissions.h"

namespace http {
class Context;
}

namespace accounts {

// Middleware after VerifyFBIDExists_HTTP (or getUsersDefaultFoodbank_HTTP): the signed-in volunteer
// must be an approved member of the request's food bank; 500 on a database error, 403 otherwise.
void VerifyVolunteerBelongssToFBViaCTX(http::Context& c);

// Handlers behind the login check.
void getCurrentVolunteer_HTTP(http::Context& c);
void getVolunteersFoodbanks_HTTP(http::Context& c);
void getVolunteersAdminFoodbanks_HTTP(http::Context& c);
void getVolunteersAvailableFoodbanks_HTTP(http::Context& c);
// Deactivates the signed-in account and removes every approved membership.
void deleteVolunteer_HTTP(http::Context& c);

// Middleware: puts the volunteer's default food bank into "foodbankID" (the one last used on a
// tenant route, else the only approved membership); 404 when there is none.
void getUsersDefaultFoodbank_HTTP(http::Context& c);

// Guards the volunteer-group routes.
void checkPermissionVolunteerGroups(http::Context& c);


}  // namespace accounts
