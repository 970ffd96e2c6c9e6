/*
 * Setup helpers write rows straight to the database through the World, while call() goes over HTTP
 * to the port given at construction, so a test can build states the routes might refuse and then
 * see how they answer. The pieces are tied by ids: foodbank() yields the id that member(), shift()
 * and anonymous() take, and their ids feed the sign-up helpers. signups() and onShift() read the
 * table back, to hold it against an answer. An object keeps just a reference and a port, so
 * several can share one World and address different servers.
 */
#pragma once
// Shift rows on a fixture World for the shift routes through the real binary: a food bank in a
// zone, staff and volunteers with the permissions a case needs, shifts and sign-ups written straight
// into the world's schema, and requests with a session to one of its servers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fixture.h"

namespace shiftstest {

using fixture::uniqueName;
using nlohmann::json;

using Person = fixture::Volunteer;

struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
  // Parsing never throws: an empty body gives a JSON null and malformed text a discarded value, so
  // the comparison with the expected JSON fails in the test instead.
  json parsed() const { return body.empty() ? json() : json::parse(body, nullptr, false); }
};

class ShiftWorld {
 public:
  // Port 0 will do for tests that only write rows; member() signs in and call() sends requests, so
  // both need a server's port. The World must outlive this object.
  ShiftWorld(const fixture::World& w, uint16_t port) : t_(w), port_(port) {}

  int64_t foodbank(std::string_view zone = "America/New_York") const {
    return t_.foodbank({.name = uniqueName("Shift FB "), .timeZone = std::string(zone)});
  }

  // A member of fb holding the permissions, signed in.
  Person member(int64_t fb, std::vector<int64_t> permissions, std::string_view first = "Vera",
                std::string_view last = "Volunteer") const {
    Person p =
        t_.volunteer({.userName = uniqueName("shiftvol"), .first = std::string(first), .last = std::string(last)});
    t_.membership(p.id, fb);
    for (int64_t perm : permissions) t_.grant(p.id, fb, {perm});
    // Signing in comes after the membership and the grants, and the session returned here is what
    // tests hand to call().
    p.session = fixture::signIn(port_, p.userName);
    return p;
  }

  // Times are Unix seconds. Nothing is checked here, so a capacity of 0 or an overlap can be set
  // up on purpose.
  int64_t shift(int64_t fb, int64_t start, int64_t end, int maxVol = 5, std::string_view role = "Sorting",
                int minVol = 0) const {
    return t_.exec(
        "INSERT INTO `{s}`.shifts (foodbankID, role, startUnix, endUnix, maxVolunteers, minVolunteers) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        fb, role, start, end, maxVol, minVol);
  }
  // A soft delete: the row and its sign-ups stay, only deleted_at is set.
  void deleteShift(int64_t shiftID) const {
    t_.exec("UPDATE `{s}`.shifts SET deleted_at = UNIX_TIMESTAMP() WHERE id = ?", shiftID);
  }
  void signup(int64_t shiftID, int64_t volunteer, std::optional<double> minutes = std::nullopt) const {
    t_.exec("INSERT INTO `{s}`.volunteer_shifts (idshift, idvolunteer, minutes_volunteered) VALUES (?, ?, ?)", shiftID,
            volunteer, minutes);
  }
  int64_t anonymous(int64_t fb, std::string_view first = "Anna", std::string_view last = "Nonymous") const {
    return t_.exec("INSERT INTO `{s}`.anonymous_volunteers (foodbank_id, first_name, last_name) VALUES (?, ?, ?)", fb,
                   first, last);
  }
  // Shares the table with signup() but fills idAnonymousVolunteer, so signups() counts both kinds
  // while onShift() finds members only.
  void anonymousSignup(int64_t shiftID, int64_t anon, std::optional<double> minutes = std::nullopt) const {
    t_.exec("INSERT INTO `{s}`.volunteer_shifts (idshift, idAnonymousVolunteer, minutes_volunteered) VALUES (?, ?, ?)",
            shiftID, anon, minutes);
  }
  void punch(int64_t shiftID, int64_t volunteer, int64_t at) const {
    t_.exec("INSERT INTO `{s}`.punches (volunteerID, shiftID, unixTime) VALUES (?, ?, ?)", volunteer, shiftID, at);
  }
  int64_t signups(int64_t shiftID) const {
    return t_.count("SELECT COUNT(*) FROM `{s}`.volunteer_shifts WHERE idshift = ?", shiftID);
  }
  bool onShift(int64_t shiftID, int64_t volunteer) const {
    return t_.count("SELECT COUNT(*) FROM `{s}`.volunteer_shifts WHERE idshift = ? AND idvolunteer = ?", shiftID,
                    volunteer) > 0;
  }

  // An empty session serves routes used without signing in, such as the cancel link.
  Answer call(const std::string& method, const std::string& target, const std::string& session,
              const std::string& body = {}) const {
    auto r = fixture::Client(port_, session).call(method, target, body);
    return Answer{r.status, r.body, r.header("Content-Type").value_or("")};
  }

  const fixture::World& t() const { return t_; }

 private:
  const fixture::World& t_;
  uint16_t port_;
};

inline constexpr int64_t kMinute = 60;
inline constexpr int64_t kHour = 3600;
inline constexpr int64_t kDay = 86400;

// Permission ids of the shift routes.
inline constexpr int64_t kViewShifts = 3;
inline constexpr int64_t kVolunteerTime = 4;
inline constexpr int64_t kCreateShifts = 16;
inline constexpr int64_t kAdminViewShifts = 17;
inline constexpr int64_t kUpdateShift = 19;
inline constexpr int64_t kSignup = 20;
inline constexpr int64_t kPunchClock = 21;
inline constexpr int64_t kVolunteerStats = 34;

}  // namespace shiftstest
