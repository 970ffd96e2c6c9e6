// The direct reader of stored cart values. Each record's reader follows the field rules of that
// record's tree decoder (which fields it reads, which types it takes, which it ignores, the text
// limits it checks) and declines wherever those rules would refuse the value or read it in a way
// this reader does not repeat (a repeated key, a float where an integer is read, a \u escape, a
// number past 18 digits, catalogue groups or lots inside a stored item, a stored appointment).
#include "carts/cart_text.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/rfc3339.h"
#include "families/family.h"
#include "http/bind.h"
#include "http/json_text.h"

namespace carts {
namespace {

// Parses a stored cart's JSON text straight into the cart structures in one forward pass, without
// building a tree. A cursor class supplies the JSON grammar, and one reader per record passes it a
// key table and a switch on the key's place in that table. Whatever the readers do not accept
// throws this type from any depth, and the entry points turn it into a plain false. When several
// carts are read together, catalogue items whose text was already seen are copied from a small
// cache instead of parsed again.
struct Declined {};

// Being noreturn, it can end a function that returns a value, as in boolean(), without a dummy
// return.
[[noreturn]] void decline() { throw Declined{}; }

// A cursor over text it does not own: the input must outlive the reader, and p_ never passes its
// end, since substr would throw something other than Declined there. Each read method consumes
// exactly one value and leaves the cursor just behind it.
class TextReader {
 public:
  TextReader(std::string_view text, StoredItemTexts* items) : s_(text), items_(items) {}

  StoredItemTexts* items() const { return items_; }
  size_t pos() const { return p_; }
  std::string_view rest() const { return s_.substr(p_); }
  std::string_view since(size_t start) const { return s_.substr(start, p_ - start); }
  // For text already known to match; n must not reach past the end of the input.
  void skip(size_t n) { p_ += n; }

