// Donors: the record's JSON, its storage and the validation of staff writes.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/random.h"
#include "core/email_address.h"
#include "core/request_params.h"
#include "database/id_batches.h"
#include "database/rows.h"
#include "donations/donations.h"
#include "http/bind.h"

namespace donations {

namespace {

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold for bytes outside ASCII.
std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return out;
}
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

// Trimmed; a blank text is no value.
std::optional<std::string> trimmedOrNone(const std::string& s) {
  auto t = core::trimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The placeholder can be replaced because a missing value does not mean the same everywhere: an
// unset weight unit is shown as the food bank's default.
std::string orNone(const std::optional<std::string>& s, std::string_view none = "(none)") {
  return s ? *s : std::string(none);
}

// A missing value leaves the key out altogether instead of writing null.
template <class J>
void putOptional(J& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}

}  // namespace

// The two id lists appear only when they hold something, so a client must treat a missing key as
// an empty list.
void to_json(nlohmann::ordered_json& j, const APIWarning& w) {
  j = nlohmann::ordered_json{{"code", w.Code}, {"message", w.Message}};
  if (!w.ConflictingDonarIDs.empty()) j["conflictingDonarIDs"] = w.ConflictingDonarIDs;
  if (!w.ConflictingTypeIDs.empty()) j["conflictingTypeIDs"] = w.ConflictingTypeIDs;
}

// Optional text fields are left out when unset, but weightUnit is written as null, so clients can
// see that the default applies. The times are plain numbers, with 0 for not unsubscribed or not
// archived.
void to_json(nlohmann::ordered_json& j, const Donar& d) {
  j = nlohmann::ordered_json::object();
  j["id"] = d.ID;
  j["foodbankID"] = d.FoodBankID;
  j["name"] = d.Name;
  putOptional(j, "email", d.Email);
  putOptional(j, "contactName", d.ContactName);
  putOptional(j, "phone", d.Phone);
  j["donorType"] = d.DonorType;
  putOptional(j, "addressLine1", d.AddressLine1);
  putOptional(j, "addressLine2", d.AddressLine2);
  putOptional(j, "city", d.City);
  putOptional(j, "region", d.Region);
  putOptional(j, "postalCode", d.PostalCode);
  putOptional(j, "country", d.Country);
  j["receiptsEnabled"] = d.ReceiptsEnabled;
  j["receiptCadence"] = d.ReceiptCadence;
  // Both arms are wrapped in the JSON type because the conditional operator needs a common type
  // for a unit and null.
  j["weightUnit"] = d.WeightUnit ? nlohmann::ordered_json(*d.WeightUnit) : nlohmann::ordered_json(nullptr);
  j["unsubscribedAt"] = d.UnsubscribedAt;
  j["deletedAt"] = d.DeletedAt;
  // The count is present only on donors read by a query that selected it, so a missing key means
  // "not counted", not zero.
  if (d.DonationCount) j["donationCount"] = *d.DonationCount;
}

// Reads the body without judging it beyond type and length. Fields stay optional so that
// validateDonarWrite can tell "not sent" from "sent blank": the first keeps the stored value, the
// second clears it where clearing is allowed.
void from_json(const nlohmann::ordered_json& j, donarWriteRequest& r) {
  if (!j.is_object()) http::refuseBody("the body must be a JSON object");
  r.Name = http::optionalTextField(j, "name", http::varchar(255));
  r.Email = http::optionalTextField(j, "email", http::varchar(320));
  r.ContactName = http::optionalTextField(j, "contactName", http::varchar(255));
  r.Phone = http::optionalTextField(j, "phone", http::varchar(64));
  r.DonorType = http::optionalTextField(j, "donorType", http::varchar(64));
  r.AddressLine1 = http::optionalTextField(j, "addressLine1", http::varchar(255));
  r.AddressLine2 = http::optionalTextField(j, "addressLine2", http::varchar(255));
  r.City = http::optionalTextField(j, "city", http::varchar(128));
  r.Region = http::optionalTextField(j, "region", http::varchar(128));
  r.PostalCode = http::optionalTextField(j, "postalCode", http::varchar(32));
  r.Country = http::optionalTextField(j, "country", http::varchar(64));
  r.ReceiptCadence = http::optionalTextField(j, "receiptCadence", http::varchar(64));
  // A null here counts as not sent, unlike weightUnit below, where null has a meaning of its own.
  if (auto it = j.find("receiptsEnabled"); it != j.end() && !it->is_null()) {
    r.ReceiptsEnabled = http::boolValue(*it, "receiptsEnabled");
  }
  // Three cases must stay apart: no key leaves Present false and the stored unit alone, null sets
  // Present without a value and so clears the unit, and a unit replaces it.
  if (auto it = j.find("weightUnit"); it != j.end()) {
    r.WeightUnit.Present = true;
    if (!it->is_null()) r.WeightUnit = it->get<inventory::optionalWeightUnit>();
    // The assignment above replaces the whole object, Present included, so the mark is set again
    // afterwards.
    r.WeightUnit.Present = true;
  }
}

std::expected<std::optional<std::string>, fieldError> normaliseDonorEmail(const std::string& text) {
  auto trimmed = core::trimSpace(text);
  if (trimmed.empty()) return std::optional<std::string>{};
  std::string low = lower(trimmed);
  auto parsed = core::ParseEmailAddress(low);
  // Only a bare address is taken: display names, angle brackets and comments are refused.
  if (!parsed || *parsed != low) return std::unexpected(fieldError{"email", "not a valid email address"});
  return std::optional<std::string>(low);
}

// Builds the full record to store, starting from a copy of the existing donor or, when existing is
// null, from an empty one, and laying the sent fields over it. The first bad field ends the work
// with its error, and nothing is written to the database here. FoodBankID is not set either, so
// for a new donor the caller must fill it in before createDonarForFoodbank.
std::expected<validatedDonar, fieldError> validateDonarWrite(const Donar* existing, bool mayManageSettings,
                                                             const donarWriteRequest& req) {
  validatedDonar out;
  Donar& d = out.donar;
  if (existing != nullptr) {
    d = *existing;
    // A count that came with the loaded donor is dropped, so it does not appear in JSON made from
    // the result.
    d.DonationCount.reset();
  }
  // The name is the one field every write must carry: an update that leaves it out is refused,
  // even though the stored donor has one.
  d.Name = std::string(core::trimSpace(req.Name.value_or("")));
  if (d.Name.empty()) return std::unexpected(fieldError{"name", "is required"});
  if (req.Email) {
    auto email = normaliseDonorEmail(*req.Email);
    if (!email) return std::unexpected(email.error());
    if (*email && (!d.Email || *d.Email != **email)) {
      out.unsubscribeReset = true;
      // Keeps the record in memory in step with the SQL, where updateDonar_DB zeroes the column on
      // the same flag.
      d.UnsubscribedAt = 0;
    }
    d.Email = *email;
  }
  if (req.ContactName) d.ContactName = trimmedOrNone(*req.ContactName);
  if (req.Phone) d.Phone = trimmedOrNone(*req.Phone);
  // This field can't be cleared: blank text matches neither type and gives the error.
  if (req.DonorType) {
    std::string t = upper(core::trimSpace(*req.DonorType));
    if (t != kDonorIndividual && t != kDonorOrganization) {
      return std::unexpected(
          fieldError{"donorType", fmt::format("must be {} or {}", kDonorIndividual, kDonorOrganization)});
    }
    d.DonorType = t;
  }
  if (req.AddressLine1) d.AddressLine1 = trimmedOrNone(*req.AddressLine1);
  if (req.AddressLine2) d.AddressLine2 = trimmedOrNone(*req.AddressLine2);
  if (req.City) d.City = trimmedOrNone(*req.City);
  if (req.Region) d.Region = trimmedOrNone(*req.Region);
  if (req.PostalCode) d.PostalCode = trimmedOrNone(*req.PostalCode);
  if (req.Country) {
    auto c = trimmedOrNone(*req.Country);
    // Blank text clears the country. Otherwise " gb " becomes "GB" and passes, while "gbr" is
    // refused for its length.
    if (c) {
      *c = upper(*c);
      if (c->size() != 2) return std::unexpected(fieldError{"country", "must be a 2-letter ISO country code"});
    }
    d.Country = c;
  }
  // Without this right, the receipt settings and the weight unit are passed over without an error,
  // even if their values are invalid, and the stored ones remain.
  if (mayManageSettings) {
    if (req.ReceiptsEnabled) d.ReceiptsEnabled = *req.ReceiptsEnabled;
    if (req.ReceiptCadence) {
      std::string cad = upper(core::trimSpace(*req.ReceiptCadence));
      if (cad != kCadenceDaily && cad != kCadenceMonthly && cad != kCadenceOff) {
        return std::unexpected(fieldError{
            "receiptCadence", fmt::format("must be {}, {} or {}", kCadenceDaily, kCadenceMonthly, kCadenceOff)});
      }
      d.ReceiptCadence = cad;
    }
    // Present with an empty Value is how a null from the client removes the donor's own unit.
    if (req.WeightUnit.Present) d.WeightUnit = req.WeightUnit.Value;
  }
  return out;
}

// The fields are optionals, so going from no value to some text, or back, counts as a change just
// as an edit does.
bool addressChanged(const Donar& a, const Donar& b) {
  return a.AddressLine1 != b.AddressLine1 || a.AddressLine2 != b.AddressLine2 || a.City != b.City ||
         a.Region != b.Region || a.PostalCode != b.PostalCode || a.Country != b.Country;
}

// Takes the donor before the write as a and after it as b, and returns one text for each
// difference; equal records give an empty list. A phone added to a donor without one reads "phone
// (none) -> 0123". DeletedAt is not compared, so archiving and restoring leave no entry here.
std::vector<std::string> describeDonarChanges(const Donar& a, const Donar& b) {
  std::vector<std::string> out;
  if (a.Name != b.Name) out.push_back(fmt::format("name {} -> {}", base::Quoted(a.Name), base::Quoted(b.Name)));
  if (a.Email != b.Email) out.push_back(fmt::format("email changed from {} to {}", orNone(a.Email), orNone(b.Email)));
  // Only a return to 0 is described. A change to a non-zero opt-out time adds nothing to the list.
  if (a.UnsubscribedAt != b.UnsubscribedAt && b.UnsubscribedAt == 0) {
    out.emplace_back("unsubscribe state reset by email change");
  }
  if (a.ContactName != b.ContactName) {
    out.push_back(fmt::format("contactName {} -> {}", orNone(a.ContactName), orNone(b.ContactName)));
  }
  if (a.Phone != b.Phone) out.push_back(fmt::format("phone {} -> {}", orNone(a.Phone), orNone(b.Phone)));
  if (a.DonorType != b.DonorType) out.push_back(fmt::format("donorType {} -> {}", a.DonorType, b.DonorType));
  if (a.ReceiptsEnabled != b.ReceiptsEnabled) {
    out.push_back(fmt::format("receiptsEnabled {} -> {}", a.ReceiptsEnabled, b.ReceiptsEnabled));
  }
  if (a.ReceiptCadence != b.ReceiptCadence) {
    out.push_back(fmt::format("receiptCadence {} -> {}", a.ReceiptCadence, b.ReceiptCadence));
  }
  if (a.WeightUnit != b.WeightUnit) {
    out.push_back(fmt::format("weightUnit {} -> {}", orNone(a.WeightUnit, "(foodbank default)"),
                              orNone(b.WeightUnit, "(foodbank default)")));
  }
  // One entry stands for all six address fields, and the address itself is not put in the text.
  if (addressChanged(a, b)) out.emplace_back("address updated");
  return out;
}

// Returns nothing when no receipt was asked for or there is no donor. Otherwise the first three
// reasons add up: an archived donor who has also unsubscribed gets two warnings.
std::vector<APIWarning> receiptDeliverabilityWarnings(bool sendReceipt, const Donar* donor) {
  std::vector<APIWarning> out;
  if (!sendReceipt || donor == nullptr) return out;
  if (!donor->Email || donor->Email->empty()) {
    out.push_back({"DONOR_HAS_NO_EMAIL", "Donor has no email address on file; no receipt will be sent.", {}, {}});
  }
  if (donor->UnsubscribedAt != 0) {
    out.push_back(
        {"DONOR_UNSUBSCRIBED", "Donor has unsubscribed from receipt emails; no receipt will be sent.", {}, {}});
  }
  if (donor->DeletedAt != 0) out.push_back({"DONOR_ARCHIVED", "Donor is archived; no receipt will be sent.", {}, {}});
  // The disabled setting is mentioned only when no other reason was found, so it never comes
  // together with another warning.
  if (out.empty() && !donor->ReceiptsEnabled) {
    out.push_back({"DONOR_RECEIPTS_DISABLED",
                   "Donor does not have receipt emails enabled; no receipt will be sent.",
                   {},
                   {}});
  }
  return out;
}

// ---- Storage ------------------------------------------------------------------------------------

const core::SortWhitelist& donarListSortWhitelist() {
  // The "donations" entry sorts by the alias that kDonarCount defines, so it works only in a query
  // that selects that column. The "dn." prefixes likewise depend on the alias given to the table
  // in donarListSource.
  static const core::SortWhitelist w = {
      {"name", {"dn.name", false}},
      {"email", {"dn.email", true}},
      {"receipts", {"dn.receipts_enabled, dn.receipt_cadence", false}},
      {"donations", {"donationCount", false}},
  };
  return w;
}

// The order is a contract with scanDonar, which reads by position: a column added, removed or
// moved here needs the same change in both of its Scan calls. Queries using this list must name
// the table dn.
constexpr std::string_view kDonarColumns =
    "dn.id, dn.foodbankID, dn.name, dn.email, dn.contact_name, dn.phone, dn.donor_type, dn.address_line1, "
    "dn.address_line2, dn.city, dn.region, dn.postal_code, dn.country, dn.receipts_enabled, dn.receipt_cadence, "
    "dn.weight_unit, dn.unsubscribed_at, dn.deletedAt";
// A subquery per donor keeps one row for each donor, including those without donations, who get 0.
// No join or grouping is needed, so the FROM part can also serve the plain count.
constexpr std::string_view kDonarCount =
    "(SELECT COUNT(*) FROM donations d WHERE d.donarID = dn.id AND d.foodbankID = dn.foodbankID) AS donationCount";

// withCount must match the query: true only if kDonarCount was selected right after kDonarColumns,
// because Scan gets one more target in that case.
base::Result<Donar> scanDonar(database::rowScanner& row, bool withCount) {
  Donar d;
  std::optional<std::string> unit;
  std::optional<int64_t> count;
  base::Status st = withCount ? row.Scan(d.ID, d.FoodBankID, d.Name, d.Email, d.ContactName, d.Phone, d.DonorType,
                                         d.AddressLine1, d.AddressLine2, d.City, d.Region, d.PostalCode, d.Country,
                                         d.ReceiptsEnabled, d.ReceiptCadence, unit, d.UnsubscribedAt, d.DeletedAt,
                                         count)
                              : row.Scan(d.ID, d.FoodBankID, d.Name, d.Email, d.ContactName, d.Phone, d.DonorType,
                                         d.AddressLine1, d.AddressLine2, d.City, d.Region, d.PostalCode, d.Country,
                                         d.ReceiptsEnabled, d.ReceiptCadence, unit, d.UnsubscribedAt, d.DeletedAt);
  if (!st) return base::Fail(st.error());
  // The unit is read as optional text first, so a NULL column leaves WeightUnit unset, which
  // stands for the food bank's default.
  if (unit) d.WeightUnit = ParseWeightUnit(*unit);
  if (withCount && count) d.DonationCount = count;
  return d;
}

// Builds the FROM and WHERE text once for both the count and the page, so the two filter alike.
// Arguments are added in the order of their question marks, and a new condition must keep to that.
listSource donarListSource(int64_t fbID, bool includeArchived, const core::PageRequest& page) {
  listSource s{"FROM donars dn WHERE dn.foodbankID = ?", database::makeArgs(fbID)};
  if (!includeArchived) s.sql += " AND dn.deletedAt = 0";
  if (!page.Search.empty()) {
    // The parentheses are needed because AND binds tighter than OR; without them the food bank and
    // archive conditions would not cover the contact name and e-mail matches. The four backslashes
    // are two in the SQL text, which MySQL by default reads as one escape character.
    s.sql += " AND (dn.name LIKE ? ESCAPE '\\\\' OR dn.contact_name LIKE ? ESCAPE '\\\\' OR dn.email LIKE ? ESCAPE '\\\\')";
    const std::string pattern = page.SearchPattern();
    // The same pattern is bound three times, once for each LIKE.
    for (int i = 0; i < 3; ++i) s.args.emplace_back(pattern);
  }
  return s;
}

// Counts every match of the filter, without the page's limit. If no row comes back, the total
// stays 0.
base::Result<int64_t> countListSource(database::DB& db, const listSource& s) {
  int64_t total = 0;
  auto rows = db.Query("SELECT COUNT(*) " + s.sql, s.args);
  if (!rows) return base::Fail(rows.error());
  if (rows->Next()) {
    if (auto st = rows->Scan(total); !st) return base::Fail(st.error());
  }
  return total;
}

base::Result<std::pair<std::vector<Donar>, int64_t>> getDonarsPageForFoodbank_DB(int64_t fbID, bool includeArchived,
                                                                                 const core::PageRequest& page) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  const listSource s = donarListSource(fbID, includeArchived, page);
  auto total = countListSource(**db, s);
  if (!total) return base::Fail(total.error());
  auto limit = page.LimitSQL();
  database::Args args = s.args;
  // The limit's values follow the filter's because LIMIT stands last in the statement. They go
  // into a copy, so the list source keeps only the filter's arguments.
  for (auto v : limit.args) args.emplace_back(v);
  // The id settles ties: two donors with the same name would otherwise have no fixed order and
  // could repeat or go missing between pages.
  const std::string sql = fmt::format("SELECT {}, {} {}{}{}", kDonarColumns, kDonarCount, s.sql,
                                      page.OrderBySQL("dn.name", false, "dn.id ASC"), limit.sql);
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  auto list = database::ScanAll(*rows, [](database::rowScanner& r) { return scanDonar(r, true); });
  if (!list) return base::Fail(list.error());
  return std::pair{std::move(*list), *total};
}

