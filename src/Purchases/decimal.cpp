/*
 * Implements exact decimal amounts as a 128-bit integer mantissa and a count of digits after the
 * point, so 12.5 is 125 with scale 1. Parse, FromInt and Times finish with normalise, which leaves
 * one representation per value; the defaulted equality and String depend on that. JSON reading
 * goes through Parse as well, so both routes accept the same texts.
 */
#include "Purchases/decimal.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "http/bind.h"

namespace Purchases {

namespace {
constexpr int kMaxDigits = 18;  // on either side of the point

Int128 pow10(int n) {
  Int128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}
}  // namespace

Decimal Decimal::FromInt(int64_t v) {
  Decimal d;
  d.mant_ = v;
  d.normalise();
  return d;
}

void Decimal::normalise() {
  if (mant_ == 0) {
    // Zero has to drop its scale, or 0.00 and 0 would compare as different.
    scale_ = 0;
    return;
  }
  // Only zeros after the point go: 110 with scale 2 becomes 11 with scale 1, while 100 with scale
  // 0 stays.
  while (scale_ > 0 && mant_ % 10 == 0) {
    mant_ /= 10;
    --scale_;
  }
}

base::Result<Decimal> Decimal::Parse(std::string_view text) {
  const auto bad = [&] { return base::Fail(fmt::format("{:.40} is not a decimal number", text), "decimal"); };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string intDigits, fracDigits;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) intDigits.push_back(text[i++]);
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) fracDigits.push_back(text[i++]);
  }
  // One side of the point may be empty, so "5." and ".5" pass, but "." alone does not.
  if (intDigits.empty() && fracDigits.empty()) return bad();
  int exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) expNegative = text[i++] == '-';
    std::string expDigits;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) expDigits.push_back(text[i++]);
    // Three digits at most keep stoi in range and limit the zeros appended below to 999.
    if (expDigits.empty() || expDigits.size() > 3) return bad();
    exponent = std::stoi(expDigits) * (expNegative ? -1 : 1);
  }
  if (i != text.size()) return bad();
  // Move the point by the exponent.
  std::string digits = intDigits + fracDigits;
  // "1.25e1" has digits 125 and scale 2 - 1 = 1, giving 12.5. "2e3" has scale -3, so three zeros
  // are appended and the scale becomes 0.
  int scale = static_cast<int>(fracDigits.size()) - exponent;
  if (scale < 0) {
    digits.append(static_cast<size_t>(-scale), '0');
    scale = 0;
  }
  // Leading zeros carry nothing; trailing zeros after the point neither.
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? std::string() : digits.substr(first);
  while (scale > 0 && !digits.empty() && digits.back() == '0') {
    digits.pop_back();
    --scale;
  }
  const int whole = std::max(0, static_cast<int>(digits.size()) - scale);
  // This must run before the mantissa is built: 18 digits on either side make at most 36, which a
  // 128-bit integer holds.
  if (whole > kMaxDigits || scale > kMaxDigits) {
    return base::Fail(fmt::format("{:.40} has more digits than an amount may have", text), "decimal");
  }
  Decimal d;
  for (char ch : digits) d.mant_ = d.mant_ * 10 + (ch - '0');
  if (negative) d.mant_ = -d.mant_;
  d.scale_ = scale;
  d.normalise();
  return d;
}

std::string Decimal::String() const {
  Int128 m = mant_ < 0 ? -mant_ : mant_;
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m > 0);
  while (static_cast<int>(digits.size()) <= scale_) digits.push_back('0');
  std::reverse(digits.begin(), digits.end());
  // Padding has left at least one digit before the point: mantissa 5 with scale 2 became "005" and
  // now reads "0.05".
  if (scale_ > 0) digits.insert(digits.size() - static_cast<size_t>(scale_), ".");
  return mant_ < 0 ? "-" + digits : digits;
}

std::optional<Decimal> Decimal::Times(int64_t n) const {
  Decimal out;
  // Signed overflow is undefined in C++, so the builtin multiplies and reports it instead.
  if (__builtin_mul_overflow(mant_, static_cast<Int128>(n), &out.mant_)) return std::nullopt;
  out.scale_ = scale_;
  out.normalise();
  if (out.mant_ != 0 && (out.mant_ > pow10(2 * kMaxDigits) || out.mant_ < -pow10(2 * kMaxDigits))) {
    return std::nullopt;
  }
  return out;
}

double Decimal::ToDouble() const { return static_cast<double>(mant_) / std::pow(10.0, scale_); }

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  // Both fit 36 digits at the common scale, well inside the 38 of the mantissa.
  const int scale = std::max(a.scale_, b.scale_);
  // Scaling both to the longer fraction makes the mantissas comparable: 1.5 against 1.25 becomes
  // 150 against 125.
  const Int128 x = a.mant_ * pow10(scale - a.scale_);
  const Int128 y = b.mant_ * pow10(scale - b.scale_);
  return x < y ? std::strong_ordering::less : x > y ? std::strong_ordering::greater : std::strong_ordering::equal;
}

void to_json(nlohmann::ordered_json& j, const Decimal& d) { j = d.String(); }

void from_json(const nlohmann::ordered_json& j, Decimal& d) {
  std::string text;
  if (j.is_string()) {
    text = j.get<std::string>();
  } else if (j.is_number()) {
    // The number's own shortest text: 1.1 stays 1.1.
    text = j.dump();
  } else {
    http::refuseBody(fmt::format("an amount must be a number or a text holding one, not {}", j.type_name()));
  }
  auto parsed = Decimal::Parse(text);
  // refuseBody must not return, since the next line reads the parsed value without another test.
  if (!parsed) http::refuseBody(parsed.error().message);
  d = *parsed;
}

}  // namespace Purchases