  // Skips white space and declines at the end of the input, so the character returned always
  // exists and p_ stands on it. Callers rely on the latter when they note a start position right
  // after a peek.
  char peek() {
    skipSpace();
    if (p_ >= s_.size()) decline();
    return s_[p_];
  }
  void expect(char c) {
    if (peek() != c) decline();
    ++p_;
  }
  bool atEnd() {
    // White space after the value is allowed, anything else is not.
    skipSpace();
    return p_ == s_.size();
  }
  // Consumes a null when one is next.
  bool null() {
    if (peek() != 'n') return false;
    // A word that merely starts with n declines here. Text glued on behind, as in nullx, is caught
    // by the caller's next expect for a comma or a closing bracket.
    literal("null");
    return true;
  }
  bool boolean() {
    const char c = peek();
    if (c == 't') {
      literal("true");
      return true;
    }
    if (c == 'f') {
      literal("false");
      return false;
    }
    decline();
  }
  // An integer literal of at most 18 digits (always within int64).
  int64_t integer() {
    const Number n = number();
    // Both 5.0 and 1e3 decline although their values are whole. Eighteen digits reach at most
    // 999999999999999999, below the int64 limit of about 9.22e18, and digits must be checked
    // before value is used.
    if (n.isFloat || n.digits > 18) decline();
    return n.value;
  }
  template <class Int>
  Int integerIn() {
    const int64_t v = integer();
    // Declines instead of truncating: 2147483648 does not fit an int32_t.
    if (!std::in_range<Int>(v)) decline();
    return static_cast<Int>(v);
  }
  // Any number, as a double the way the tree reads it: integers exactly, others by strtod.
  double real() {
    const Number n = number();
    if (!n.isFloat) {
      if (n.digits > 18) decline();
      return static_cast<double>(n.value);
    }
    // The quick path takes short plain fractions such as 12.50; the rest go through strtod.
    if (double d; exactDecimal(s_.substr(n.start, p_ - n.start), d)) return d;
    // strtod needs a terminated string, which a view into the input is not.
    std::string token(s_.substr(n.start, p_ - n.start));
    const double d = std::strtod(token.c_str(), nullptr);
    // A literal such as 1e999 is valid JSON but overflows to infinity.
    if (!std::isfinite(d)) decline();
    return d;
  }
  std::string string() { return std::string(stringView(scratch_)); }
  // The text of a string: a view of the input when it has no escapes, else of buf holding it
  // decoded. Escapes other than \u are decoded; raw bytes must be well-formed UTF-8.
  std::string_view stringView(std::string& buf) {
    // Works in two stages. The first loop runs over the input without copying and returns a view
    // if it meets the closing quote. At the first backslash or control character the second loop
    // takes over, with what was passed so far already in buf. A view into buf lasts only until
    // that buffer is used again.
    expect('"');
    const size_t start = p_;
    // Set once a byte of 0x80 or above is seen, in either loop, so that pure ASCII strings skip
    // the UTF-8 check.
    bool wide = false;
    while (p_ < s_.size()) {
      p_ += http::PlainJSONTextLength(s_.substr(p_));
      if (p_ >= s_.size()) break;
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        const std::string_view plain = s_.substr(start, p_ - start);
        ++p_;
        if (wide && !http::isValidUTF8(plain)) decline();
        return plain;
      }
      if (c < 0x80) break;  // an escape or a control character
      wide = true;
      ++p_;
    }
    buf.assign(s_.substr(start, p_ - start));
    // run marks the first byte not yet copied to buf; plain stretches are appended whole at the
    // next escape or at the closing quote. For a\nb the buffer starts as a, gains the newline,
    // then run moves to b, which is added at the end.
    size_t run = p_;
    while (true) {
      // Also the exit for an unterminated string, which the first loop leaves on reaching the end
      // of the input.
      if (p_ >= s_.size()) decline();
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') break;
      // JSON forbids raw control characters inside a string; they must be escaped.
      if (c < 0x20) decline();
      if (c >= 0x80) wide = true;
      if (c != '\\') {
        ++p_;
        continue;
      }
      buf.append(s_.substr(run, p_ - run));
      // A backslash as the last byte has no character after it to look at.
      if (p_ + 1 >= s_.size()) decline();
      switch (s_[p_ + 1]) {
        case '"': buf += '"'; break;
        case '\\': buf += '\\'; break;
        case '/': buf += '/'; break;
        case 'b': buf += '\b'; break;
        case 'f': buf += '\f'; break;
        case 'n': buf += '\n'; break;
        case 'r': buf += '\r'; break;
        case 't': buf += '\t'; break;
        default: decline();
      }
      p_ += 2;
      run = p_;
    }
    buf.append(s_.substr(run, p_ - run));
    ++p_;
    // Checking after decoding is enough: the escapes taken here add only ASCII bytes, which can
    // neither complete nor hide a broken sequence.
    if (wide && !http::isValidUTF8(buf)) decline();
    return buf;
  }
  std::string text(std::string_view what, http::TextLimit limit) {
    const std::string_view t = stringView(scratch_);
    // The limit applies to the decoded text, not to its escaped form in the input.
    if (!http::checkTextLimit(what, t, limit)) decline();
    return std::string(t);
  }
  base::TimePoint time() {
    auto t = base::ParseRFC3339Nano(stringView(scratch_));
    if (!t) decline();
    return *t;
  }

