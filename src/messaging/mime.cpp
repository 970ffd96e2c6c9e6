// Mailboxes and the MIME writer of SMTP mail. Header values that carry user text (subjects,
// display names) have CR and LF removed and non-ASCII text encoded (RFC 2047), so they cannot add
// header lines of their own.
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/clock.h"
#include "messaging/email_transport.h"

namespace messaging {
namespace {

// Drops CR and LF instead of replacing them, so "a\r\nb" becomes "ab". Names, addresses, the
// subject and extra headers go through here before they reach the header block.
std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// A tab counts as plain, and so does an empty value. Other control characters below 0x20 and bytes
// from 0x80 up send the value to an encoder.
bool plainASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80 || (c < 0x20 && c != '\t')) return false;
  }
  return true;
}

// Each started group of three bytes gives four characters, so 4 bytes give 8. EVP_EncodeBlock also
// writes a closing NUL, which lands on the string's own terminator.
std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Length of the UTF-8 sequence starting with this byte (1 for stray bytes).
size_t utf8Len(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// RFC 2047 Q encoding, split into encoded words of at most 75 characters without cutting a
// character in two; words are joined by a folding line break.
std::string qEncodeWords(std::string_view s) {
  // 75 is the limit of an encoded word; a shorter one leaves room for the header's name.
  constexpr size_t kMaxWord = 64;
  // These fixed parts take 12 of the 64 characters and leave 52. An "é" becomes =C3=A9, six
  // characters, so one word holds eight of them.
  const std::string open = "=?UTF-8?q?", close = "?=";
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    // The clamp keeps a sequence that is cut off at the end of the text from being read past it.
    size_t n = std::min(utf8Len(static_cast<unsigned char>(s[i])), s.size() - i);
    std::string piece;
    for (size_t k = 0; k < n; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if (c == ' ') {
        // The underscore stands for a space here, which is why a real underscore is hex-encoded
        // below.
        piece += '_';
      } else if (c >= 0x21 && c <= 0x7E && c != '=' && c != '?' && c != '_' && c != '"') {
        piece.push_back(static_cast<char>(c));
      } else {
        piece += fmt::format("={:02X}", c);
      }
    }
    // The test runs before the piece is added, so a character that does not fit moves whole to the
    // next word.
    if (!cur.empty() && open.size() + cur.size() + piece.size() + close.size() > kMaxWord) {
      words.push_back(open + cur + close);
      cur.clear();
    }
    cur += piece;
    i += n;
  }
  // Empty input still gives one empty encoded word.
  if (!cur.empty() || words.empty()) words.push_back(open + cur + close);
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    // Decoders drop the white space between neighbouring encoded words, so the fold adds no space
    // to the text.
    if (i > 0) out += "\r\n ";
    out += words[i];
  }
  return out;
}

// Line breaks go first, so a plain subject with a stray newline stays plain instead of being
// encoded.
std::string headerValue(std::string_view v) {
  std::string clean = withoutLineBreaks(v);
  return plainASCII(clean) ? clean : qEncodeWords(clean);
}

std::string quotedName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// An encoded word is not recognised inside quotes, so the non-ASCII form goes out unquoted.
std::string displayName(std::string_view name) {
  std::string clean = withoutLineBreaks(name);
  if (plainASCII(clean)) return quotedName(clean);
  return "=?UTF-8?B?" + base64(clean) + "?=";
}

std::string quotedPrintable(std::string_view s) {
  std::string out;
  size_t lineLen = 0;
  auto emit = [&](std::string_view piece) {
    // Stopping at 75 leaves room for the "=" of a soft break within the 76 columns of a line.
    if (lineLen + piece.size() > 75) {
      out += "=\r\n";
      lineLen = 0;
    }
    out += piece;
    lineLen += piece.size();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The LF branch writes the full CRLF, so both line endings give the same output. A CR on its
    // own is encoded as =0D.
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (c == '\n') {
      // Trailing white space before a line break must be encoded.
      if (!out.empty() && (out.back() == ' ' || out.back() == '\t')) {
        // Only the line break shows that the blank was trailing, so it is taken back and written
        // again: "a \n" becomes "a=20\r\n".
        char last = out.back();
        out.pop_back();
        --lineLen;
        emit(fmt::format("={:02X}", static_cast<unsigned char>(last)));
      }
      out += "\r\n";
      lineLen = 0;
      continue;
    }
    if ((c >= 33 && c <= 126 && c != '=') || c == ' ' || c == '\t') {
      char one[2] = {static_cast<char>(c), 0};
      emit(one);
    } else {
      emit(fmt::format("={:02X}", c));
    }
  }
  if (!out.empty() && (out.back() == ' ' || out.back() == '\t')) {
    char last = out.back();
    out.pop_back();
    out += fmt::format("={:02X}", static_cast<unsigned char>(last));
  }
  return out;
}

// The offset is fixed at +0000, so the time must be broken down in UTC, not local time.
std::string rfc5322Date(base::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

std::string joinAddresses(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += withoutLineBreaks(a);
  }
  return out;
}

}  // namespace

std::string mailbox(std::string_view name, std::string_view address) {
  std::string addr = withoutLineBreaks(address);
  if (name.empty()) return "<" + addr + ">";
  return displayName(name) + " <" + addr + ">";
}

// Unlike mailbox, an address without a name stays bare, without angle brackets.
std::string smtpMailbox(std::string_view name, std::string_view address) {
  if (name.empty()) return withoutLineBreaks(address);
  return mailbox(name, address);
}

// Searches from the end, so a "<" inside the display name does no harm. Without a bracket pair the
// text itself is the address, less its outer spaces.
std::string addressOf(std::string_view m) {
  auto lt = m.rfind('<');
  auto gt = m.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
    return std::string(m.substr(lt + 1, gt - lt - 1));
  }
  while (!m.empty() && m.front() == ' ') m.remove_prefix(1);
  while (!m.empty() && m.back() == ' ') m.remove_suffix(1);
  return std::string(m);
}

// Only the subject is encoded here. The address fields merely lose line breaks, so a non-ASCII
// display name must already have gone through mailbox.
std::string WriteMIMEMessage(const SMTPMessage& m) {
  std::string out;
  auto header = [&](std::string_view name, const std::string& value) {
    out += fmt::format("{}: {}\r\n", name, value);
  };
  header("Mime-Version", "1.0");
  header("Date", rfc5322Date(base::Now()));
  header("From", withoutLineBreaks(m.from));
  if (!m.to.empty()) header("To", joinAddresses(m.to));
  if (!m.cc.empty()) header("Cc", joinAddresses(m.cc));
  if (!m.replyTo.empty()) header("Reply-To", withoutLineBreaks(m.replyTo));
  header("Subject", headerValue(m.subject));
  for (const auto& h : m.headers) header(withoutLineBreaks(h.Name), withoutLineBreaks(h.Value));
  header("Content-Type", "text/html; charset=UTF-8");
  header("Content-Transfer-Encoding", "quoted-printable");
  // The empty line ends the headers; a header added after it would become body text.
  out += "\r\n";
  out += quotedPrintable(m.html);
  out += "\r\n";
  return out;
}

}  // namespace messaging
