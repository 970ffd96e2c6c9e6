/*
 * Turns JSON values, strings and numbers into compact text appended to a caller's string. A
 * recursive walk over a value tree sends keys and strings through one quoting path, which tries to
 * write the whole text at once and falls back to an escaping loop when some byte cannot stand as
 * it is. The plain-run scan decides between the two. The writer's key and string methods use the
 * same fast path, with the comma and colon included in that write.
 */
#include "http/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "http/bind.h"

namespace http {
namespace {

// Bytes a JSON string cannot hold as they are: the quote, the backslash and the control
// characters. Bytes from 0x80 up are checked as UTF-8.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // 0x7F falls in this range and is copied unescaped. Entries from 0x80 up stay false, which sends
  // those bytes to the UTF-8 check.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

// Appends lead (unless 0), s in quotes and tail (unless 0) in one write, when every byte of s can
// stand as it is; false, with nothing written, otherwise.
bool appendPlainQuoted(std::string& out, char lead, std::string_view s, char tail) {
  if (PlainJSONTextLength(s) != s.size()) return false;
  const size_t at = out.size();
  // For the key id with a comma before and a colon after, this adds 2 + 2 + 1 + 1 = 6 bytes.
  const size_t size = at + s.size() + 2 + (lead != 0) + (tail != 0);
  // The bytes before at are kept, so writing starts behind them. The buffer may move, so s must
  // not be a view into out.
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    char* q = p + at;
    if (lead != 0) *q++ = lead;
    *q++ = '"';
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(q, s.data(), s.size());
    q += s.size();
    *q++ = '"';
    if (tail != 0) *q++ = tail;
    return size;
  });
  return true;
}

// Recursion goes as deep as the value is nested. Members keep the container's order: sorted by key
// for json, as inserted for ordered_json.
template <class J>
void appendValue(std::string& out, const J& j) {
  using nlohmann::detail::value_t;
  switch (j.type()) {
    case value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : *j.template get_ptr<const typename J::object_t*>()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, key);
        out += ':';
        appendValue(out, value);
      }
      out += '}';
      return;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& value : *j.template get_ptr<const typename J::array_t*>()) {
        if (!first) out += ',';
        first = false;
        appendValue(out, value);
      }
      out += ']';
      return;
    }
    case value_t::string: AppendJSONString(out, j.template get_ref<const typename J::string_t&>()); return;
    case value_t::boolean: out += j.template get<bool>() ? "true" : "false"; return;
    case value_t::number_integer: AppendJSONNumber(out, j.template get<int64_t>()); return;
    case value_t::number_unsigned: AppendJSONNumber(out, j.template get<uint64_t>()); return;
    case value_t::number_float: AppendJSONNumber(out, j.template get<double>()); return;
    case value_t::null: out += "null"; return;
    case value_t::binary:
    case value_t::discarded:
      break;
  }
  out += j.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace

size_t PlainJSONTextLength(std::string_view s) {
  // Eight bytes at a time: a word holds a byte to look at when any byte is below 0x20, is a quote or
  // a backslash, or has its top bit set.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v; };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    // A hit sets its byte's top bit: a newline gives 0x0A - 0x20 = 0xEA, and masking with ~0x0A
    // leaves 0xE0. A borrow can mark the next byte wrongly, but it starts only at a byte that is
    // itself a hit, so the answer for the whole word stays exact.
    const uint64_t look = ((x - kOnes * 0x20) & ~x) | hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\')) | x;
    // i stays at the start of this word; the byte loop below finds the exact spot and also covers
    // a tail shorter than eight bytes.
    if ((look & kHigh) != 0) break;
  }
  while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

void JSONWriter::writeKey(std::string_view key) {
  // A failed attempt writes nothing, so the comma is still owed and separate() puts it just once.
  if (appendPlainQuoted(out_, comma_ ? ',' : 0, key, ':')) return;
  separate();
  AppendJSONString(out_, key);
  out_ += ':';
}

void JSONWriter::writeString(std::string_view s) {
  if (appendPlainQuoted(out_, comma_ ? ',' : 0, s, 0)) return;
  separate();
  AppendJSONString(out_, s);
}

void AppendJSONString(std::string& out, std::string_view s) {
  if (appendPlainQuoted(out, 0, s, 0)) return;
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t n = utf8SequenceAt(s, i); n > 0) {
        i += n;
        continue;
      }
      // Invalid UTF-8: the dump's own replacement rules, for the whole string.
      out.resize(out.size() - 1);
      out += nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false,
                                                         nlohmann::ordered_json::error_handler_t::replace);
      return;
    }
    // For a"b this copies a, the quote is escaped and run moves to 2, so the append after the loop
    // adds only b.
    out.append(s.data() + run, i - run);
    appendEscape(out, c);
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void AppendJSONNumber(std::string& out, int64_t v) {
  // The longest int64_t text is 20 characters with its sign, so the conversion cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendJSONNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendJSONNumber(std::string& out, double v) {
  // The library's to_chars takes finite values only, so the others must be caught first.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf;
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), end);
}

void AppendJSON(std::string& out, const nlohmann::ordered_json& j) { appendValue(out, j); }
void AppendJSON(std::string& out, const nlohmann::json& j) { appendValue(out, j); }

std::string DumpJSON(const nlohmann::ordered_json& j) {
  std::string out;
  appendValue(out, j);
  return out;
}

}  // namespace http