  // Calls onMember(key) for each member of the object at hand, which reads the value; the key is
  // valid until then.
  template <class F>
  void members(F&& onMember) {
    expect('{');
    if (peek() == '}') {
      ++p_;
      return;
    }
    while (true) {
      // The key may lie in key_, which a nested object overwrites, so onMember must not use it
      // after starting to read such a value. After a comma a key is required, so a trailing comma
      // declines here.
      const std::string_view key = stringView(key_);
      expect(':');
      onMember(key);
      if (peek() == ',') {
        ++p_;
        continue;
      }
      expect('}');
      return;
    }
  }
  // Calls onKey(index) for each key of the object at hand, index being the key's place in keys; a
  // key not listed has its value skipped. onKey reads the value. A listed key twice declines.
  template <size_t N, class F>
  void object(const std::string_view (&keys)[N], F&& onKey) {
    // seen keeps one bit per listed key, so a longer table would shift past its 64 bits.
    static_assert(N <= 64);
    uint64_t seen = 0;
    // Keys mostly come in the order the writer puts them: the search starts after the last found.
    size_t next = 0;
    expect('{');
    if (peek() == '}') {
      ++p_;
      return;
    }
    while (true) {
      size_t i = N;
      // After key 0 the table's key 1 is tried first, and after the last key the modulo returns to
      // key 0. A hit costs one comparison and no string decoding.
      if (const std::string_view expected = keys[next % N]; quotedAt(expected)) {
        // The key the writer puts next, as it stands (the listed keys need no escapes).
        i = next % N;
        // The two extra bytes are the quotes around the key.
        p_ += expected.size() + 2;
      } else {
        const std::string_view key = stringView(key_);
        for (size_t n = 0; n < N; ++n) {
          // Goes round the whole table from the expected place, so keys in an odd order are still
          // found, only more slowly.
          const size_t k = (next + n) % N;
          // Length and first character rule out most keys cheaply; the empty test comes before
          // key[0], which an empty key does not have.
          if (keys[k].size() == key.size() && (key.empty() || keys[k][0] == key[0]) && keys[k] == key) {
            i = k;
            break;
          }
        }
      }
      expect(':');
      // Must come before the shifts below, because i equal to N is no key's bit. An unlisted key
      // leaves next alone, so the key after it can still match at once. Its repeats are not
      // noticed either, since only listed keys have a bit.
      if (i == N) {
        skipValue(0);
      } else {
        if (seen & (uint64_t{1} << i)) decline();
        seen |= uint64_t{1} << i;
        next = i + 1;
        onKey(static_cast<int>(i));
      }
      if (peek() == ',') {
        ++p_;
        continue;
      }
      expect('}');
      return;
    }
  }
  // Any object, its keys given as they stand; a key twice declines.
  template <class F>
  void anyObject(F&& onKey) {
    // Holds copies of the keys, both to find repeats and because onKey may read a nested object
    // that overwrites key_. The reference handed out stays valid for the whole call, as the vector
    // grows only at the next key. The search is linear, so this suits small objects.
    std::vector<std::string> seen;
    members([&](std::string_view key) {
      for (const auto& k : seen) {
        if (k == key) decline();
      }
      seen.emplace_back(key);
      onKey(seen.back());
    });
  }
  template <class F>
  void array(F&& onElement) {
    expect('[');
    if (peek() == ']') {
      ++p_;
      return;
    }
    while (true) {
      // Must consume one whole value. After a comma it is called even if a closing bracket
      // follows, so a trailing comma declines only because the element readers refuse that
      // bracket.
      onElement();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      expect(']');
      return;
    }
  }
  void emptyArray() {
    // Any element at all declines, which is how non-empty groups and lots are left to the tree
    // decoder.
    expect('[');
    expect(']');
  }
  // A value nobody reads, checked as JSON all the same.
  void skipValue(int depth) {
    // Bounds the recursion, so deeply nested input ends in a decline rather than exhausting the
    // stack.
    if (depth > 128) decline();
    switch (peek()) {
      case '{':
        // Uses members, not object, so repeated keys inside a skipped value go unnoticed.
        members([&](std::string_view) { skipValue(depth + 1); });
        return;
      case '[':
        array([&] { skipValue(depth + 1); });
        return;
      case '"': stringView(scratch_); return;
      case 't':
      case 'f': boolean(); return;
      case 'n': literal("null"); return;
      // Anything that starts no other kind of value must be a number. It is read under the same
      // limits as a wanted one, so an integer of 19 digits declines even here.
      default: real(); return;
    }
  }

 private:
  // digits counts only the digits before any point or exponent, without the sign. Past 18 it goes
  // on counting while value keeps just the first 18 digits, so value means nothing then.
  struct Number {
    size_t start = 0;
    int digits = 0;
    bool isFloat = false;
    int64_t value = 0;  // when an integer of at most 18 digits
  };

