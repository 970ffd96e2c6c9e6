// The platform libraries the build links for the request coroutines and for Unicode text: a
// fiber switches and returns, and ICU classifies, case-maps and normalises as the name and tag
// code expects.
#include <gtest/gtest.h>

#include <boost/context/fiber.hpp>
#if defined(__SANITIZE_THREAD__) && !defined(BOOST_USE_UCONTEXT)
#error "one fiber type in the whole program: the build's FB_FIBER_DEFINITIONS are missing here"
#endif
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

namespace {

TEST(PlatformLibraries, AFiberSuspendsAndResumesInOrder) {
  namespace ctx = boost::context;
  std::vector<int> steps;
  ctx::fiber f{[&steps](ctx::fiber&& caller) {
    steps.push_back(1);
    caller = std::move(caller).resume();
    steps.push_back(3);
    return std::move(caller);
  }};
  f = std::move(f).resume();
  steps.push_back(2);
  f = std::move(f).resume();
  EXPECT_FALSE(f);  // the fiber ran to its end
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
}

TEST(PlatformLibraries, UnicodeClassesCaseAndNormalisation) {
  EXPECT_TRUE(u_isalpha(0x00E9));   // é
  EXPECT_TRUE(u_isalpha(0x0416));   // Ж
  EXPECT_FALSE(u_isalpha(0x0031));  // 1
  EXPECT_EQ(u_toupper(0x00E9), 0x00C9);

  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  // "ﬁ" (one ligature) and "e" + combining acute come out as "fi" and "é".
  icu::UnicodeString in = icu::UnicodeString::fromUTF8("\xEF\xAC\x81" "e\xCC\x81");
  icu::UnicodeString out = nfkc->normalize(in, status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  std::string utf8;
  out.toUTF8String(utf8);
  EXPECT_EQ(utf8, "fi\xC3\xA9");
}

}  // namespace
