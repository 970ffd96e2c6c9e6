// Matching keys and pair scoring: pure computation on code points, ICU for the Unicode classes and
// lower-casing.
#include "householdOperations/familyDuplicates.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace householdOperations {
namespace {

// Code points of a UTF-8 text; a byte that starts no well-formed sequence reads as a negative
// value, which no class below takes.
void codePointsInto(std::string_view s, std::vector<UChar32>& out) {
  // clear() keeps the capacity, so a scorer that decodes many addresses into one vector seldom
  // allocates. The byte count is an upper bound for the number of code points.
  out.clear();
  out.reserve(s.size());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c = 0;
    // Moves i forward by at least one byte even on ill-formed input, which guarantees that the
    // loop ends.
    U8_NEXT(p, i, n, c);
    out.push_back(c);
  }
}

std::vector<UChar32> codePoints(std::string_view s) {
  std::vector<UChar32> out;
  codePointsInto(s, out);
  return out;
}

void appendUTF8(std::string& out, UChar32 c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool err = false;
  U8_APPEND(buf, len, U8_MAX_LENGTH, c, err);
  // A value that has no UTF-8 form, such as a surrogate, sets err and adds nothing.
  if (!err) out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

bool isSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

std::string trimUnicodeSpace(std::string_view s) {
  auto cps = codePoints(s);
  size_t b = 0, e = cps.size();
  while (b < e && isSpace(cps[b])) ++b;
  while (e > b && isSpace(cps[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) {
    // Ill-formed bytes decoded as negative values are left out, so the result is well-formed
    // UTF-8.
    if (cps[i] >= 0) appendUTF8(out, cps[i]);
  }
  return out;
}

// Maps address words to one spelling. The short forms map to themselves and change nothing, while
// "unit" and "apartment" both become "apt", so "Unit 4" and "Apt 4" compare equal. The transparent
// comparison allows lookups by string_view without building a string.
const std::map<std::string, std::string, std::less<>>& addressAbbreviations() {
  // Built once, before the first request, and never changed.
  static const std::map<std::string, std::string, std::less<>> m{
      {"street", "st"},  {"st", "st"},     {"avenue", "ave"},     {"ave", "ave"},     {"av", "ave"},
      {"road", "rd"},    {"rd", "rd"},     {"drive", "dr"},       {"dr", "dr"},       {"lane", "ln"},
      {"ln", "ln"},      {"boulevard", "blvd"}, {"blvd", "blvd"}, {"court", "ct"},    {"ct", "ct"},
      {"place", "pl"},   {"pl", "pl"},     {"apartment", "apt"},  {"apt", "apt"},     {"unit", "apt"},
      {"north", "n"},    {"n", "n"},       {"south", "s"},        {"s", "s"},         {"east", "e"},
      {"e", "e"},        {"west", "w"},    {"w", "w"},
  };
  return m;
}

// Expects lower case. Zero covers vowels and y as well as h and w; SoundexLastName has to tell
// these two groups apart itself.
int soundexDigit(char c) {
  switch (c) {
    case 'b': case 'f': case 'p': case 'v': return 1;
    case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z': return 2;
    case 'd': case 't': return 3;
    case 'l': return 4;
    case 'm': case 'n': return 5;
    case 'r': return 6;
    default: return 0;
  }
}

}  // namespace

// Keeps digits as well as letters, which is why addresses can pass through it. Punctuation
// disappears without leaving a gap, and runs of white space become one blank: "O'Brien-Smith  Jr."
// gives "obriensmith jr". Accents stay, so "É" becomes "é" and not "e".
std::string stripToLetters(std::string_view text) {
  std::string out;
  bool pending = false;
  for (UChar32 c : codePoints(trimUnicodeSpace(text))) {
    if (c < 0) continue;
    c = u_tolower(c);
    if (u_isalpha(c) || u_isdigit(c)) {
      // The blank is written when the next kept character arrives, so the result cannot end in
      // one, and "12 - 14" gives "12 14" with a single blank.
      if (pending) out.push_back(' ');
      pending = false;
      appendUTF8(out, c);
    } else if (isSpace(c)) {
      if (!out.empty()) pending = true;
    }
  }
  return out;
}

// Normalizes word by word: "12 North Main Street, Unit 4" is stripped to "12 north main street
// unit 4" and comes out as "12 n main st apt 4".
std::string NormalizeAddress(std::string_view address) {
  const std::string stripped = stripToLetters(address);
  if (stripped.empty()) return {};
  const auto& abbreviations = addressAbbreviations();
  std::string out;
  size_t pos = 0;
  // stripToLetters leaves single blanks between words.
  while (pos <= stripped.size()) {
    size_t end = stripped.find(' ', pos);
    if (end == std::string::npos) end = stripped.size();
    std::string_view word(stripped.data() + pos, end - pos);
    if (auto it = abbreviations.find(word); it != abbreviations.end()) word = it->second;
    if (!out.empty()) out.push_back(' ');
    out.append(word);
    // After the last word this steps past the size and ends the loop.
    pos = end + 1;
  }
  return out;
}

// Builds a letter and three digits from the ASCII letters alone. "Müller" loses its ü and still
// gets M460, the same as "Muller". Blanks go too, so a name of several words is coded as one.
std::string SoundexLastName(std::string_view lastName) {
  std::string letters;
  for (char c : stripToLetters(lastName)) {
    if (c >= 'a' && c <= 'z') letters.push_back(c);
  }
  // A name without any ASCII letter has no code. Scoring skips empty codes, so two such names do
  // not match by sound.
  if (letters.empty()) return {};
  std::string code(1, static_cast<char>(letters[0] - 'a' + 'A'));
  // The first letter's own digit counts as the previous one: in "Pfister" the f repeats the code
  // of P and is skipped, giving P236.
  int prev = soundexDigit(letters[0]);
  for (size_t i = 1; i < letters.size() && code.size() < 4; ++i) {
    const char c = letters[i];
    const int d = soundexDigit(c);
    if (d == 0) {
      // h and w do not separate equal codes; vowels do.
      if (c != 'h' && c != 'w') prev = 0;
      continue;
    }
    // In "Ashcraft" the s and c share code 2 with only an h between them, so 2 is written once and
    // the result is A261.
    if (d != prev) code.push_back(static_cast<char>('0' + d));
    prev = d;
  }
  while (code.size() < 4) code.push_back('0');
  return code;
}

namespace {

// The edit distance of two code-point sequences, in the two rows the caller keeps (so that scoring
// many pairs reuses them).
int64_t editDistance(const std::vector<UChar32>& s, const std::vector<UChar32>& t, std::vector<int64_t>& prev,
                     std::vector<int64_t>& cur) {
  if (s.empty()) return static_cast<int64_t>(t.size());
  if (t.empty()) return static_cast<int64_t>(s.size());
  prev.resize(t.size() + 1);
  cur.resize(t.size() + 1);
  // The first row is the cost of building each prefix of t from nothing.
  for (size_t j = 0; j <= t.size(); ++j) prev[j] = static_cast<int64_t>(j);
  for (size_t i = 1; i <= s.size(); ++i) {
    cur[0] = static_cast<int64_t>(i);
    for (size_t j = 1; j <= t.size(); ++j) {
      const int64_t cost = s[i - 1] == t[j - 1] ? 0 : 1;
      // The cheapest of an insertion, a deletion, and a replacement that costs nothing when the
      // code points agree.
      cur[j] = std::min({cur[j - 1] + 1, prev[j] + 1, prev[j - 1] + cost});
    }
    // The finished row becomes prev, which is why the result is read from prev and not from cur.
    std::swap(prev, cur);
  }
  return prev[t.size()];
}

// 1 - distance / longer length; the distance is only computed when the lengths alone leave the
// threshold reachable (the distance is at least their difference).
double similarity(const std::vector<UChar32>& s, const std::vector<UChar32>& t, double atLeast,
                  std::vector<int64_t>& prev, std::vector<int64_t>& cur) {
  // At least one sequence must be non-empty, or the divisions below divide by zero; both callers
  // rule out empty texts first.
  const auto longest = static_cast<double>(std::max(s.size(), t.size()));
  const auto gap = static_cast<double>(s.size() > t.size() ? s.size() - t.size() : t.size() - s.size());
  // Lengths 20 and 16 allow at most 1 - 4/20 = 0.80, so with a threshold of 0.85 the distance is
  // not computed. The value returned here is that upper bound, good for comparing with the
  // threshold but not as the actual similarity.
  if (1.0 - gap / longest < atLeast) return 1.0 - gap / longest;
  return 1.0 - static_cast<double>(editDistance(s, t, prev, cur)) / longest;
}

}  // namespace

// Counts edits in code points rather than bytes, so "é" against "e" is 1.
int64_t levenshteinDistance(std::string_view a, std::string_view b) {
  std::vector<int64_t> prev, cur;
  return editDistance(codePoints(a), codePoints(b), prev, cur);
}

double addressSimilarity(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0;
  if (a == b) return 1;
  std::vector<int64_t> prev, cur;
  // A threshold of 0 keeps the length shortcut from applying, so the exact value comes back.
  return similarity(codePoints(a), codePoints(b), 0, prev, cur);
}

int64_t codePointCount(std::string_view text) { return static_cast<int64_t>(codePoints(text).size()); }

// The backfill and buildCandidateFamily both get their keys here, which keeps stored and freshly
// typed households comparable. Changing a rule leaves stored keys out of step until they are
// recomputed.
familyKeys normalizeFamilyKeys(std::string_view lastName, std::string_view address) {
  return familyKeys{stripToLetters(lastName), SoundexLastName(lastName), NormalizeAddress(address)};
}

std::vector<std::string> compactStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string t = trimUnicodeSpace(v);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Carries two forms of the data: normalized keys for matching and trimmed originals. The two
// first-name lists need not line up by index, since a name such as "-" stays in the trimmed list
// but has no normalized form.
DuplicateCandidateFamily buildCandidateFamily(int64_t familyID, int64_t fbID, std::string_view lastName,
                                              std::string_view address, int64_t familySize,
                                              const std::vector<std::string>& memberFirstNames,
                                              const std::vector<std::string>& memberExternalIDs) {
  auto keys = normalizeFamilyKeys(lastName, address);
  DuplicateCandidateFamily c;
  c.FamilyID = familyID;
  c.FBID = fbID;
  c.LastNameNormalized = std::move(keys.lastNameNormalized);
  c.LastNameSoundex = std::move(keys.lastNameSoundex);
  c.AddressNormalized = std::move(keys.addressNormalized);
  // score() gives an empty result for a household without this flag.
  c.Computed = true;
  c.FamilySize = familySize;
  for (const auto& name : memberFirstNames) {
    std::string n = stripToLetters(name);
    if (!n.empty()) c.MemberFirstNamesNormalized.push_back(std::move(n));
  }
  c.MemberExternalIDs = compactStrings(memberExternalIDs);
  c.LastName = trimUnicodeSpace(lastName);
  c.Address = trimUnicodeSpace(address);
  c.MemberFirstNames = compactStrings(memberFirstNames);
  return c;
}

namespace {
constexpr double kSimilarAddress = 0.85;
}  // namespace

// Prepares one side once, with sets for the lookups and a decoded address, so that it can be
// scored against many households cheaply.
pairScorer::pairScorer(const DuplicateCandidateFamily& a)
    : a_(a),
      externalIDs_(a.MemberExternalIDs.begin(), a.MemberExternalIDs.end()),
      names_(a.MemberFirstNamesNormalized.begin(), a.MemberFirstNamesNormalized.end()),
      address_(codePoints(a.AddressNormalized)) {}

// Either a shared external id or an equal address settles the match; otherwise points from the
// weaker rules add up. It reuses the scorer's scratch buffers, so one scorer must not be used from
// two threads at once.
pairScore pairScorer::score(const DuplicateCandidateFamily& b) {
  pairScore out;
  if (a_.FamilyID == b.FamilyID || !a_.Computed || !b.Computed) return out;
  out.rules.reserve(6);
  bool decisive = false;
  int64_t points = 0;

  for (const auto& id : b.MemberExternalIDs) {
    if (externalIDs_.contains(id)) {
      out.rules.emplace_back("member_external_id");
      decisive = true;
      break;
    }
  }
  const bool addressExact = !a_.AddressNormalized.empty() && a_.AddressNormalized == b.AddressNormalized;
  if (addressExact) {
    out.rules.emplace_back("address_exact");
    decisive = true;
  }
  // The name rules exclude each other: an equal name earns 3 points, not 3 plus 2 for its sound.
  if (!a_.LastNameNormalized.empty() && a_.LastNameNormalized == b.LastNameNormalized) {
    out.rules.emplace_back("last_name_exact");
    points += 3;
  } else if (!a_.LastNameSoundex.empty() && a_.LastNameSoundex == b.LastNameSoundex) {
    out.rules.emplace_back("last_name_soundex");
    points += 2;
  }
  // Empty on either side is 0; two equal texts are the exact rule above.
  bool addressSimilar = false;
  if (!addressExact && !a_.AddressNormalized.empty() && !b.AddressNormalized.empty()) {
    codePointsInto(b.AddressNormalized, other_);
    addressSimilar = similarity(address_, other_, kSimilarAddress, prev_, cur_) >= kSimilarAddress;
  }
  if (addressSimilar) {
    out.rules.emplace_back("address_similar");
    points += 2;
  }
  shared_.clear();
  for (const auto& n : b.MemberFirstNamesNormalized) {
    // A name that occurs twice in b counts once.
    if (names_.contains(n) && std::find(shared_.begin(), shared_.end(), n) == shared_.end()) shared_.push_back(n);
  }
  if (!shared_.empty()) {
    // Capped at three: five shared names give "member_first_names:3" and 3 points.
    const auto n = std::min<int64_t>(static_cast<int64_t>(shared_.size()), 3);
    out.rules.push_back(fmt::format("{}:{}", "member_first_names", n));
    points += n;
  }
  if (std::llabs(a_.FamilySize - b.FamilySize) <= 1) {
    out.rules.emplace_back("family_size");
    points += 1;
  }

  if (decisive) {
    out.score = 100;
    out.match = true;
  } else {
    out.score = std::min<int64_t>(points, 100);
    // An equal last name (3), one shared first name (1) and a similar size (1) reach 5 and match.
    // Names that only sound alike (2) with the same other two stay at 4 and do not.
    out.match = points >= 5;
  }
  return out;
}

// Prepares a again on each call; for many partners of one household, keep a pairScorer instead.
pairScore ScoreFamilyPair(const DuplicateCandidateFamily& a, const DuplicateCandidateFamily& b) {
  return pairScorer(a).score(b);
}

base::Result<std::string> encodeMatchedRules(const std::vector<std::string>& rules) {
  std::vector<std::string> sorted = rules;
  // Sorting makes the text independent of the order in which the rules fired.
  std::sort(sorted.begin(), sorted.end());
  try {
    return nlohmann::json(sorted).dump();
  } catch (const std::exception& e) {
    // dump() throws on text that is not valid UTF-8; the exception becomes an ordinary error here.
    return base::Fail(fmt::format("encoding matched rules: {}", e.what()), "json");
  }
}

std::vector<std::string> decodeMatchedRules(std::string_view text) {
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    // One element that is not a string discards the whole list, including those already read.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

int64_t sharedAddressLimit(int64_t liveFamilies) {
  // × 0.005 truncated, in integers so that 4,200 gives exactly 21.
  return std::max<int64_t>(20, liveFamilies * 5 / 1000);
}

}  // namespace householdOperations