  // Whether the next token is the string key, written without escapes (after any space, which
  // is skipped).
  bool quotedAt(std::string_view key) {
    skipSpace();
    const std::string_view t = s_.substr(p_);
    // The length test comes first because the two index accesses rely on it: the key id needs at
    // least the four characters "id" with its quotes. A key written with an escape fails here and
    // is decoded by stringView instead.
    return t.size() > key.size() + 1 && t[0] == '"' && t[key.size() + 1] == '"' && t.substr(1, key.size()) == key;
  }
  // A decimal fraction without exponent whose digits fit a double exactly is their whole divided
  // by a power of ten that is exact too: one correctly rounded division, strtod's own result.
  static bool exactDecimal(std::string_view t, double& out) {
    size_t i = 0;
    const bool negative = !t.empty() && t[0] == '-';
    if (negative) ++i;
    uint64_t whole = 0;
    int digits = 0;
    // Stays -1 until the point is met, which tells "no point yet" from "no digits after it yet". A
    // second point is then neither accepted as a point nor a digit and returns false.
    int fraction = -1;  // digits after the point
    for (; i < t.size(); ++i) {
      const char c = t[i];
      if (c == '.' && fraction < 0) {
        fraction = 0;
        continue;
      }
      if (c < '0' || c > '9') return false;
      // Whole numbers of 15 digits lie below 2^53, so the conversion to double loses nothing.
      // Leading zeros count as well: 0.001 uses four digits.
      if (++digits > 15) return false;
      whole = whole * 10 + static_cast<uint64_t>(c - '0');
      if (fraction >= 0) ++fraction;
    }
    static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15};
    if (fraction < 0 || digits == 0) return false;
    // 12.50 gives whole 1250 and fraction 2, hence 1250 / 100 = 12.5. The table covers every
    // possible fraction, because at most 15 digits are accepted.
    const double d = static_cast<double>(whole) / kPowers[fraction];
    // The sign is applied to the double, so -0.0 keeps its negative zero as strtod would.
    out = negative ? -d : d;
    return true;
  }

  void skipSpace() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  void literal(std::string_view lit) {
    if (s_.substr(p_, lit.size()) != lit) decline();
    p_ += lit.size();
  }
  bool digitAt(size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }
  Number number() {
    skipSpace();
    Number n;
    n.start = p_;
    const bool negative = p_ < s_.size() && s_[p_] == '-';
    if (negative) ++p_;
    if (!digitAt(p_)) decline();
    uint64_t magnitude = 0;
    // A leading zero stands alone in JSON. Of 012 only the 0 is consumed, and the 1 left over
    // makes the caller's next expect decline.
    if (s_[p_] == '0') {
      ++p_;
      n.digits = 1;
    } else {
      while (digitAt(p_)) {
        // Stops adding at 18 digits, so a literal of any length cannot overflow magnitude.
        if (++n.digits <= 18) magnitude = magnitude * 10 + static_cast<uint64_t>(s_[p_] - '0');
        ++p_;
      }
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      n.isFloat = true;
      ++p_;
      if (!digitAt(p_)) decline();
      while (digitAt(p_)) ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      n.isFloat = true;
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (!digitAt(p_)) decline();
      while (digitAt(p_)) ++p_;
    }
    // magnitude is at most 18 digits long, so both the cast and the negation stay within int64.
    n.value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return n;
  }

  std::string_view s_;
  size_t p_ = 0;
  StoredItemTexts* items_ = nullptr;  // when reading several carts together
  // Keys and string values decode into separate buffers, so reading a plain string value leaves
  // the key's view intact.
  std::string key_;
  std::string scratch_;
};

// ---- Catalogue items, as the item decoder and the cart's additions read them ---------------------

constexpr std::string_view kItemKeys[] = {
    "id", "fbID", "name", "point_value", "cur_inventory", "capacity", "track_inventory", "barcodes", "limit",
    "has_limit", "weight_KG", "inventory_locations", "available_online", "reorder_threshold",
    "default_pack_unit_id", "rule_set_id", "is_dynamic", "rule_set_name", "groups"};

// A flag the item decoder reads as false when null.
bool flagOrNull(TextReader& r) { return r.null() ? false : r.boolean(); }

// Null clears the value, but any other type still declines.
std::optional<int64_t> optionalInteger(TextReader& r) {
  if (r.null()) return std::nullopt;
  return r.integer();
}

