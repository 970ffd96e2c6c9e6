#pragma once
// The system-wide catalogue of navigation pages, its Redis copy, and each volunteer's pinned pages.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "observability/logging/logging.h"

namespace database {
class rowScanner;
}

namespace foodbanks {

inline constexpr size_t NavKeyMaxLength = 64;
inline constexpr size_t NavLabelMaxLength = 80;
inline constexpr size_t NavDescriptionMaxLength = 160;
inline constexpr size_t NavHelpTextMaxLength = 4000;
inline constexpr size_t NavMaxTags = 2;
inline constexpr size_t NavSyncMaxRows = 200;
inline constexpr size_t NavMaxPins = 200;
inline constexpr std::chrono::seconds NavCatalogCacheTTL{60};
inline constexpr std::string_view kNavCatalogCacheKey = "nav:pages:catalog";
inline constexpr std::string_view kNavPageNotInCatalog = "That page is not in the catalog.";

// The tag vocabulary in its canonical order.
const std::vector<std::string>& navTagOrder();
// "^[a-z0-9:_-]{1,64}$".
bool matchesNavKeyPattern(std::string_view key);

using NavTime = std::chrono::sys_seconds;

struct NavPageSeed {
  std::string NavKey;
  std::string Label;
  std::string Description;
  std::vector<std::string> Tags;
  std::optional<NavTime> TagExpiresAt;
  base::Status validate() const;
};
void from_json(const nlohmann::ordered_json& j, NavPageSeed& s);

struct NavPage {
  std::string NavKey;
  std::string Label;
  std::optional<std::string> Description;
  std::optional<std::string> HelpText;
  std::vector<std::string> Tags;
  std::optional<NavTime> TagExpiresAt;
  NavTime UpdatedAt{};
};
void to_json(nlohmann::ordered_json& j, const NavPage& p);
void from_json(const nlohmann::ordered_json& j, NavPage& p);

struct NavPageEmployeeView {
  NavPage Page;
  std::optional<int64_t> UpdatedBy;
  std::optional<std::string> UpdatedByName;
};
void to_json(nlohmann::ordered_json& j, const NavPageEmployeeView& v);

struct NavPageEmployeeUpdate {
  std::optional<std::string> Description;
  std::optional<std::string> HelpText;
  std::vector<std::string> Tags;
  std::optional<NavTime> TagExpiresAt;
  base::Status validate() const;
};
void from_json(const nlohmann::ordered_json& j, NavPageEmployeeUpdate& u);

// RFC 3339 date-time text ("2024-03-05T14:30:00Z") to UTC seconds.
base::Result<NavTime> parseRFC3339(std::string_view text);

base::Status validateNavTags(const std::vector<std::string>& tags);
std::string encodeNavTags(const std::vector<std::string>& tags);
std::vector<std::string> decodeNavTags(std::string_view stored);
// Who may change what a sync finds in the shared catalogue: the maker's staff refresh the labels
// of existing pages; anyone else only adds the pages that are new.
enum class NavSync { AddAndRelabel, AddOnly };

bool navSeedsAlreadyApplied(const std::vector<NavPage>& catalog, const std::vector<NavPageSeed>& seeds,
                            NavSync mode);

base::Status syncNavPages_DB(const std::vector<NavPageSeed>& seeds, NavSync mode);
base::Result<std::vector<NavPage>> listNavPages_DB();
base::Result<std::vector<NavPageEmployeeView>> listNavPagesForEmployee_DB();
inline const base::Error errNavPageNotFound{"nav page not found", "nav.not_found"};
base::Result<NavPageEmployeeView> getNavPageForEmployee_DB(const std::string& navKey);
// Whether the page exists (and so was updated).
base::Result<bool> updateNavPage_DB(const std::string& navKey, const std::optional<std::string>& description,
                                    const std::optional<std::string>& helpText, const std::vector<std::string>& tags,
                                    std::optional<NavTime> tagExpiresAt, int64_t editorID);

// The catalogue through its Redis copy.
base::Result<std::vector<NavPage>> loadNavCatalog(const logging::Context& ctx);
void invalidateNavCatalogCache(const logging::Context& ctx);

// ---- Pins ----
base::Result<std::vector<std::string>> listVolunteerNavPins_DB(int64_t volunteerID);
// The keys not in the catalogue (then nothing changed), empty on success.
base::Result<std::vector<std::string>> replaceVolunteerNavPins_DB(int64_t volunteerID,
                                                                  const std::vector<std::string>& keys);

}  // namespace foodbanks
