// The standard exporter settings, the resource, the error handler and the batch settings.
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "observability/otlp/otlp.h"

namespace otlp {
namespace {

// Unset and empty variables look the same to callers. The view points into the process
// environment, so it must not be held across a change to that variable.
std::string_view env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string_view{} : std::string_view{v};
}

// The cast to unsigned char is required: isspace is undefined for negative char values, which
// non-ASCII bytes can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view signalName(Signal s) {
  switch (s) {
    case Signal::Traces:
      return "TRACES";
    case Signal::Metrics:
      return "METRICS";
    case Signal::Logs:
      return "LOGS";
  }
  // Reached only for a value outside the enumerators.
  return "TRACES";
}

// The per-signal variable when set, else the general one.
std::string_view setting(Signal s, std::string_view suffix) {
  // The two variables are never merged: a non-empty OTEL_EXPORTER_OTLP_LOGS_HEADERS hides all of
  // OTEL_EXPORTER_OTLP_HEADERS for logs.
  std::string specific = fmt::format("OTEL_EXPORTER_OTLP_{}_{}", signalName(s), suffix);
  if (auto v = env(specific); !v.empty()) return v;
  return env(fmt::format("OTEL_EXPORTER_OTLP_{}", suffix));
}

// true/false in the forms the usual boolean parsers accept; nullopt for anything else.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Gives 0 to 15, or -1 for a character that isn't a hex digit.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%2C" to a comma. An incomplete or invalid escape, such as "%4" or "%zz", is copied
// unchanged, and a plus sign stays a plus.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexDigit(s[i + 1]);
      int lo = hexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// "k1=v1,k2=v2" with percent-encoded values; malformed members are skipped.
std::vector<std::pair<std::string, std::string>> parsePairs(std::string_view list) {
  // Splitting comes before decoding, so an encoded comma or equals sign stays inside its value:
  // "k=a%2Cb,x" gives one pair, k with "a,b", and skips "x". Only the first equals sign separates,
  // so "k=a=b" gives "a=b". Duplicate keys are kept in order.
  std::vector<std::pair<std::string, std::string>> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view member = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    auto eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = percentDecode(trim(member.substr(0, eq)));
    if (key.empty()) continue;
    out.emplace_back(std::move(key), percentDecode(trim(member.substr(eq + 1))));
  }
  return out;
}

// Guards the handler below; both functions that touch it take this lock first.
std::mutex errorMu;
std::function<void(const base::Error&)>& errorHandler() {
  static std::function<void(const base::Error&)> h;
  return h;
}

}  // namespace

// The pointer refers into this resource and is valid only while its attributes stay alive and
// unmodified. Null means the key is absent.
const Value* Resource::Find(std::string_view key) const {
  for (const auto& kv : attributes) {
    if (kv.key == key) return &kv.value;
  }
  return nullptr;
}

std::shared_ptr<const Resource> BuildResource(const Attributes& own) {
  auto r = std::make_shared<Resource>();
  // Overwrites in place, which keeps keys unique and leaves a replaced key at its first position.
  auto put = [&](const KeyValue& kv) {
    for (auto& existing : r->attributes) {
      if (existing.key == kv.key) {
        existing.value = kv.value;
        return;
      }
    }
    r->attributes.push_back(kv);
  };
  put({"service.name", "unknown_service:foodbank-server"});
  put({"telemetry.sdk.language", "cpp"});
  put({"telemetry.sdk.name", "foodbank-server"});
  put({"telemetry.sdk.version", "1"});
  for (const auto& [k, v] : parsePairs(env("OTEL_RESOURCE_ATTRIBUTES"))) put({k, v});
  // Applied after the general attribute list so that it beats a service.name given there; a blank
  // value leaves the earlier name.
  if (auto name = trim(env("OTEL_SERVICE_NAME")); !name.empty()) put({"service.name", name});
  for (const auto& kv : own) put(kv);
  return r;
}

