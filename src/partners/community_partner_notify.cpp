// The one path of partner status e-mails: the requester's address from its link, the donor's
// name, then the installed sender. Failures end the one notice with a log line.
#include <algorithm>
#include <atomic>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "observability/logging/logging.h"
#include "partners/holds.h"
#include "partners/links.h"
#include "partners/partners.h"

namespace partners {

namespace {
// Until start-up installs the SMTP sender nothing can be dialled.
void noSender(const std::string&, const std::string&, const std::string&, const std::string&,
              const std::vector<std::string>&) {
  // Reached when a notice is sent while no real sender has been stored. The mail is dropped, and
  // this log line is the only trace of it here.
  logging::Error(logging::Context::Background(),
                 "Failed to get email dialer for community partner request status email");
}
}  // namespace

// Starts as noSender, so the call in notifyRequesterWithDetails has a function to run even before
// start-up has finished. A replacement must have the same signature.
std::atomic<StatusEmailSender> sendCommunityPartnerStatusEmailWithDetails{noSender};

// Returns nothing, so callers cannot tell a sent notice from a dropped one. The address is
// resolved before the foodbank name, so the second read is skipped when there is nobody to write
// to.
void notifyRequesterWithDetails(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                const std::string& heading, const std::string& message,
                                const std::vector<std::string>& details) {
  const auto ctx = logging::Context::Background();
  auto email = getRequesterEmail_DB(fbID, requesterType, requesterID);
  if (!email) {
    logging::Error(ctx, "Failed to resolve requester email for status notification", "error", email.error(),
                   "foodbank_id", fbID, "requester_type", requesterType, "requester_id", requesterID);
    return;
  }
  // Distinct from the failure above: the read worked and there is no address, so this is logged as
  // a warning and not as an error.
  if (!*email) {
    logging::Warn(ctx, "No requester email on file; skipping status notification", "foodbank_id", fbID,
                  "requester_type", requesterType, "requester_id", requesterID, "heading", heading);
    return;
  }
  auto name = getFoodbankName_DB(fbID);
  if (!name) {
    logging::Error(ctx, "Failed to resolve foodbank name for status notification", "error", name.error(),
                   "foodbank_id", fbID);
    return;
  }
  sendCommunityPartnerStatusEmailWithDetails.load()(**email, *name, heading, message, details);
}

// The missing amount appears only in the detail line, for example: Rice (Case): still waiting on
// 3.
void notifyPartnerOfShortedHoldFollowUp(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                        int64_t requestID, const std::string& itemLabel, int64_t shortfall) {
  notifyRequesterWithDetails(
      fbID, requesterType, requesterID, "Update on your reserved stock",
      fmt::format("We're still waiting on stock for part of order #{}. It remains reserved for you, and we'll email "
                  "you as soon as it's ready for pickup.",
                  requestID),
      {fmt::format("{}: still waiting on {}", itemLabel, shortfall)});
}

// The flag chooses between two notices. One says the reserved stock has been released, the other
// that the rest of the request is unaffected, so a wrong value would tell the partner something
// untrue.
void notifyPartnerOfHoldExpiry(int64_t fbID, std::string_view requesterType, int64_t requesterID, int64_t requestID,
                               bool wholeRequest) {
  if (wholeRequest) {
    notifyRequesterWithDetails(
        fbID, requesterType, requesterID, "Your request expired",
        fmt::format("Request #{} was not picked up by its deadline and has expired. The reserved stock has been "
                    "released.",
                    requestID),
        {});
    return;
  }
  notifyRequesterWithDetails(
      fbID, requesterType, requesterID, "Part of your request expired",
      fmt::format("A reserved line item on request #{} was not picked up by its deadline and has expired. The rest of "
                  "your request is unaffected.",
                  requestID),
      {});
}

void notifyPartnerOfHoldReleased(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                 int64_t requestID) {
  notifyRequesterWithDetails(
      fbID, requesterType, requesterID, "Your reservation was released",
      fmt::format("A hold on request #{} was released by the foodbank. The reserved stock is no longer set aside for "
                  "you.",
                  requestID),
      {});
}

void notifyPartnerOfRequestCancellation(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                        int64_t requestID) {
  notifyRequesterWithDetails(
      fbID, requesterType, requesterID, "Your request was cancelled",
      fmt::format("Request #{} has been cancelled. Any reserved stock has been released.", requestID), {});
}

void notifyPartnerOfHoldAllocated(int64_t fbID, std::string_view requesterType, int64_t requesterID,
                                  int64_t requestID) {
  notifyRequesterWithDetails(
      fbID, requesterType, requesterID, "Part of your request is ready for pickup",
      fmt::format("Stock has come in for a previously back-ordered line on request #{}. It's now ready for pickup.",
                  requestID),
      {});
}

}  // namespace partners

