// Appointments across instances of the binary on one MariaDB and Redis: a change made on one
// instance reaches the staff streams of both, once each; the reminder passes of two instances
// started at once, on a clock set inside a reminder's window, send one e-mail per rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appointments/appt_world.h"
#include "support/event_stream.h"
#include "support/mail_services.h"
#include "support/server_process.h"

namespace appointment_instances {

using namespace std::chrono;
using appttest::world;
using fixture::json;
using testsupport::EventStream;
using testsupport::ServerProcess;
using J = nlohmann::ordered_json;

constexpr int64_t kTypes = 116, kView = 117, kQueue = 118, kReminders = 119, kOrdering = 120;

class AppointmentInstances : public fixture::WorldTest<"appointments", fixture::Server::shared> {
 protected:
  // A food bank with appointments on, a type open every day 08:00-18:00 and a signed-in member
  // holding types, view and queue; the appointment permissions are refused to everybody else.
  struct Desk {
    int64_t fb = 0, type = 0;
    fixture::Volunteer staff;
    std::string base;
  };
  static Desk desk() {
    auto t = world().tenant({});
    world().denyByDefault(t.fb, {kTypes, kView, kQueue, kReminders, kOrdering});
    world().grant(t.staff.id, t.fb, {kTypes, kView, kQueue});
    world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', 1)", t.fb);
    world().exec("UPDATE `{s}`.foodbank SET timezone = 'UTC' WHERE id = ?", t.fb);
    Desk d{t.fb, 0, t.staff, fmt::format("/api/{}/appointments", t.fb)};
    auto c = world().client(d.staff);
    d.type = json(c.call("POST", d.base + "/types",
                         J{{"name", "Visit"}, {"duration_minutes", 30}, {"scheduling_mode", "fluid"}, {"max_overlap", 4}}))
                 .value("id", int64_t{0});
    J windows = J::array();
    for (int day = 0; day < 7; ++day) windows.push_back({{"day_of_week", day}, {"start_time", "08:00"}, {"end_time", "18:00"}});
    EXPECT_EQ(c.call("PUT", d.base + "/hours", J{{"windows", windows}}).status, 200);
    return d;
  }
  static int64_t book(const Desk& d, uint16_t port, int64_t member, sys_seconds start) {
    auto r = fixture::Client(port, d.staff.session)
                 .call("POST", d.base + "/bookings",
                       J{{"appointment_type_id", d.type}, {"memberID", member}, {"scheduled_at_utc", appttest::utc(start)}});
    EXPECT_EQ(r.status, 201) << r.body;
    return json(r).value("id", int64_t{0});
  }
};

TEST_F(AppointmentInstances, ChangesReachTheStaffStreamsOfBothInstancesOnce) {
  Desk d = desk();
  ASSERT_GT(d.type, 0);
  fixture::Volunteer blind = world().volunteer();
  world().membership(blind.id, d.fb);
  world().signIn(blind);
  ServerProcess second(world().serverOptions());
  ASSERT_TRUE(second.ready()) << second.stderrText();

  std::vector<std::unique_ptr<EventStream>> viewers, others;
  for (uint16_t port : {world().port(), second.publicPort()}) {
    viewers.push_back(std::make_unique<EventStream>(port, d.fb, d.staff.session));
    others.push_back(std::make_unique<EventStream>(port, d.fb, blind.session));
  }
  for (auto* list : {&viewers, &others}) {
    for (auto& s : *list) ASSERT_TRUE(s->registered()) << s->text();
  }
  // Booked through the second instance, cancelled through the first.
  const int64_t id = book(d, second.publicPort(), appttest::member(world().household(d.fb)),
                          appttest::onDay(appttest::tomorrowUTC(), 9, 0));
  ASSERT_GT(id, 0);
  auto cancelled = world().client(d.staff).call("POST", fmt::format("{}/{}/cancel", d.base, id));
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;

  for (size_t i = 0; i < viewers.size(); ++i) {
    auto& s = *viewers[i];
    // One of the two is relayed from the other instance and may come after the local one.
    for (const char* event : {R"("event":"created")", R"("event":"cancelled")"}) {
      ASSERT_TRUE(s.waitFor(event)) << "instance " << i + 1 << ": " << s.text();
    }
    EXPECT_EQ(s.count("AppointmentChanged"), 2u) << "instance " << i + 1 << ": " << s.text();
    EXPECT_EQ(s.count(fmt::format(R"({{"id":{},)", id)), 2u) << s.text();
    EXPECT_EQ(s.count(R"("event":"created")"), 1u) << s.text();
  }
  for (auto& s : others) EXPECT_EQ(s->count("AppointmentChanged"), 0u) << s->text();
}

// The boot passes of two instances whose clock stands inside a rule's window: one reminder per
// rule and start, whichever instance took the food bank first.
TEST_F(AppointmentInstances, RemindersOfTwoInstancesAtOnceSendOneEmailPerRule) {
  if (!fixture::fakes::nodeModulesPresent()) GTEST_SKIP() << "node_modules lacks smtp-server (scripts/deps installs it)";
  fixture::fakes::SMTPSink sink;
  ASSERT_TRUE(sink.ok()) << sink.log();
  Desk d = desk();
  ASSERT_GT(d.type, 0);
  const std::string email = fixture::uniqueName("remind") + "@example.org";
  // Half a day from the real time of day, so that the shared server's own passes (on the real
  // clock) never find it in a window.
  const int hourNow = static_cast<int>(duration_cast<hours>(system_clock::now().time_since_epoch()).count() % 24);
  const sys_seconds start = appttest::onDay(appttest::tomorrowUTC(), std::clamp((hourNow + 12) % 24, 8, 17), 0);
  const int64_t id = book(d, world().port(), appttest::member(world().household(d.fb), "Ann", email), start);
  ASSERT_GT(id, 0);
  const fixture::ServerEnv mail{{"UseAmazonSES", "false"},
                                {"OstrevanSMTPHost", "localhost"},
                                {"OstrevanSMTPPort", std::to_string(sink.port())},
                                {"OstrevanSMTPUsername", fixture::fakes::kSMTPUser},
                                {"OstrevanSMTPPassword", fixture::fakes::kSMTPPassword},
                                {"OstrevanSMTPSenderAddress", "mailer@foodbank.test"},
                                {"OstrevanSMTPCAFile", sink.certFile()}};
  auto reminders = [&] {
    std::vector<std::string> subjects;
    for (auto& m : sink.messages()) {
      const std::string subject = m.value("subject", "");
      if (m["rcptTo"].dump().find(email) != std::string::npos && subject.starts_with("Reminder: ")) subjects.push_back(subject);
    }
    return subjects;
  };
  // A server is done with the food bank when its pass found the food bank taken by the other
  // instance, or when the whole pass reported its sends (which counted this food bank's).
  auto doneWithFoodbank = [fb = d.fb](const ServerProcess& p) {
    for (int waited = 0; waited < 30000; waited += 50) {
      std::istringstream in(p.stdoutText());
      for (std::string line; std::getline(in, line);) {
        auto j = J::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        const std::string msg = j.value("msg", "");
        if (msg == "Appointment reminder pass complete") return true;
        if (msg == "Another server is sending appointment reminders for this foodbank" && j.value("foodbank_id", int64_t{0}) == fb) {
          return true;
        }
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  };

  struct Round {
    minutes before;  // the instances' clock, before the start
    std::vector<std::string> subjects;
  };
  const Round rounds[] = {
      {24h - 1min, {"Reminder: appointment tomorrow"}},
      {2h + 9min, {"Reminder: appointment tomorrow", "Reminder: appointment in 2 hours"}},
  };
  for (const Round& round : rounds) {
    const auto offset = duration_cast<seconds>(start - round.before - system_clock::now());
    fixture::ServerEnv env = mail;
    env["FB_TEST_CLOCK_OFFSET_SECONDS"] = std::to_string(offset.count());
    auto launch = [&] {
      return std::async(std::launch::async, [&] { return std::make_unique<ServerProcess>(world().serverOptions(env)); });
    };
    auto a = launch(), b = launch();
    auto p = a.get(), q = b.get();
    ASSERT_TRUE(p->ready() && q->ready()) << p->stderrText() << q->stderrText();
    EXPECT_TRUE(doneWithFoodbank(*p)) << p->stdoutText();
    EXPECT_TRUE(doneWithFoodbank(*q)) << q->stdoutText();
    EXPECT_EQ(reminders(), round.subjects) << round.before.count() << " minutes before";
  }
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.appointment_reminders WHERE appointment_id = ?", id), 2);
}

}  // namespace appointment_instances
