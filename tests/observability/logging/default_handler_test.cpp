// The process-wide default handler as each thread sees it: a replacement made on one thread is
// what every other thread's next call uses, and nothing logged after it reaches the old one.
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

class DefaultHandlerTest : public testutil::LogCaptureTest {};

TEST_F(DefaultHandlerTest, AReplacementReachesAThreadThatLoggedBefore) {
  std::promise<void> loggedOnce, replaced, loggedAgain;
  std::shared_ptr<logging::Handler> seenAfter;
  std::thread worker([&] {
    logging::Info(logging::Context::Background(), "before");
    loggedOnce.set_value();
    replaced.get_future().wait();
    logging::Info(logging::Context::Background(), "after");
    seenAfter = logging::DefaultHandler();
    loggedAgain.set_value();
  });
  loggedOnce.get_future().wait();
  auto next = std::make_shared<testutil::CapturingHandler>();
  logging::SetDefaultHandler(next);
  replaced.set_value();
  loggedAgain.get_future().wait();
  worker.join();

  ASSERT_EQ(capture_->Lines().size(), 1u);
  EXPECT_EQ(capture_->Lines()[0].message, "before");
  ASSERT_EQ(next->Lines().size(), 1u);
  EXPECT_EQ(next->Lines()[0].message, "after");
  EXPECT_EQ(seenAfter, next);
  EXPECT_EQ(logging::DefaultHandler(), next);

  // A null handler replaces nothing.
  logging::SetDefaultHandler(nullptr);
  EXPECT_EQ(logging::DefaultHandler(), next);
}

}  // namespace
