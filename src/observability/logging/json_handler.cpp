/*
 * Turns each log record into one line of JSON and hands it to an output. The line is built in a
 * per-thread buffer and the mutex is held only for the write, so threads encode in parallel while
 * their lines stay whole. Handlers derived through WithAttrs and WithGroup copy the parent's
 * encoded attributes and group names but share its output, level and mutex. A group is opened only
 * when an attribute is written into it, so empty groups leave nothing in the line. Strings go
 * through one escaper that also replaces invalid UTF-8.
 */
#include "observability/logging/json_handler.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/local_time.h"
#include "base/rfc3339.h"

namespace logging::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Checks the bounds first, so a sequence cut off by the end of the string counts as invalid
  // instead of being read past the end.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  // Starts at C2 because C0 and C1 could only begin overlong forms. The bytes C3 A9 give 2; a lone
  // C3 at the end gives 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  // Also reached for ASCII, which the caller handles beforehand, and for stray continuation bytes.
  return 0;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD so the line stays valid JSON.
void appendString(std::string& buf, std::string_view s) {
  buf.push_back('"');
  // Start of the run not yet copied. For a"b the quote at index 1 first flushes a, then adds the
  // escaped quote and sets start to 2; the append after the loop adds b.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t n = utf8SequenceLength(s, i)) {
        i += n;
        continue;
      }
    }
    buf.append(s.substr(start, i - start));
    switch (c) {
      case '"':
        buf.append("\\\"");
        break;
      case '\\':
        buf.append("\\\\");
        break;
      case '\n':
        buf.append("\\n");
        break;
      case '\r':
        buf.append("\\r");
        break;
      case '\t':
        buf.append("\\t");
        break;
      default:
        if (c < 0x20) {
          buf.append("\\u00");
          buf.push_back(kHex[c >> 4]);
          buf.push_back(kHex[c & 0xF]);
        } else {
          // One replacement per bad byte: a sequence cut short to E2 82 gives two. Moving on by a
          // single byte lets valid text right after it be recognised.
          buf.append("\xEF\xBF\xBD");
        }
    }
    ++i;
    start = i;
  }
  buf.append(s.substr(start));
  buf.push_back('"');
}

template <class... A>
void appendFormat(std::string& buf, fmt::format_string<A...> f, A&&... args) {
  fmt::format_to(std::back_inserter(buf), f, std::forward<A>(args)...);
}

void appendValue(std::string& buf, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendString(buf, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          appendFormat(buf, "{}", x);
        } else if constexpr (std::is_same_v<T, bool>) {
          buf.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinities; write them as text rather than break the line.
          if (std::isfinite(x)) {
            appendFormat(buf, "{}", x);
          } else {
            appendString(buf, std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf"));
          }
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          // A whole number of nanoseconds: 1.5 seconds is written as 1500000000.
          appendFormat(buf, "{}", x.count());
        } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
          buf.push_back('"');
          AppendRFC3339Local(buf, x);
          buf.push_back('"');
        } else if constexpr (std::is_same_v<T, ErrorValue>) {
          appendString(buf, x.text);
        } else {
          // What remains is a pointer to a JSON value, which may be null. A new alternative in
          // Value would also land in this branch and needs its own case above.
          if (x) {
            buf.append(x->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
          } else {
            buf.append("null");
          }
        }
      },
      v);
}

// An empty buffer is preformatted_, which later follows the message and so needs the leading
// comma. Encoded values do not end in an opening brace, so one at the end is always a group's.
void appendAttr(std::string& buf, const Attr& a) {
  // The first attribute of a group follows its opening brace directly.
  if (buf.empty() || buf.back() != '{') buf.push_back(',');
  appendString(buf, a.key);
  buf.push_back(':');
  appendValue(buf, a.value);
}

struct Shared {
  Shared(std::shared_ptr<const LineOutput> o, Level l) : out(std::move(o)), minLevel(l) {}
  std::shared_ptr<const LineOutput> out;
  Level minLevel;
  std::mutex mu;  // whole lines, one at a time
};

class JSONHandler : public Handler {
 public:
  explicit JSONHandler(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}