// The case numbers are positions in kItemKeys, so inserting or moving a key there means
// renumbering here. Null is not skipped in general: a null id, name or number declines, while
// flags read it as false and the optional fields stay unset.
void readItem(TextReader& r, inventory::Item& i) {
  r.object(kItemKeys, [&](int key) {
    switch (key) {
      case 0: i.ID = r.integer(); break;
      case 1: i.FbID = r.integer(); break;
      case 2: i.Name = r.text("name", http::varchar(255)); break;
      case 3: i.PointValue = r.real(); break;
      case 4: i.CurrentInventory = r.integer(); break;
      case 5: i.Capacity = r.integer(); break;
      case 6: i.TrackInventory = flagOrNull(r); break;
      case 7:
        if (r.null()) break;
        // Sets the list before reading it, so an empty array gives a present but empty list while
        // null leaves it absent.
        i.Barcodes.emplace();
        r.array([&] { i.Barcodes->push_back(r.text("barcodes", http::varchar(255))); });
        break;
      case 8: i.Limit = r.integerIn<int32_t>(); break;
      case 9: i.HasLimit = flagOrNull(r); break;
      case 10: i.WeightKG = r.real(); break;
      case 11:
        if (!r.null()) r.emptyArray();
        break;
      case 12: i.AvailableOnline = flagOrNull(r); break;
      case 13:
        if (!r.null()) i.ReorderThreshold = r.integerIn<int32_t>();
        break;
      case 14: i.DefaultPackUnitID = optionalInteger(r); break;
      case 15: i.RuleSetID = optionalInteger(r); break;
      // The cart's additions read these only in their own type and ignore anything else.
      case 16:
        // Looks at the type before consuming anything, so that a value of another type, null
        // included, can still be skipped whole.
        if (const char c = r.peek(); c == 't' || c == 'f') {
          i.IsDynamic = r.boolean();
        } else {
          r.skipValue(0);
        }
        break;
      case 17:
        if (r.peek() == '"') {
          i.RuleSetName = r.string();
        } else {
          r.skipValue(0);
        }
        break;
      case 18:
        // An array must be empty, but a value of any other type is ignored.
        if (r.peek() == '[') {
          r.emptyArray();
        } else {
          r.skipValue(0);
        }
        break;
    }
  });
}

// ---- Members and households, as the household decoders read them -------------------------------

constexpr std::string_view kMemberKeys[] = {"id",          "firstname",     "familyID",           "emailAlerts",
                                            "email",       "username",      "external_id",        "date_of_birth",
                                            "last_name_override", "deleted_at", "Family"};
// A household's members are read without their deletion and household.
constexpr std::string_view kMemberOwnKeyList[] = {"id",          "firstname",     "familyID",
                                                  "emailAlerts", "email",         "username",
                                                  "external_id", "date_of_birth", "last_name_override"};

// Declared ahead because the two readers refer to each other: a cart's member holds a household,
// whose members are read in turn. The nesting ends there, as those listed members are read without
// a household.
void readFamily(TextReader& r, families::Family& f);

std::optional<std::string> optionalText(TextReader& r, std::string_view what, http::TextLimit limit) {
  if (r.null()) return std::nullopt;
  return r.text(what, limit);
}

// Serves both member tables. It works only because kMemberOwnKeyList equals the first nine entries
// of kMemberKeys, so a key has the same number in either; a new key must keep the two aligned.
void readMemberKey(TextReader& r, families::Member& m, int key) {
  // Null leaves a field at its default. Keys 6 to 8 are optional texts and handle null themselves
  // by clearing the field.
  if (key != 6 && key != 7 && key != 8 && r.null()) return;
  switch (key) {
    case 0: m.ID = r.integer(); break;
    case 1: m.FirstName = r.text("firstname", http::varchar(255)); break;
    case 2: m.FamilyID = r.integer(); break;
    case 3: m.EmailAlerts = r.boolean(); break;
    case 4: m.Email = r.text("email", http::varchar(255)); break;
    case 5: m.Username = r.text("username", http::varchar(255)); break;
    case 6: m.ExternalID = optionalText(r, "external_id", http::varchar(255)); break;
    case 7: m.DateOfBirth = optionalText(r, "date_of_birth", http::kUnstored); break;
    case 8: m.LastNameOverride = optionalText(r, "last_name_override", http::varchar(255)); break;
    case 9: m.DeletedAt = r.string(); break;
    case 10:
      // Anything but an object leaves the household unloaded.
      if (r.peek() == '{') {
        auto family = std::make_shared<families::Family>();
        readFamily(r, *family);
        m.Family = std::move(family);
      } else {
        r.skipValue(0);
      }
      break;
  }
}