// Fails only for an unsupported scheme or an endpoint without a host. Other malformed settings
// keep the value already chosen.
base::Result<ExporterSettings> SettingsFromEnv(Signal signal) {
  ExporterSettings s;
  std::string_view endpoint = trim(setting(signal, "ENDPOINT"));
  if (endpoint.empty()) endpoint = "localhost:4317";
  // A URL's scheme chooses the security; a bare host:port is secure unless told otherwise.
  if (endpoint.starts_with("http://")) {
    s.insecure = true;
    endpoint.remove_prefix(7);
  } else if (endpoint.starts_with("https://")) {
    endpoint.remove_prefix(8);
  } else if (auto sep = endpoint.find("://"); sep != std::string_view::npos) {
    return base::Fail(fmt::format("unsupported OTLP endpoint scheme {:?}", endpoint.substr(0, sep)));
  }
  if (auto slash = endpoint.find('/'); slash != std::string_view::npos) endpoint = endpoint.substr(0, slash);
  if (endpoint.empty()) return base::Fail("OTLP endpoint has no host");
  s.target = std::string(endpoint);
  // A closing bracket at the end means an IPv6 literal without a port, whose colons would
  // otherwise look like one: "[::1]" becomes "[::1]:443" when secure.
  if (s.target.find(':') == std::string::npos || s.target.back() == ']') {
    s.target += s.insecure ? ":80" : ":443";
  }
  if (auto v = trim(setting(signal, "INSECURE")); !v.empty()) {
    if (auto b = parseBool(v)) s.insecure = *b;
  }
  s.headers = parsePairs(setting(signal, "HEADERS"));
  // gRPC metadata keys must be lowercase; values are left as given.
  for (auto& [k, v] : s.headers) {
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (auto v = trim(setting(signal, "TIMEOUT")); !v.empty()) {
    int64_t ms = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    // The whole text must be a number: "5s", a negative or an overflowing value keeps the default
    // of 10000 ms.
    if (ec == std::errc{} && p == v.data() + v.size() && ms >= 0) s.timeout = std::chrono::milliseconds(ms);
  }
  s.gzip = trim(setting(signal, "COMPRESSION")) == "gzip";
  s.certificateFile = std::string(trim(setting(signal, "CERTIFICATE")));
  return s;
}

void SetErrorHandler(std::function<void(const base::Error&)> handler) {
  std::lock_guard lk(errorMu);
  errorHandler() = std::move(handler);
}

void ReportError(const base::Error& err) {
  std::function<void(const base::Error&)> h;
  {
    // The handler is copied under the lock and called after its release, so it may itself call
    // ReportError or SetErrorHandler without deadlocking on this non-recursive mutex.
    std::lock_guard lk(errorMu);
    h = errorHandler();
  }
  if (h) {
    h(err);
  } else {
    logging::Plain().Print(err.message);
  }
}

std::chrono::milliseconds MillisFromEnv(const char* name, std::chrono::milliseconds fallback) {
  std::string_view v = trim(env(name));
  int64_t ms = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  // Zero is accepted here, unlike in the counts below. A partly numeric text such as "10ms" is
  // refused because parsing stops before its end.
  if (v.empty() || ec != std::errc{} || p != v.data() + v.size() || ms < 0) return fallback;
  return std::chrono::milliseconds(ms);
}

BatchSettings BatchSettingsFromEnv(std::string_view prefix, BatchSettings d) {
  auto name = [&](std::string_view s) { return fmt::format("{}{}", prefix, s); };
  // Zero is refused as well as malformed text, since a queue or batch of size zero could hold
  // nothing.
  auto count = [&](std::string_view s, size_t fallback) {
    std::string_view v = trim(env(name(s)));
    size_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc{} || p != v.data() + v.size() || n == 0) return fallback;
    return n;
  };
  BatchSettings s;
  s.scheduleDelay = MillisFromEnv(name("SCHEDULE_DELAY").c_str(), d.scheduleDelay);
  s.exportTimeout = MillisFromEnv(name("EXPORT_TIMEOUT").c_str(), d.exportTimeout);
  s.maxQueueSize = count("MAX_QUEUE_SIZE", d.maxQueueSize);
  // A batch may not exceed the queue: with a queue size of 100 and the default batch of 512, the
  // batch size becomes 100.
  s.maxExportBatchSize = std::min(count("MAX_EXPORT_BATCH_SIZE", d.maxExportBatchSize), s.maxQueueSize);
  return s;
}

int64_t UnixNano(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace otlp
