#pragma once
// Appointment e-mails recorded in-process through the replaceable sender, for the suites that
// drive the engine and read what went out.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appointments/appointment_email.h"
#include "foodbanks/foodbank.h"
#include "messaging/appointment_delivery.h"
#include "support/eventually.h"

namespace appttest {

struct Sent {
  std::string templateName, address, subject;
  appointments::AppointmentEmailData data;
};

// Records every appointment e-mail; fails the sends while `failing`.
class Recorder {
 public:
  Recorder() {
    appointments::SetAppointmentEmailSender([this](const std::string& t, const std::string& a, const foodbanks::FoodBank&,
                                     const std::string& s, const appointments::AppointmentEmailData& d) -> base::Status {
      std::lock_guard lock(mu_);
      sent_.push_back({t, a, s, d});
      if (failing_) return base::Fail("mailbox full");
      return {};
    });
  }
  ~Recorder() { appointments::SetAppointmentEmailSender(messaging::deliverAppointmentEmail); }
  void fail(bool on) {
    std::lock_guard lock(mu_);
    failing_ = on;
  }
  std::vector<Sent> to(const std::string& address) const {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.address == address) out.push_back(s);
    }
    return out;
  }
  // Background sends: waits for the n-th e-mail to the address.
  std::vector<Sent> await(const std::string& address, size_t n) const {
    testsupport::eventually([&] { return to(address).size() >= n; }, std::chrono::milliseconds(50));
    return to(address);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  bool failing_ = false;
};

}  // namespace appttest