// A household's member: its own fields only.
void readListedMember(TextReader& r, families::Member& m) {
  r.object(kMemberOwnKeyList, [&](int key) { readMemberKey(r, m, key); });
}

// A cart's member: also its deletion and its household.
void readCartMember(TextReader& r, families::Member& m) {
  r.object(kMemberKeys, [&](int key) { readMemberKey(r, m, key); });
}

constexpr std::string_view kFamilyKeys[] = {"id",
                                            "points",
                                            "point_quota",
                                            "address",
                                            "children",
                                            "infants",
                                            "adults",
                                            "fbID",
                                            "lastName",
                                            "family_size",
                                            "other_info",
                                            "members",
                                            "last_refresh",
                                            "last_reset_period",
                                            "refresh_day",
                                            "online_orders_enabled",
                                            "next_reset_date",
                                            "groups",
                                            "external_id",
                                            "fulfillment_mode",
                                            "pickup_appointment_mode",
                                            "delivery_appointment_mode"};

void readFamily(TextReader& r, families::Family& f) {
  r.object(kFamilyKeys, [&](int key) {
    switch (key) {
      // These three optional fields come before the shared null test, since for them null is a
      // value to store and not a reason to keep what is there.
      case 13: f.LastResetPeriod = optionalInteger(r); return;
      case 16: f.NextResetDate = optionalInteger(r); return;
      case 18: f.ExternalID = optionalText(r, "external_id", http::varchar(255)); return;
      default: break;
    }
    if (r.null()) return;
    switch (key) {
      case 0: f.ID = r.integer(); break;
      case 1: f.PointsAvailable = r.real(); break;
      case 2: f.MonthlyPoints = r.real(); break;
      case 3: f.Address = r.text("address", http::varchar(512)); break;
      case 4: f.Children = r.integer(); break;
      case 5: f.Infants = r.integer(); break;
      case 6: f.Adults = r.integer(); break;
      case 7: f.FBID = r.integer(); break;
      case 8: f.LastName = r.text("lastName", http::varchar(255)); break;
      case 9: f.FamilySize = r.integer(); break;
      case 10: f.OtherInfo = r.text("other_info", http::kTextColumn); break;
      case 11:
        r.array([&] {
          // Filled completely before it is moved into the list; a member that declines abandons
          // the whole cart anyway.
          families::Member m;
          readListedMember(r, m);
          f.Members.push_back(std::move(m));
        });
        break;
      case 12: f.LastPointRefresh = r.integer(); break;
      case 14: f.RefreshDay = r.integer(); break;
      case 15: f.SupportsOnlineOrders = r.boolean(); break;
      case 17: r.emptyArray(); break;
      case 19: f.FulfillmentMode = r.text("fulfillment_mode", http::kUnstored); break;
      case 20: f.PickupAppointmentMode = r.text("pickup_appointment_mode", http::kUnstored); break;
      case 21: f.DeliveryAppointmentMode = r.text("delivery_appointment_mode", http::kUnstored); break;
    }
  });
  // The household decoder refuses counts whose sum leaves int64.
  const auto tooBig = [](int64_t a, int64_t b) {
    return (b > 0 && a > std::numeric_limits<int64_t>::max() - b) || (b < 0 && a < std::numeric_limits<int64_t>::min() - b);
  };
  if (tooBig(f.Adults, f.Children) || tooBig(f.Adults + f.Children, f.Infants)) decline();
}

// ---- The cart and its parts ---------------------------------------------------------------------

constexpr std::string_view kLineKeys[] = {"itemID", "item", "qty", "point_history_id"};

void readLine(TextReader& r, ItemInCart& line) {
  // A line must be an object, so a null in the list declines, whereas a null field inside a line
  // keeps its default.
  if (r.peek() != '{') decline();
  r.object(kLineKeys, [&](int key) {
    if (r.null()) return;
    switch (key) {
      case 0: line.ItemID = r.integer(); break;
      case 1: {
        if (r.peek() != '{') decline();
        StoredItemTexts* items = r.items();
        size_t length = 0;
        // peek has already skipped any space, so the remaining text starts at the opening brace. A
        // cached text is a complete object, braces included, so a match at this point covers the
        // entire value and not just the start of a longer one.
        if (const inventory::Item* seen = items != nullptr ? items->find(r.rest(), length) : nullptr) {
          // Copied at once, because the pointer leads into the cache and a later add may move or
          // replace the entry.
          line.Item = *seen;
          r.skip(length);
          break;
        }
        const size_t start = r.pos();
        line.Item.emplace();
        readItem(r, *line.Item);
        // Reached only after the item was read in full, so an item that declined never enters the
        // cache. The text kept runs from the opening to the closing brace.
        if (items != nullptr) items->add(r.since(start), *line.Item);
        break;
      }
      case 2: line.Qty = r.integer(); break;
      case 3: line.PointHistoryID = r.integer(); break;
    }
  });
}

