/*
 * Extracts the bare address from text holding exactly one e-mail address. The parser is a
 * recursive descent over a view: each grammar method moves pos_ forward, and addrSpec records
 * where the address begins and ends so that parse can cut it out. parse first tries the text as a
 * bare address, then rewinds and reads an optional name with the address in angle brackets. An
 * instance serves one parse.
 */
#include "core/email_address.h"

#include <cctype>

#include <fmt/format.h>

namespace core {
namespace {

bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in names and local parts (RFC 6532)
  if (std::isalnum(c) != 0) return true;
  // The dot is missing on purpose: dotAtom and phrase each handle it by their own rules.
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

class AddressParser {
 public:
  explicit AddressParser(std::string_view s) : s_(s) {}

  // The addr-spec of the one address in the text.
  base::Result<std::string> parse() {
    skipSpace();
    if (s_.empty()) return fail("no address");
    // Either a bare addr-spec, or a display name followed by <addr-spec>.
    size_t save = pos_;
    if (auto st = addrSpec(); st && atEnd()) return std::string(s_.substr(specStart_, specEnd_ - specStart_));
    // The failed attempt has moved pos_, so the second form has to start again from the saved
    // place.
    pos_ = save;
    if (peek() != '<') {
      if (auto st = phrase(); !st) return base::Fail(st.error());
    }
    skipSpace();
    if (peek() != '<') return fail("no angle-addr");
    ++pos_;
    if (auto st = addrSpec(); !st) return base::Fail(st.error());
    if (peek() != '>') return fail("unclosed angle-addr");
    ++pos_;
    if (!atEnd()) return fail(fmt::format("expected single address, got {:?}", std::string(s_.substr(pos_))));
    return std::string(s_.substr(specStart_, specEnd_ - specStart_));
  }

 private:
  static std::unexpected<base::Error> fail(std::string msg) { return base::Fail("mail: " + msg, "mail"); }
  // Returns NUL at the end of the text, which equals none of the characters tested for, so callers
  // need no bounds check of their own.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  bool atEnd() {
    skipSpace();
    return pos_ == s_.size();
  }
  bool atom() {
    size_t start = pos_;
    while (pos_ < s_.size() && isAtext(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return pos_ > start;
  }
  // Each dot needs an atom on both sides, so "a..b", ".a" and "a." fail. After a failure pos_
  // stays where it stopped.
  bool dotAtom() {
    if (!atom()) return false;
    while (peek() == '.') {
      ++pos_;
      if (!atom()) return false;
    }
    return true;
  }
  bool quotedString() {
    if (peek() != '"') return false;
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      // A backslash takes the next character with it, so an escaped quote does not end the string;
      // a backslash at the very end is an error.
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  // Reads words until a character that can start none, usually the opening bracket, which is left
  // for parse. Each round consumes at least one character, so the loop ends.
  base::Status phrase() {
    bool any = false;
    for (;;) {
      skipSpace();
      if (peek() == '"') {
        if (!quotedString()) return fail("bad quoted-string");
      } else if (!atom()) {
        break;
      }
      any = true;
      while (peek() == '.') ++pos_;  // obsolete phrase form allows dots
    }
    if (!any) return fail("empty display name");
    return {};
  }
  base::Status addrSpec() {
    skipSpace();
    specStart_ = pos_;
    if (peek() == '"') {
      if (!quotedString()) return fail("bad quoted-string in local part");
    } else if (!dotAtom()) {
      return fail("invalid string");
    }
    if (peek() != '@') return fail("missing @ in addr-spec");
    ++pos_;
    if (peek() == '[') {
      // A domain in square brackets runs through the first closing bracket, which belongs to the
      // returned address.
      size_t close = s_.find(']', pos_);
      if (close == std::string_view::npos) return fail("unclosed domain-literal");
      pos_ = close + 1;
      specEnd_ = pos_;
      return {};
    }
    if (!dotAtom()) return fail("invalid domain");
    specEnd_ = pos_;
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t specStart_ = 0, specEnd_ = 0;
};

}  // namespace

base::Result<std::string> ParseEmailAddress(std::string_view text) { return AddressParser(text).parse(); }

}  // namespace core