// ---- hold demotion notices --------------------------------------------------------------------

namespace partners {

namespace {
// Null until SetPartnerNameReaders runs. The namer checks for that and falls back to a generic
// item label or to no pack name.
std::atomic<base::Result<std::optional<std::string>> (*)(int64_t, int64_t)> itemNameReader{nullptr};
std::atomic<base::Result<std::map<int64_t, std::string>> (*)(int64_t, int64_t)> packNamesReader{nullptr};
}  // namespace

void SetPartnerNameReaders(PartnerNameReaders readers) {
  itemNameReader.store(readers.ItemName);
  packNamesReader.store(readers.PackNames);
}

// Looks in the cache, then asks the reader, and otherwise uses a label such as Item #42. The
// fallback is cached too, so a failing reader is called and logged once per item for each namer,
// not once per line.
std::string demotionUnitNamer::itemName(int64_t itemID) {
  if (auto it = itemNames_.find(itemID); it != itemNames_.end()) return it->second;
  std::string name = fmt::format("Item #{}", itemID);
  if (auto reader = itemNameReader.load(); reader != nullptr) {
    auto got = reader(fbID_, itemID);
    if (!got) {
      logging::Error(logging::Context::Background(), "Failed to resolve item name for hold-demotion notification",
                     "error", got.error(), "foodbank_id", fbID_, "item_id", itemID);
    } else if (*got && !(*got)->empty()) {
      name = **got;
    }
  }
  itemNames_[itemID] = name;
  return name;
}

// One reader call brings the pack names of an item, so further packs of it need no read. A failed
// read leaves an empty map in the cache and is not tried again. An unknown pack gives an empty
// string, which label takes as no pack.
std::string demotionUnitNamer::packName(int64_t itemID, int64_t packUnitID) {
  auto it = packNames_.find(itemID);
  if (it == packNames_.end()) {
    std::map<int64_t, std::string> names;
    if (auto reader = packNamesReader.load(); reader != nullptr) {
      auto got = reader(fbID_, itemID);
      if (!got) {
        logging::Error(logging::Context::Background(),
                       "Failed to resolve pack unit name for hold-demotion notification", "error", got.error(),
                       "foodbank_id", fbID_, "item_id", itemID);
      } else {
        names = std::move(*got);
      }
    }
    it = packNames_.emplace(itemID, std::move(names)).first;
  }
  auto name = it->second.find(packUnitID);
  return name == it->second.end() ? std::string() : name->second;
}

std::string demotionUnitNamer::label(int64_t itemID, std::optional<int64_t> packUnitID) {
  std::string item = itemName(itemID);
  // A unit of 0 counts as no pack, matching the key used in groupDemotionsByRequest.
  if (!packUnitID || *packUnitID == 0) return item;
  std::string pack = packName(itemID, *packUnitID);
  if (pack.empty()) return item;
  return fmt::format("{} ({})", item, pack);
}

// Turns warnings per item, each listing its holds, into requests that list their lines. Holds on
// the same request, item and unit are added up: if request 5 has two holds on item 9, pack 2,
// demoted by 3 and by 2, it gets one line with 5.
std::vector<demotionRequestSummary> groupDemotionsByRequest(const std::vector<OutflowDemotionWarning>& warnings) {
  std::map<int64_t, demotionRequestSummary> byRequest;
  // (request, item, unit) -> line; the unit as the warning named it.
  std::map<std::tuple<int64_t, int64_t, int64_t>, demotionLineSummary> lines;
  for (const auto& w : warnings) {
    for (const auto& h : w.AffectedHolds) {
      // Skipped before either map is touched, so a request whose holds lost nothing gets no
      // summary.
      if (h.DemotedBy <= 0) continue;
      auto& sum = byRequest[h.RequestID];
      sum.RequestID = h.RequestID;
      // Stays true once one counted hold reports it, whatever the order of the holds.
      sum.BookingCancelled = sum.BookingCancelled || h.BookingCancelled;
      auto& line = lines[{h.RequestID, w.ItemID, w.PackDefinitionID.value_or(0)}];
      line.ItemID = w.ItemID;
      line.PackUnitID = w.PackDefinitionID;
      line.DemotedBy += h.DemotedBy;
    }
  }
  // The map's order is request, item, unit (a missing unit as 0): the order the mails list them.
  for (auto& [key, line] : lines) byRequest[std::get<0>(key)].Lines.push_back(line);
  std::vector<demotionRequestSummary> out;
  for (auto& [id, sum] : byRequest) out.push_back(std::move(sum));
  return out;
}

// With one request the opening text names its number; with several it stays general and the
// numbers stand in the detail lines. The namer comes in by reference so that its cache carries
// over from one mail to the next.
PartnerMail buildHoldDemotionEmail(const std::vector<demotionRequestSummary>& summaries, demotionUnitNamer& namer) {
  PartnerMail m{.Heading = notice::kDemotedHeading};
  if (summaries.size() == 1) {
    m.Message = fmt::format(
        "Some of the stock we had reserved for order #{} was needed elsewhere, so part of that order has gone back to "
        "reserved, awaiting stock. Nothing has been cancelled \u2014 we'll email you again as soon as the affected "
        "lines are ready for pickup.",
        summaries.front().RequestID);
  } else {
    m.Message =
        "Some of the stock we had reserved for you was needed elsewhere, so part of your order has gone back to "
        "reserved, awaiting stock. Nothing has been cancelled \u2014 we'll email you again as soon as the affected "
        "lines are ready for pickup.";
  }
  for (const auto& s : summaries) {
    for (const auto& l : s.Lines) {
      m.Details.push_back(fmt::format("Order #{} \u2014 {}: {} no longer reserved", s.RequestID,
                                      namer.label(l.ItemID, l.PackUnitID), l.DemotedBy));
    }
    if (s.BookingCancelled) {
      m.Details.push_back(fmt::format(
          "Order #{} \u2014 your booked pickup appointment has been cancelled. Please book a new time once the order "
          "is ready.",
          s.RequestID));
    }
  }
  return m;
}

// Goes from warnings to requests to requesters, so a partner with several affected requests gets
// one mail covering them. Mails are built in a second loop because a requester's list is complete
// only after the last request has been assigned.
void notifyPartnersOfHoldDemotions(int64_t fbID, const std::vector<OutflowDemotionWarning>& warnings) {
  std::vector<OutflowDemotionWarning> kept;
  for (const auto& w : warnings) {
    if (!w.AffectedHolds.empty()) kept.push_back(w);
  }
  if (kept.empty()) return;
  logHoldDemotions(fbID, kept);
  const auto ctx = logging::ContextWithFoodbankID(logging::Context::Background(), fbID);
  struct requesterMails {
    RequesterIdentity who;
    std::vector<demotionRequestSummary> summaries;
  };
  std::vector<requesterMails> byRequester;  // in order of each requester's lowest request id
  for (auto& s : groupDemotionsByRequest(kept)) {
    auto who = getRequestRequester_DB(fbID, s.RequestID);
    if (!who) {
      logging::Error(ctx, "Failed to resolve requester for hold-demotion notification", "error", who.error(),
                     "foodbank_id", fbID, "request_id", s.RequestID);
      // A request whose requester cannot be read is left out; the remaining ones are still
      // notified.
      continue;
    }
    if (!*who) continue;
    // Type and id are compared together, so the same number under two types counts as two
    // requesters.
    auto it = std::find_if(byRequester.begin(), byRequester.end(), [&](const requesterMails& m) {
      return m.who.Type == (*who)->Type && m.who.ID == (*who)->ID;
    });
    // insert returns an iterator to the new element, which is valid even if the vector had to
    // grow; the old end iterator would not be.
    if (it == byRequester.end()) it = byRequester.insert(byRequester.end(), requesterMails{.who = **who});
    // The loop runs over its own grouped vector, so the summary can be moved out. This comes last
    // because the request id is still read above.
    it->summaries.push_back(std::move(s));
  }
  // One namer serves the whole run, so an item that appears in several mails is looked up once.
  demotionUnitNamer namer(fbID);
  for (const auto& r : byRequester) {
    auto mail = buildHoldDemotionEmail(r.summaries, namer);
    notifyRequesterWithDetails(fbID, r.who.Type, r.who.ID, mail.Heading, mail.Message, mail.Details);
  }
}

}  // namespace partners