std::vector<ItemInCart> readLines(TextReader& r) {
  std::vector<ItemInCart> lines;
  lines.reserve(8);
  // Each line is built in place at the end of the vector. The reference stays valid because
  // readLine adds nothing to lines.
  r.array([&] { readLine(r, lines.emplace_back()); });
  return lines;
}

constexpr std::string_view kHistoryKeys[] = {"itemID", "familyID", "unixTime", "qty"};

constexpr std::string_view kTagKeys[] = {"tagID", "name", "color", "value"};

constexpr std::string_view kLimitKeys[] = {"limit", "has_limit", "is_dynamic", "rule_set_name"};

constexpr std::string_view kCartKeys[] = {"cartGUID",
                                          "memberID",
                                          "member",
                                          "items",
                                          "bags",
                                          "SpecialItemHistory",
                                          "volunteerID",
                                          "submitted",
                                          "created",
                                          "firstItemAddedAt",
                                          "onlineOrder",
                                          "foodbankInitiatedReorder",
                                          "status",
                                          "lastUpdated",
                                          "itemGroups",
                                          "weightOverrideKG",
                                          "deletedAt",
                                          "deletedByVolunteerID",
                                          "recoveredFromOrderID",
                                          "familyTags",
                                          "recoveryRemovedItems",
                                          "effectiveLimits",
                                          "appointmentID",
                                          "appointmentDayCode",
                                          "fulfillment",
                                          "appointment",
                                          "not_yet_due"};

void readCartKey(TextReader& r, Cart& c, int key) {
  // A null keeps the field's default for every cart key. An appointment of null is therefore
  // accepted, while any other appointment declines the cart.
  if (r.null()) return;
  switch (key) {
    case 0: c.CartGUID = r.string(); break;
    case 1: c.MemberID = r.integer(); break;
    case 2: {
      // Stricter than the household inside a member, where a value of the wrong type is skipped.
      if (r.peek() != '{') decline();
      auto m = std::make_shared<families::Member>();
      readCartMember(r, *m);
      c.Member = std::move(m);
      break;
    }
    case 3: c.Items = readLines(r); break;
    case 4: c.Bags = r.integer(); break;
    case 5:
      // An empty array leaves a present but empty history, distinct from the absent one that null
      // gives.
      c.SpecialItemHistory.emplace();
      r.array([&] {
        if (r.peek() != '{') decline();
        inventory::SpecialItemHistory h;
        r.object(kHistoryKeys, [&](int k) {
          // Consumes the null before the conditional below picks a target; its last branch takes
          // key 3, the quantity.
          if (r.null()) return;
          (k == 0 ? h.ItemID : k == 1 ? h.FamilyID : k == 2 ? h.UnixTime : h.Qty) = r.integer();
        });
        c.SpecialItemHistory->push_back(h);
      });
      break;
    case 6: c.VolunteerID = r.integer(); break;
    case 7: c.Submitted = r.boolean(); break;
    case 8: c.Created = r.time(); break;
    case 9: c.FirstItemAddedAt = r.time(); break;
    case 10: c.OnlineOrder = r.boolean(); break;
    case 11: c.FoodbankInitiatedReorder = r.boolean(); break;
    case 12: c.Status = r.integer(); break;
    case 13: c.LastUpdated = r.time(); break;
    case 14:
      r.emptyArray();
      // Records that the list was there, though only an empty one gets this far.
      c.ItemGroups.emplace();
      break;
    case 15: c.WeightOverrideKG = r.real(); break;
    case 16: c.DeletedAt = r.integer(); break;
    case 17: c.DeletedByVolunteerID = r.integer(); break;
    case 18: c.RecoveredFromOrderID = r.integer(); break;
    case 19:
      r.array([&] {
        if (r.peek() != '{') decline();
        tags::CartFamilyTag t;
        // Unlike the other parts of a cart, a tag has no null test: a null id, name or color
        // declines. Only the value tolerates other types, which leave it at its default.
        r.object(kTagKeys, [&](int k) {
          switch (k) {
            case 0: t.TagID = r.integer(); break;
            case 1: t.Name = r.string(); break;
            case 2: t.Color = r.string(); break;
            case 3:
              if (r.peek() == '"') {
                t.Value = r.string();
              } else {
                r.skipValue(0);
              }
              break;
          }
        });
        c.FamilyTags.push_back(std::move(t));
      });
      break;
    case 20: c.RecoveryRemovedItems = readLines(r); break;
    case 21:
      // The limits are an object whose keys are item ids written as text, so "42" becomes the
      // number 42.
      r.anyObject([&](const std::string& id) {
        int64_t itemID = 0;
        try {
          size_t used = 0;
          itemID = std::stoll(id, &used);
          // stoll stops at the first character it cannot use, so 12x would pass as 12 without this
          // test. The Declined thrown here is not a logic_error and goes past the catch below.
          if (used != id.size()) decline();
        } catch (const std::logic_error&) {
          decline();
        }
        // An entry that is null declines, while null fields within it keep their defaults.
        if (r.peek() != '{') decline();
        EffectiveLimit l;
        r.object(kLimitKeys, [&](int k) {
          if (r.null()) return;
          switch (k) {
            case 0: l.Limit = r.integer(); break;
            case 1: l.HasLimit = r.boolean(); break;
            case 2: l.IsDynamic = r.boolean(); break;
            case 3: l.RuleSetName = r.string(); break;
          }
        });
        c.EffectiveLimits[itemID] = std::move(l);
      });
      break;
    case 22: c.AppointmentID = r.integer(); break;
    case 23: c.AppointmentDayCode = r.string(); break;
    case 24: c.Fulfillment = r.string(); break;
    case 25: decline();  // list answers only; never in a stored value
    case 26: c.NotYetDue = r.boolean(); break;
  }
}

}  // namespace