// Reuses the page query and drops the total. The list is complete only as long as a default
// PageRequest has no search text and no limit.
base::Result<std::vector<Donar>> getAllDonarsForFoodbankIncludingArchived_DB(int64_t fbID) {
  auto page = getDonarsPageForFoodbank_DB(fbID, true, core::PageRequest{});
  if (!page) return base::Fail(page.error());
  return std::move(page->first);
}

// Ids that are unknown or belong to another food bank are simply absent, so the result can be
// shorter than ids. Its order need not follow ids either, so callers should match on ID. Archived
// donors are included. An error in one batch discards what earlier batches found.
base::Result<std::vector<Donar>> getDonarsByIDsForFoodbank_DB(int64_t fbID, const std::vector<int64_t>& ids) {
  std::vector<Donar> out;
  if (ids.empty()) return out;
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto st = database::ForEachIDBatch(ids, [&](std::span<const int64_t> batch) -> base::Status {
    // The food bank comes first because its question mark precedes the id list: a batch of 3 ids
    // binds 4 arguments.
    database::Args args = database::makeArgs(fbID);
    for (int64_t id : batch) args.emplace_back(id);
    auto rows = (*db)->Query(fmt::format("SELECT {}, {} FROM donars dn WHERE dn.foodbankID = ? AND dn.id IN (", kDonarColumns, kDonarCount) + database::Placeholders(batch.size()) + ")", args);
    if (!rows) return base::Fail(rows.error());
    auto part = database::ScanAll(*rows, [](database::rowScanner& r) { return scanDonar(r, true); });
    if (!part) return base::Fail(part.error());
    for (auto& d : *part) out.push_back(std::move(d));
    return {};
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Both ids must match, so another food bank's donor looks the same as one that does not exist.
// Archived donors are returned too; DeletedAt tells them apart.
base::Result<Donar> getDonarForFoodbank_DB(int64_t fbID, int64_t donarID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  static const std::string sql =
      fmt::format("SELECT {}, {} FROM donars dn WHERE dn.id = ? AND dn.foodbankID = ?", kDonarColumns, kDonarCount);
  auto row = (*db)->QueryRow(sql, donarID, fbID);
  return scanDonar(row, true);
}

// The lookup is not narrowed to a food bank, so FoodBankID in the result is what tells whose donor
// it is. DonationCount stays unset, as the query does not select it.
base::Result<Donar> getDonarByID_DB(int64_t donarID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  static const std::string sql = fmt::format("SELECT {} FROM donars dn WHERE dn.id = ?", kDonarColumns);
  auto row = (*db)->QueryRow(sql, donarID);
  return scanDonar(row, false);
}

constexpr std::string_view kFindLiveDonarsByName =
    "SELECT id FROM donars WHERE foodbankID = ? AND deletedAt = 0 AND LOWER(TRIM(name)) = LOWER(TRIM(?)) AND id <> ?";

// Names match without regard to case or outer spaces, so " ACME " finds "Acme". excludeID keeps a
// donor being edited from matching itself; an id that no row has excludes nothing. Archived donors
// are not found.
base::Result<std::vector<int64_t>> findLiveDonarsByName_DB(int64_t fbID, std::string_view name, int64_t excludeID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kFindLiveDonarsByName, fbID, name, excludeID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<int64_t> {
    int64_t id = 0;
    if (auto st = r.Scan(id); !st) return base::Fail(st.error());
    return id;
  });
}

// The opt-out time and deletedAt are fixed at 0, so a new row starts subscribed and live whatever
// the passed record holds in those fields.
constexpr std::string_view kInsertDonar =
    "INSERT INTO donars (foodbankID, name, email, contact_name, phone, donor_type, address_line1, address_line2, "
    "city, region, postal_code, country, receipts_enabled, receipt_cadence, weight_unit, unsubscribed_at, "
    "unsubscribe_token, deletedAt) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,0,?,0)";

base::Result<int64_t> createDonarForFoodbank(const Donar& d) {
  // The token is made before the insert, so a failure here leaves no row behind.
  auto token = base::NewRandomUUID();
  if (!token) return base::Fail(token.error());
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  // Values are bound by position, with the token last because the zero before it in the statement
  // is a literal. The ID in d is not used; the new one comes back from the insert.
  auto r = (*db)->Exec(kInsertDonar, d.FoodBankID, d.Name, d.Email, d.ContactName, d.Phone, d.DonorType,
                       d.AddressLine1, d.AddressLine2, d.City, d.Region, d.PostalCode, d.Country, d.ReceiptsEnabled,
                       d.ReceiptCadence, d.WeightUnit, lower(*token));
  if (!r) return base::Fail(r.error());
  return r->lastInsertId;
}

// The opt-out time is zeroed or left as the row has it, never copied from the record. If a donor
// is loaded with 0, unsubscribes at 500 and staff then save a new phone number, the flag is false
// and 500 remains. The unsubscribe token and deletedAt are not touched.
constexpr std::string_view kUpdateDonar =
    "UPDATE donars SET name = ?, email = ?, contact_name = ?, phone = ?, donor_type = ?, address_line1 = ?, "
    "address_line2 = ?, city = ?, region = ?, postal_code = ?, country = ?, receipts_enabled = ?, "
    "receipt_cadence = ?, weight_unit = ?, unsubscribed_at = IF(?, 0, unsubscribed_at) WHERE id = ? AND foodbankID = ?";

// Success means that the statement ran; the number of rows it matched is not reported.
base::Status updateDonar_DB(const Donar& d, bool unsubscribeReset) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kUpdateDonar, d.Name, d.Email, d.ContactName, d.Phone, d.DonorType, d.AddressLine1,
                       d.AddressLine2, d.City, d.Region, d.PostalCode, d.Country, d.ReceiptsEnabled, d.ReceiptCadence,
                       d.WeightUnit, unsubscribeReset, d.ID, d.FoodBankID);
  if (!r) return base::Fail(r.error());
  return {};
}

// The condition on deletedAt keeps the first archive time and makes a second call return false, as
// does an unknown id or another food bank's donor. The time passed in must not be 0, because 0
// marks a live donor.
base::Result<bool> archiveDonar_DB(int64_t fbID, int64_t donarID, int64_t at) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE donars SET deletedAt = ? WHERE id = ? AND foodbankID = ? AND deletedAt = 0", at, donarID,
                       fbID);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected == 1;
}

// The reverse of archiveDonar_DB: false means that there was no archived donor with this id in the
// food bank, which includes one that is already live.
base::Result<bool> restoreDonar_DB(int64_t fbID, int64_t donarID) {
  auto db = database::GetDB(false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("UPDATE donars SET deletedAt = 0 WHERE id = ? AND foodbankID = ? AND deletedAt <> 0", donarID,
                       fbID);
  if (!r) return base::Fail(r.error());
  return r->rowsAffected == 1;
}

}  // namespace donations
