#pragma once
// The steps and handlers of the duplicate routes and the household operations.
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

// The household operations.
void checkPermissionMoveMember(http::Context& c);
void checkPermissionMergeFamilies(http::Context& c);
void checkPermissionDeleteMember(http::Context& c);
void checkPermissionMoveOrder(http::Context& c);
void moveMember_HTTP(http::Context& c);
void deleteMember_HTTP(http::Context& c);
void mergeFamilies_HTTP(http::Context& c);
void moveOrder_HTTP(http::Context& c);
void listDeletedMembers_HTTP(http::Context& c);
void restoreMember_HTTP(http::Context& c);
void listDeletedFamilies_HTTP(http::Context& c);
void restoreFamily_HTTP(http::Context& c);

}  // namespace householdOperations