// Compares the start of rest with each kept text in turn. length is written only on a hit, and the
// pointer returned is good until the next add.
const inventory::Item* StoredItemTexts::find(std::string_view rest, size_t& length) const {
  for (const auto& e : entries_) {
    if (rest.starts_with(e.text)) {
      length = e.text.size();
      return &e.item;
    }
  }
  return nullptr;
}

void StoredItemTexts::add(std::string_view text, const inventory::Item& item) {
  // Fills up to kKept entries, then overwrites them in turn, so memory stays bounded however many
  // carts are read. It does not look for an equal text already kept; readLine calls it only after
  // find has missed.
  if (entries_.size() < kKept) {
    entries_.push_back({std::string(text), item});
    return;
  }
  entries_[replace_] = {std::string(text), item};
  // Moves on to the next place to overwrite and returns to 0 after the last one.
  replace_ = (replace_ + 1) % kKept;
}

namespace {

// On false, out may already hold the fields read before the decline, so the caller must discard it
// and not pass it on or fill it further. Exceptions other than Declined, such as a failed
// allocation, are not caught.
bool readCart(std::string_view text, Cart& out, StoredItemTexts* items) {
  try {
    TextReader r(text, items);
    // Empty or blank text makes peek throw, which ends in the same false as a value that is no
    // object.
    if (r.peek() != '{') return false;
    r.object(kCartKeys, [&](int key) { readCartKey(r, out, key); });
    // Anything but white space behind the closing brace also gives false, even though the cart
    // itself was read.
    return r.atEnd();
  } catch (const Declined&) {
    return false;
  }
}

}  // namespace

// Without a cache each item is parsed afresh, which suits reading a single cart.
bool readStoredCartText(std::string_view text, Cart& out) { return readCart(text, out, nullptr); }

// The caller owns the cache and passes the same one for each cart of a batch, so an item written
// identically in two carts is parsed once while it stays cached. Every line still gets its own
// copy.
bool readStoredCartText(std::string_view text, Cart& out, StoredItemTexts& items) { return readCart(text, out, &items); }

}  // namespace carts
