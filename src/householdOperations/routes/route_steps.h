#pragma once
// The steps and handlers of the duplicate routes.
namespace http {
class Context;
}

namespace householdOperations {

// Passes with permission 25 "Add Family", else 24 "Edit Families"; 403 without either.
void checkPermissionDuplicateCheck(http::Context& c);
void checkPermissionManageDuplicateFlags(http::Context& c);

void duplicateCheck_HTTP(http::Context& c);
void getFoodbankDuplicates_HTTP(http::Context& c);
void getFoodbankDuplicateCounts_HTTP(http::Context& c);
void getFamilyDuplicates_HTTP(http::Context& c);
void dismissDuplicate_HTTP(http::Context& c);
void rescanFoodbankDuplicates_HTTP(http::Context& c);
void listDuplicateDismissals_HTTP(http::Context& c);
void undoDuplicateDismissal_HTTP(http::Context& c);

}  // namespace householdOperations
