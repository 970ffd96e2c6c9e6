#pragma once
// The scheduled donation-receipt sweep, and the periods and sends that send-now shares with it.
#include <cstdint>
#include <string>
#include <string_view>

#include "donations/donations.h"

namespace date {
class time_zone;
}
namespace foodbanks {
struct FoodBank;
}

namespace donations {

// Sends the due donation-receipt e-mails of every food bank with opted-in donors.
void sweepDonationReceipts(std::string_view trigger);

struct receiptPeriod {
  std::string Cadence;
  std::string Key;
  int64_t Start = 0;
  int64_t End = 0;
  std::string Label;
};

bool shouldRunDaily(int64_t now, const date::time_zone* tz, int64_t sendHour);
bool shouldRunMonthly(int64_t now, const date::time_zone* tz, int64_t sendHour);
receiptPeriod resolveDailyPeriod(int64_t now, const date::time_zone* tz);
receiptPeriod resolveMonthlyPeriod(int64_t now, const date::time_zone* tz);
std::string receiptPeriodLabel(std::string_view cadence, int64_t start, const date::time_zone* tz);

void sweepDonationReceiptsForFoodbank(int64_t fbID, std::string_view trigger);
// "SENT", "FAILED" or "SKIPPED" for a row already claimed.
std::string sendClaimedReceipt(const foodbanks::FoodBank& fb, const date::time_zone* tz, const receiptPeriod& period,
                               int64_t donarID, int64_t receiptID);

}  // namespace donations
