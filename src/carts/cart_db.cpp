// The reads of members and households that a cart loads on demand.
#include "carts/cart.h"
#include "database/database.h"
#include "families/family.h"

namespace carts {

// members holds no e-mail columns yet; a member read here has no address and e-mail alerts off.
constexpr std::string_view kSelectMemberByID =
    "SELECT id, FirstName, last_name_override, FamilyID FROM members WHERE id = ?";

base::Result<families::Member> getMemberForCart_DB(int64_t memberID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  families::Member m;
  if (auto st = (*db)->QueryRow(kSelectMemberByID, memberID).Scan(m.ID, m.FirstName, m.LastNameOverride, m.FamilyID);
      !st) {
    return base::Fail(st.error());
  }
  return m;
}

constexpr std::string_view kSelectFamilyByID = "SELECT id, LastName, fbID FROM family WHERE id = ?";

base::Result<families::Family> getFamilyForCart_DB(int64_t familyID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  families::Family f;
  if (auto st = (*db)->QueryRow(kSelectFamilyByID, familyID).Scan(f.ID, f.LastName, f.FBID); !st) {
    return base::Fail(st.error());
  }
  return f;
}

}  // namespace carts
