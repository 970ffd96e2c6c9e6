// Reading import files: the three CSV dialects, the text of JSON values and the RawData encoding.
#include <csv.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "imports/imports.h"

namespace imports {

namespace {

// Field texts stay as written: blanks around an unquoted field belong to it.
int noSpace(unsigned char) { return 0; }

struct csvCollector {
  std::vector<CSVRecord> records;
  std::vector<std::string> current;
};

void onField(void* s, size_t len, void* data) {
  auto* c = static_cast<csvCollector*>(data);
  c->current.emplace_back(s == nullptr ? std::string() : std::string(static_cast<const char*>(s), len));
}

void onRecord(int, void* data) {
  auto* c = static_cast<csvCollector*>(data);
  CSVRecord r;
  r.fields = std::move(c->current);
  c->current.clear();
  c->records.push_back(std::move(r));
}

// One pass of libcsv over data; the records read until the end or the first parse error, and the
// byte offset where that error stopped it (npos: none).
struct csvPass {
  std::vector<CSVRecord> records;
  size_t stoppedAt = std::string_view::npos;
  std::string error;
};

csvPass parseCSVPass(std::string_view data, bool strict) {
  csvPass out;
  struct csv_parser p;
  if (csv_init(&p, strict ? (CSV_STRICT | CSV_STRICT_FINI) : 0) != 0) {
    out.stoppedAt = 0;
    out.error = "cannot start the CSV reader";
    return out;
  }
  csv_set_space_func(&p, noSpace);
  csvCollector col;
  const size_t n = csv_parse(&p, data.data(), data.size(), onField, onRecord, &col);
  if (n != data.size()) {
    out.stoppedAt = n;
    out.error = csv_strerror(csv_error(&p));
  } else if (csv_fini(&p, onField, onRecord, &col) != 0) {
    out.stoppedAt = data.size();
    out.error = csv_strerror(csv_error(&p));
  }
  csv_free(&p);
  out.records = std::move(col.records);
  return out;
}

// The end of the line holding byte pos (just past its line break), for resuming after a bad record.
size_t nextLineStart(std::string_view data, size_t pos) {
  auto nl = data.find('\n', pos);
  return nl == std::string_view::npos ? data.size() : nl + 1;
}

}  // namespace

base::Result<std::vector<CSVRecord>> readCSV(std::string_view data, CSVDialect dialect) {
  const bool strict = dialect == CSVDialect::strict;
  std::vector<CSVRecord> out;
  size_t offset = 0;
  while (offset < data.size()) {
    auto pass = parseCSVPass(data.substr(offset), strict);
    for (auto& r : pass.records) out.push_back(std::move(r));
    if (pass.stoppedAt == std::string_view::npos) break;
    if (out.empty()) return base::Fail(pass.error, "csv");
    // A strict reader stops at a malformed record: mark it and go on from the next line.
    CSVRecord bad;
    bad.ok = false;
    bad.error = pass.error;
    out.push_back(std::move(bad));
    offset = nextLineStart(data, offset + pass.stoppedAt);
  }
  if (out.empty()) return base::Fail("no header record", "csv");
  if (!out.front().ok) return base::Fail(out.front().error, "csv");
  const size_t width = out.front().fields.size();
  for (auto& r : out) {
    if (r.ok && r.fields.size() != width) {
      r.ok = false;
      r.error = fmt::format("wrong number of fields: {} instead of {}", r.fields.size(), width);
    }
  }
  return out;
}

std::string cutAtCharBoundary(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

namespace {

// An integer too long for 64 bits, kept as the file wrote it: its digits as a binary value of this
// subtype, which a JSON text never yields.
constexpr std::uint64_t kRawIntegerSubtype = 0x4E;

bool integerShaped(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

const nlohmann::json::binary_t* rawInteger(const nlohmann::json& v) {
  if (!v.is_binary()) return nullptr;
  const auto& b = v.get_binary();
  return b.has_subtype() && b.subtype() == kRawIntegerSubtype ? &b : nullptr;
}

// Builds the document as the library's own parser does (a later duplicate key wins), except for
// integers beyond 64 bits, which the library reads as floating-point numbers.
class importJSONBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit importJSONBuilder(nlohmann::json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t& text) override {
    if (!integerShaped(text)) return put(v);
    return put(nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawIntegerSubtype));
  }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(nlohmann::json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool key(string_t& k) override {
    slot_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Only the innermost open container grows, so the pointers to it and its parents stay valid.
  nlohmann::json* place(nlohmann::json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    nlohmann::json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(nlohmann::json v) {
    place(std::move(v));
    return true;
  }
  bool open(nlohmann::json container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  nlohmann::json& root_;
  std::vector<nlohmann::json*> stack_;
  nlohmann::json* slot_ = nullptr;
};

// Compact JSON (keys ascending), long integers as their digits.
void writeCompact(std::string& out, const nlohmann::json& v) {
  if (const auto* digits = rawInteger(v)) {
    out.append(digits->begin(), digits->end());
    return;
  }
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, child] : v.items()) {
      if (!first) out += ',';
      first = false;
      out += nlohmann::json(k).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out += ':';
      writeCompact(out, child);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      writeCompact(out, v[i]);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::string compactText(const nlohmann::json& v) {
  std::string out;
  writeCompact(out, v);
  return out;
}

}  // namespace

nlohmann::json parseImportJSON(std::string_view data) {
  nlohmann::json root;
  importJSONBuilder builder(root);
  if (!nlohmann::json::sax_parse(data.begin(), data.end(), &builder)) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return root;
}

std::string compactJSON(const nlohmann::json& value) {
  const std::string dumped = compactText(value);
  std::string out;
  out.reserve(dumped.size());
  // These characters appear only inside strings, so escaping them keeps the text valid JSON.
  for (char ch : dumped) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string plainDecimal(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, r.ptr);
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string jsonValueText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return trimSpace(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return value.dump();
    case nlohmann::json::value_t::number_float: return plainDecimal(value.get<double>());
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    default: return trimSpace(compactText(value));
  }
}

}  // namespace imports