  bool Enabled(const Context&, Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(shared_->minLevel);
  }

  base::Status Handle(const Context&, const Record& r) override {
    thread_local std::string buf;
    buf.clear();
    buf.append("{\"time\":\"");
    AppendRFC3339Local(buf, r.time);
    buf.append("\",\"level\":");
    appendString(buf, LevelName(r.level));
    if (r.source) {
      buf.append(",\"source\":{\"function\":");
      appendString(buf, r.source->function);
      buf.append(",\"file\":");
      appendString(buf, r.source->file);
      appendFormat(buf, ",\"line\":{}}}", r.source->line);
    }
    buf.append(",\"msg\":");
    appendString(buf, r.message);
    buf.append(preformatted_);
    size_t open = openGroups_;
    if (!r.attrs.empty()) {
      // Opens the groups that preformatted_ has not opened yet. With one pending group a and the
      // attribute k=1 this gives ,"a":{"k":1 and open becomes 1, so one brace is added before the
      // record's own; without attributes the group is left out.
      for (; open < groups_.size(); ++open) openGroup(buf, groups_[open]);
      for (const auto& a : r.attrs) appendAttr(buf, a);
    }
    buf.append(open, '}');
    buf.append("}\n");

    base::Status st;
    {
      std::lock_guard lock(shared_->mu);
      st = shared_->out->Write(buf);
    }
    // One huge record should not pin its buffer to the thread for good.
    if (buf.capacity() > 64 * 1024) std::string().swap(buf);
    return st;
  }

  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const override {
    auto h = std::make_shared<JSONHandler>(*this);
    // Returns before opening anything, so that an empty list does not leave an empty group in each
    // line.
    if (attrs.empty()) return h;
    // The new attributes belong inside the pending groups, so these open first. The counter goes
    // up with them, telling Handle how many braces to close.
    for (; h->openGroups_ < h->groups_.size(); ++h->openGroups_) {
      openGroup(h->preformatted_, h->groups_[h->openGroups_]);
    }
    for (const auto& a : attrs) appendAttr(h->preformatted_, a);
    return h;
  }

  std::shared_ptr<Handler> WithGroup(std::string_view name) const override {
    auto h = std::make_shared<JSONHandler>(*this);
    // An empty name adds no level, so later attributes stay where they were.
    if (!name.empty()) h->groups_.emplace_back(name);
    return h;
  }

 private:
  static void openGroup(std::string& buf, const std::string& name) {
    buf.push_back(',');
    appendString(buf, name);
    buf.append(":{");
  }

  std::shared_ptr<Shared> shared_;
  std::string preformatted_;         // attributes from WithAttrs, encoded once
  std::vector<std::string> groups_;  // from WithGroup, outermost first
  size_t openGroups_ = 0;            // groups already opened inside preformatted_
};

}  // namespace

// Each call creates its own mutex; only handlers derived from this one take turns on it. The
// output must not be null.
std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<const LineOutput> out, Level minLevel) {
  return std::make_shared<JSONHandler>(std::make_shared<Shared>(std::move(out), minLevel));
}

void AppendRFC3339Local(std::string& buf, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  // Rounds down even before 1970, so the fraction is never negative: -0.25 s becomes second -1
  // plus 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  // The zone's offset lookup is not free; most records of a thread fall into the same second.
  thread_local int64_t cachedUnix = INT64_MIN;
  thread_local std::chrono::seconds cachedOffset{0};
  if (cachedUnix != secs.time_since_epoch().count()) {
    cachedOffset = base::LocalOffset(secs.time_since_epoch().count());
    cachedUnix = secs.time_since_epoch().count();
  }
  base::AppendRFC3339(buf, secs, (ns - secs).count(), cachedOffset);
}

void AppendPlainDateTime(std::string& buf, std::chrono::system_clock::time_point t, bool utc) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    tm = base::LocalTm(static_cast<int64_t>(tt));
  }
  // tm counts years from 1900 and months from 0, so 124 and 2 with day 5 are written as
  // 2024/03/05.
  appendFormat(buf, "{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace logging::internal
