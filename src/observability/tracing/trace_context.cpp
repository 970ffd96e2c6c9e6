// W3C trace context ("traceparent", "tracestate") and baggage: parsing, formatting, propagation.
#include <cctype>

#include "observability/tracing/internal.h"
#include "observability/tracing/span.h"

namespace tracing {
namespace {

// Turns trace and baggage headers into a span state and back. Extract parses "traceparent" first,
// takes "tracestate" only when that succeeded, reads baggage independently, and stores the result
// in a new context through withState. Inject does the reverse from the context's state, or from
// its bare ids when it has no state. The parsers reject a malformed header as a whole, by
// returning nullopt, and never hand out a partial result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed in traceparent
}

// Needs exactly two lowercase digits per byte: "4b" becomes 4 * 16 + 11 = 75. On failure the
// leading bytes of out may already be written, so a caller must discard it.
template <size_t N>
bool parseHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = hexValue(s[2 * i]);
    int lo = hexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

void appendHex(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xF]);
  }
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isKeyChar(char c, bool first) {
  if (c >= 'a' && c <= 'z') return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/';
}

// simple-key or tenant@system key of a tracestate member.
bool validStateKey(std::string_view k) {
  // Splits at the first '@'. A second one lands in the system part, where isKeyChar refuses it.
  auto at = k.find('@');
  auto part = [](std::string_view p, size_t max, bool digitFirst) {
    if (p.empty() || p.size() > max) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      char c = p[i];
      bool ok = isKeyChar(c, i == 0) || (i == 0 && digitFirst && c >= '0' && c <= '9');
      if (!ok) return false;
    }
    return true;
  };
  if (at == std::string_view::npos) return part(k, 256, false);
  // The tenant part may start with a digit, the system part may not. The limits add up to 241 + 1
  // + 14 = 256, the same as for a simple key.
  return part(k.substr(0, at), 241, true) && part(k.substr(at + 1), 14, false);
}

bool validStateValue(std::string_view v) {
  if (v.empty() || v.size() > 256) return false;
  for (char c : v) {
    // Bytes from 0x80 up are refused whether char is signed or not: they compare either below 0x20
    // or above 0x7e.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return v.back() != ' ';
}

bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A baggage header: list members key=value[;properties]; nullopt when malformed or too large.
std::optional<std::string> parseBaggage(std::string_view header) {
  if (header.size() > 8192) return std::nullopt;
  std::string out;
  size_t members = 0;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view m = trimOWS(header.substr(0, comma));
    // With no comma left the rest becomes empty, which ends the loop after this member.
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    // Empty members are skipped and not counted, so "a=1,,b=2" comes out as "a=1,b=2".
    if (m.empty()) continue;
    auto eq = m.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trimOWS(m.substr(0, eq));
    if (key.empty()) return std::nullopt;
    for (char c : key) {
      if (!isTokenChar(c)) return std::nullopt;
    }
    if (++members > 180) return std::nullopt;
    if (!out.empty()) out.push_back(',');
    // The whole trimmed member is kept, so its properties travel on unchanged.
    out.append(m);
  }
  // A header of nothing but commas and blanks counts as no baggage.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

bool SpanContext::Valid() const { return !allZero(traceID) && !allZero(spanID); }

std::optional<SpanContext> ParseTraceParent(std::string_view h) {
  h = trimOWS(h);
  // The fields sit at fixed offsets: version 0-1, trace id 3-34, span id 36-51, flags 53-54, with
  // dashes at 2, 35 and 52. This check keeps the indexes below in range.
  if (h.size() < 55) return std::nullopt;
  if (h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  std::array<uint8_t, 1> version{};
  if (!parseHex(h.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  // Version 00 has exactly four fields; a later version may add fields after a '-'.
  if (version[0] == 0 && h.size() != 55) return std::nullopt;
  if (h.size() > 55 && h[55] != '-') return std::nullopt;
  SpanContext sc;
  std::array<uint8_t, 1> flags{};
  if (!parseHex(h.substr(3, 32), sc.traceID) || !parseHex(h.substr(36, 16), sc.spanID) ||
      !parseHex(h.substr(53, 2), flags)) {
    return std::nullopt;
  }
  if (!sc.Valid()) return std::nullopt;
  // Only the sampled bit is kept, so flags 03 are stored as 01.
  sc.flags = static_cast<uint8_t>(flags[0] & 0x01);
  sc.remote = true;
  return sc;
}

std::string FormatTraceParent(const SpanContext& sc) {
  std::string out = "00-";
  out.reserve(55);
  appendHex(out, sc.traceID.data(), sc.traceID.size());
  out.push_back('-');
  appendHex(out, sc.spanID.data(), sc.spanID.size());
  // Version 00 is written whatever version was received, and no flag but the sampled bit.
  out.append((sc.flags & 0x01) != 0 ? "-01" : "-00");
  return out;
}

std::optional<std::string> ParseTraceState(std::string_view header) {
  std::string out;
  size_t members = 0;
  std::vector<std::string_view> keys;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view m = trimOWS(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (m.empty()) continue;
    auto eq = m.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = m.substr(0, eq);
    if (!validStateKey(key) || !validStateValue(m.substr(eq + 1))) return std::nullopt;
    // A repeated key invalidates the whole header. The linear search stays short because at most
    // 32 members are accepted.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::nullopt;
    keys.push_back(key);
    if (++members > 32) return std::nullopt;
    if (!out.empty()) out.push_back(',');
    out.append(m);
  }
  // An empty header gives an empty string rather than nullopt; Extract treats both alike.
  return out;
}

void Inject(const logging::Context& ctx, const HeaderSetter& set) {
  const SpanState* s = internal::stateOf(ctx);
  SpanContext sc;
  std::string_view baggage;
  if (s != nullptr) {
    sc = s->sc;
    baggage = s->baggage;
  } else {
    // Without a state the context may still carry plain ids. They are enough for "traceparent",
    // but there is no tracestate or baggage to send.
    sc.traceID = ctx.span.traceID;
    sc.spanID = ctx.span.spanID;
    sc.flags = ctx.span.sampled ? 1 : 0;
  }
  if (sc.Valid()) {
    set("traceparent", FormatTraceParent(sc));
    if (!sc.traceState.empty()) set("tracestate", sc.traceState);
  }
  if (!baggage.empty()) set("baggage", baggage);
}

logging::Context Extract(const logging::Context& parent, const HeaderGetter& get) {
  std::optional<SpanContext> sc;
  if (auto tp = get("traceparent")) sc = ParseTraceParent(*tp);
  if (sc) {
    // An invalid tracestate is replaced by an empty one and does not cost the request its trace
    // parent.
    if (auto ts = get("tracestate")) sc->traceState = ParseTraceState(*ts).value_or("");
  }
  std::optional<std::string> baggage;
  if (auto b = get("baggage")) baggage = parseBaggage(*b);
  if (!sc && !baggage) return parent;

  // This state gets no provider and no data, so a Span made from it records nothing and ending it
  // exports nothing.
  auto state = std::make_shared<SpanState>();
  if (sc) {
    state->sc = std::move(*sc);
  } else if (const SpanState* p = internal::stateOf(parent)) {
    state->sc = p->sc;  // baggage alone keeps the parent's span
    state->sc.remote = p->sc.remote;
  }
  if (baggage) state->baggage = std::move(*baggage);
  return internal::withState(parent, std::move(state));
}

}  // namespace tracing
