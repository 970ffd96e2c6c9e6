#pragma once
// The countries and provinces in which food banks may be registered.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "http/http.h"

namespace core {

inline const base::Error ErrCountryNotSupported{"this country is not supported", "core.country_not_supported"};
inline const base::Error ErrProvinceDoesNotBelongToCountry{
    "the selected province does not belong to the selected country", "core.province_not_in_country"};

struct Province {
  std::string Name;
  int64_t ID = 0;
  int64_t CountryID = 0;  // left out of the JSON when 0
};

struct Country {
  std::string Name;
  int64_t ID = 0;
  std::vector<Province> Provinces;        // left out of the JSON when empty
  std::optional<bool> CanHaveCustomers;   // left out of the JSON when not set

  // Reads the provinces with country_id = ID (read pool) and appends them, each with CountryID set.
  base::Status loadProvinces();
};

// JSON keys in this order: name, id, provinces, allow_customers / name, id, country_id.
void to_json(nlohmann::ordered_json& j, const Province& p);
void to_json(nlohmann::ordered_json& j, const Country& c);

// The countries with customersAllowed = 1, each with its provinces, in database order.
base::Result<std::vector<Country>> getAllCountries();

// One country with CanHaveCustomers set; its provinces are not loaded. database::ErrNoRows for an
// unknown id.
base::Result<Country> getCountryByID(int64_t id);

// The names of a food bank's country and province, and whether the pair is acceptable.
struct CountryAndProvinceNames {
  std::string countryName;
  std::string provinceName;
  base::Status status;  // ErrCountryNotSupported, ErrProvinceDoesNotBelongToCountry or a database error
};
CountryAndProvinceNames verifyFoodbankCountryAndProvince(int64_t countryID, int64_t provinceID);

// GET /api/countries (signed-in group): the JSON list of getAllCountries.
void getAllCountries_HTTP(http::Context& c);

}  // namespace core
