/*
 * Reads countries and their provinces through the read pool, checks a country and province pair,
 * and serves the list as JSON. loadProvinces fills a Country that another query has already given
 * its ID; the list and the pair check both rely on it. Database errors travel up as values, and
 * the HTTP handler turns them into a logged 500.
 */
#include "core/countries.h"

#include "core/abort.h"
#include "database/database.h"
#include "database/rows.h"
#include "observability/logging/logging.h"

namespace core {
namespace {

base::Result<database::DB*> readDB() { return database::GetDB(true); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const Province& p) {
  j = nlohmann::ordered_json::object();
  j["name"] = p.Name;
  j["id"] = p.ID;
  if (p.CountryID != 0) j["country_id"] = p.CountryID;
}

void to_json(nlohmann::ordered_json& j, const Country& c) {
  j = nlohmann::ordered_json::object();
  j["name"] = c.Name;
  j["id"] = c.ID;
  if (!c.Provinces.empty()) j["provinces"] = c.Provinces;
  // Tests whether the optional is set, not its value, so a stored false is still written as false.
  if (c.CanHaveCustomers) j["allow_customers"] = *c.CanHaveCustomers;
}

// Needs ID to be set first. It does not clear Provinces, so a second call on the same object would
// list each province twice.
base::Status Country::loadProvinces() {
  auto db = readDB();
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query("SELECT id, name FROM province WHERE country_id = ?", ID);
  if (!rows) return std::unexpected(rows.error());
  return database::EachRow(*rows, [&](database::rowScanner& row) -> base::Status {
    Province p;
    if (auto st = row.Scan(p.ID, p.Name); !st) return st;
    p.CountryID = ID;
    Provinces.push_back(std::move(p));
    return {};
  });
}

base::Result<std::vector<Country>> getAllCountries() {
  auto db = readDB();
  if (!db) return std::unexpected(db.error());
  auto rows = (*db)->Query("SELECT id, name FROM countries WHERE customersAllowed = ?", 1);
  if (!rows) return std::unexpected(rows.error());
  // Each country costs one more query: 20 countries make 21. CanHaveCustomers stays unset here, so
  // the list carries no allow_customers key.
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<Country> {
    Country c;
    if (auto st = row.Scan(c.ID, c.Name); !st) return std::unexpected(st.error());
    if (auto st = c.loadProvinces(); !st) return std::unexpected(st.error());
    return c;
  });
}

base::Result<Country> getCountryByID(int64_t id) {
  auto db = readDB();
  if (!db) return std::unexpected(db.error());
  Country c;
  int64_t allowed = 0;
  auto st = (*db)->QueryRow("SELECT id, name, customersAllowed FROM countries WHERE id = ?", id)
                .Scan(c.ID, c.Name, allowed);
  if (!st) return std::unexpected(st.error());
  // Only the value 1 allows customers, matching the filter in getAllCountries.
  c.CanHaveCustomers = allowed == 1;
  return c;
}

// Checks run from country to province, and the first failure decides the status. Callers must test
// the status rather than the names: a failed province query still returns the country's name,
// while the other failures return both empty.
CountryAndProvinceNames verifyFoodbankCountryAndProvince(int64_t countryID, int64_t provinceID) {
  auto country = getCountryByID(countryID);
  if (!country) return {"", "", std::unexpected(country.error())};
  if (!country->CanHaveCustomers.value_or(false)) return {"", "", std::unexpected(ErrCountryNotSupported)};
  if (auto st = country->loadProvinces(); !st) return {country->Name, "", st};
  for (const Province& p : country->Provinces) {
    if (p.ID == provinceID) return {country->Name, p.Name, {}};
  }
  // Reached both for a province of another country and for an id that does not exist.
  return {"", "", std::unexpected(ErrProvinceDoesNotBelongToCountry)};
}

// The replace handler turns invalid UTF-8 in a name into U+FFFD; with the default handler dump
// would throw.
void getAllCountries_HTTP(http::Context& c) {
  auto countries = getAllCountries();
  if (!countries) {
    return core::AbortLogged(c, 500, "Error getting all countries", "error", countries.error());
  }
  // Built in key order (name, id, ...) and sent as the engine's JSON answer would be.
  c.Data(200, "application/json; charset=utf-8",
         nlohmann::ordered_json(*countries).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace core
