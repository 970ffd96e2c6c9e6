// The %q form of messages, in both escape sets.
#include <gtest/gtest.h>

#include <string>

#include "base/quote.h"

namespace {

struct QuoteCase {
  std::string in;
  std::string all;    // QuoteEscapes::All
  std::string short_;  // QuoteEscapes::Short
};

TEST(Quoted, EscapesAsEachFormShowsThem) {
  const QuoteCase cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"", R"("")", R"("")"},
      {"a\\b\"c", R"("a\\b\"c")", R"("a\\b\"c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")", R"("line\nnext\ttab\r")"},
      {"\x01", R"("\x01")", R"("\x01")"},
      {"\a\b\f\v", R"("\a\b\f\v")", R"("\x07\x08\x0c\x0b")"},
      {"del\x7f", R"("del\x7f")", R"("del\x7f")"},
      {"Zoë Ñúñez", "\"Zoë Ñúñez\"", "\"Zoë Ñúñez\""},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\"", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
      // C1 controls: escaped in the full form, kept in the short one.
      {"\xc2\x85", R"("\u0085")", "\"\xc2\x85\""},
      {"\xc2\xa0", "\"\xc2\xa0\"", "\"\xc2\xa0\""},
      // Bytes outside well-formed UTF-8, each escaped on its own.
      {std::string("bad\xff", 4), R"("bad\xff")", R"("bad\xff")"},
      {"\xc3", R"("\xc3")", R"("\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")"},          // overlong
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")", R"("\xe0\x80\xaf")"},  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82x", R"("\xe2\x82x")", R"("\xe2\x82x")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Quoted(c.in), c.all) << c.in;
    EXPECT_EQ(base::Quoted(c.in, base::QuoteEscapes::Short), c.short_) << c.in;
  }
}

}  // namespace
