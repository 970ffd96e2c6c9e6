// The request context: request data, chain control and answers.
#include <algorithm>
#include <climits>
#include <cstring>

#include "http/http.h"
#include "base/time_slice.h"
#include "http/json_text.h"
#include "http/internal_impl.h"
#include "http/spool_impl.h"

namespace http {

using internal::iequals;
using internal::trimSpace;

namespace {

// Later than any chain can reach, so Next() stops and IsAborted() can tell.
constexpr int kAbortIndex = INT_MAX / 2;

bool needsDecoding(std::string_view s) {
  return s.find_first_of("%+") != std::string_view::npos;
}

// A raw key with neither '%' nor '+' decodes to itself, so it is compared as received without an
// allocation; "na%6De" is decoded first and matches "name".
bool keyEquals(std::string_view rawKey, std::string_view name) {
  if (!needsDecoding(rawKey)) return rawKey == name;
  return PercentDecode(rawKey, true) == name;
}

// "type/subtype; a=b; c="d"" -> lowercased type and parameters (names lowercased).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // Stored names are lowercased, so name must be passed in lowercase. Of repeated parameters the
  // first wins. The pointer is into this object and lasts no longer than it does.
  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// Lenient: it reports no error and skips a piece it cannot read. `Form-Data; name="a;b"; x` gives
// the type "form-data" and one parameter, name, with the value a;b.
MediaType parseMediaType(std::string_view s) {
  MediaType mt;
  size_t semi = s.find(';');
  for (char ch : trimSpace(s.substr(0, semi))) mt.type.push_back(internal::asciiLower(ch));
  if (semi == std::string_view::npos) return mt;
  std::string_view rest = s.substr(semi + 1);
  while (!rest.empty()) {
    rest = trimSpace(rest);
    size_t eq = rest.find('=');
    size_t sc = rest.find(';');
    // A piece without '=' is dropped up to its ';'. In "foo; a=b" the ';' is at 3 and the '=' at
    // 6, so the loop goes on with "a=b"; without this test the name would come out as "foo; a".
    if (eq == std::string_view::npos || (sc != std::string_view::npos && sc < eq)) {
      if (sc == std::string_view::npos) break;
      rest = rest.substr(sc + 1);
      continue;
    }
    std::string name;
    for (char ch : trimSpace(rest.substr(0, eq))) name.push_back(internal::asciiLower(ch));
    rest = trimSpace(rest.substr(eq + 1));
    std::string value;
    // A quoted value is read character by character because it may hold ';', and a backslash makes
    // the next character literal.
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i]);
      }
      // Here i is at the closing quote, or at the end if there is none, and then the value took
      // all the rest. Text between the quote and the next ';' is dropped.
      rest = i < rest.size() ? rest.substr(i + 1) : std::string_view{};
      size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    } else {
      size_t end = rest.find(';');
      value = std::string(trimSpace(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    mt.params.emplace_back(std::move(name), std::move(value));
  }
  return mt;
}

// Browsers (old ones especially) may send a client-side path; only the last element is a name.
std::string baseName(std::string_view fileName) {
  // For "a/b/c.txt" cut is 3 and the result is "c.txt"; a name ending in a separator gives an
  // empty string.
  size_t cut = fileName.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? fileName : fileName.substr(cut + 1));
}

// A request body in its temporary file, read through a window: the few calls of std::string_view
// that the form scanner makes, over the file. A failed read ends the data; error() tells.
class FileSource {
 public:
  static constexpr size_t npos = std::string_view::npos;
  // The file is held by reference and must outlive this object; its size is taken once, here.
  explicit FileSource(const TempFile& f) : file_(f), size_(f.Size()), buf_(kWindow, '\0') {}

  size_t size() const { return size_; }
  // A position past the end, or one whose read failed, gives '\0', which is none of the characters
  // the scanner tests for.
  char operator[](size_t pos) const {
    load(pos, 1);
    return pos >= start_ && pos - start_ < len_ ? buf_[pos - start_] : '\0';
  }
  // Searches one window at a time. error_ is not cleared, so after a failed read a later search
  // ends with npos as well.
  size_t find(std::string_view needle, size_t from = 0) const {
    size_t at = from;
    while (!needle.empty() && at + needle.size() <= size_) {
      load(at, needle.size());
      if (error_) return npos;
      size_t hit = std::string_view(buf_.data(), len_).find(needle, at - start_);
      if (hit != npos) return start_ + hit;
      if (start_ + len_ >= size_) return npos;
      // With a needle of 10 bytes and a window over [0, 262144) the next search starts at 262135,
      // so the last 9 bytes are seen again together with those that follow.
      at = start_ + len_ - (needle.size() - 1);  // a match may straddle the windows
    }
    return npos;
  }
  size_t find(char ch, size_t from = 0) const { return find(std::string_view(&ch, 1), from); }
  // Returns a copy, where std::string_view would return a view: a caller that wants to point into
  // the result must keep it in a variable. A failed read gives an empty string.
  std::string substr(size_t pos, size_t n = npos) const {
    if (pos >= size_) return {};
    std::string out(std::min<uint64_t>(n, size_ - pos), '\0');
    if (!read(pos, out.data(), out.size())) out.clear();
    return out;
  }
  // A short read counts as a failure. A false result means error_ is set, so callers may
  // dereference error() right after it; the first error is the one kept.
  bool read(uint64_t pos, char* buf, size_t n) const {
    auto got = file_.ReadAt(pos, buf, n);
    if (got && *got == n) return true;
    if (!error_) error_ = got ? base::Error("http: temporary file ended early", "http.temp_file") : got.error();
    return false;
  }
  const std::optional<base::Error>& error() const { return error_; }

 private:
  static constexpr size_t kWindow = 256 * 1024;

  // The window covers [pos, pos + want) when the file has those bytes.
  void load(uint64_t pos, size_t want) const {
    // A position before the window reloads too, which happens when the scanner looks back from a
    // delimiter at the line break before it.
    if (pos >= start_ && pos + want <= start_ + len_) return;
    start_ = pos;
    // Emptied before the read, so that a failed read leaves no bytes of the old window to be taken
    // for the new one.
    len_ = 0;
    // pos is clamped first because the subtraction is unsigned: past the end it would wrap to a
    // huge count instead of giving 0.
    size_t n = static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - std::min<uint64_t>(pos, size_)));
    if (n > 0 && read(pos, buf_.data(), n)) len_ = n;
  }

  const TempFile& file_;
  const uint64_t size_;
  // The window and the error change inside const methods, so even const use of one object from two
  // threads needs a lock.
  mutable std::string buf_;
  mutable uint64_t start_ = 0;
  mutable size_t len_ = 0;
  mutable std::optional<base::Error> error_;
};

// A delimiter line is the delimiter followed by "--" (the last one) or by optional blanks and a
// line break; "--boundaryX" inside content is not one.
template <class Src>
bool delimiterAt(const Src& body, size_t pos, size_t delimSize) {
  // i cannot pass body.size(), as the whole delimiter was found in the body and the loop below
  // stops at the end; std::string_view::substr would throw beyond it.
  size_t i = pos + delimSize;
  if (body.substr(i, 2) == "--") return true;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
  return body.substr(i, 1) == "\n" || body.substr(i, 2) == "\r\n";
}

// Walks the parts of a multipart body (in memory or in its file alike) and hands each part's
// header and the place of its content, [begin, end), to onPart, which may stop the walk.
template <class Src, class OnPart>
base::Status scanMultipart(const Src& body, std::string_view boundary, OnPart&& onPart) {
  const std::string delim = "--" + std::string(boundary);
  const auto truncated = [] { return base::Fail("multipart: unexpected end of body", "multipart"); };

  // The first delimiter starts the body or a line.
  size_t pos = 0;
  for (;;) {
    pos = body.find(delim, pos);
    if (pos == Src::npos) return truncated();
    // Delimiter text in the preamble counts only at the start of a line. For the boundary "abc", a
    // line "--abcd" is refused by delimiterAt and the search goes on behind it.
    if ((pos == 0 || body[pos - 1] == '\n') && delimiterAt(body, pos, delim.size())) break;
    pos += delim.size();
  }
  for (;;) {
    // Each round starts with pos on the first byte of an accepted delimiter; the assignment at the
    // bottom of the loop restores this for the next part.
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return {};  // closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (body.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      return truncated();
    }

    // Part header lines up to an empty line.
    Headers headers;
    for (;;) {
      size_t eol = body.find('\n', pos);
      if (eol == Src::npos) return truncated();
      // For a FileSource this is a std::string, and line points into it, so it needs a name that
      // lives through the round.
      const auto text = body.substr(pos, eol - pos);
      std::string_view line = text;
      pos = eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        return base::Fail("multipart: malformed part header", "multipart");
      }
      headers.Add(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
    }

    // Content runs to the line break before the next delimiter.
    size_t end = pos;
    size_t contentEnd = 0;
    for (;;) {
      // The search starts at the first content byte itself, so a part with no content is found
      // too.
      end = body.find(delim, end);
      if (end == Src::npos) return truncated();
      if (!delimiterAt(body, end, delim.size())) {
        end += delim.size();
        continue;
      }
      // The line break before a delimiter belongs to the delimiter. With pos = 50 and "hi" plus
      // CRLF as the bytes there, the delimiter is at 54 and contentEnd is 52. Comparing with pos
      // keeps the header block's own line break out of this.
      if (end >= pos + 2 && body[end - 1] == '\n' && body[end - 2] == '\r') {
        contentEnd = end - 2;
        break;
      }
      if (end >= pos + 1 && body[end - 1] == '\n') {
        contentEnd = end - 1;
        break;
      }
      if (end == pos) {  // empty content, delimiter right after the header block
        contentEnd = end;
        break;
      }
      // Delimiter text in the middle of a line is content, so the search continues after it.
      end += delim.size();
    }
    if (auto st = onPart(std::move(headers), pos, contentEnd); !st) return st;
    pos = end;
  }
}

// The form field a part fills; nullopt for a part that fills none.
struct PartRole {
  std::string name;
  std::optional<std::string> fileName;  // a file part
};

// Parts that are not "form-data" or have no name are passed over by the callers without failing
// the form. An empty filename parameter makes the part a plain value, not a file.
std::optional<PartRole> roleOf(const Headers& headers) {
  MediaType disp = parseMediaType(headers.Value("Content-Disposition"));
  const std::string* name = disp.param("name");
  if (disp.type != "form-data" || name == nullptr || name->empty()) return std::nullopt;
  PartRole role{*name, std::nullopt};
  if (const std::string* fileName = disp.param("filename"); fileName != nullptr && !fileName->empty()) {
    // The result may be empty, as for "dir/", yet the part stays a file: callers test whether the
    // optional is set, not its text.
    role.fileName = baseName(*fileName);
  }
  return role;
}

// Bytes a cookie value may not hold are dropped, not escaped, so the value can change: `a b;c`
// becomes `"a bc"`. Cookie() takes the quotes off again.
std::string sanitizeCookieValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool quote = false;
  for (char ch : v) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7f || ch == '"' || ch == ';' || ch == '\\') continue;
    if (ch == ' ' || ch == ',') quote = true;
    out.push_back(ch);
  }
  return quote ? "\"" + out + "\"" : out;
}

// A ';' would begin another attribute and a control byte could break the header line, so both are
// dropped.
std::string sanitizeCookieAttr(std::string_view v) {
  std::string out;
  for (char ch : v) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7f || ch == ';') continue;
    out.push_back(ch);
  }
  return out;
}

}  // namespace

Context::Context(Engine& engine, Request req, std::shared_ptr<ResponseWriter> writer)
    : engine_(engine), req_(std::move(req)), writer_(std::move(writer)) {}

Context::~Context() = default;

void Context::setRoute(const HandlersChain* chain, std::string fullPath,
                       std::vector<std::pair<std::string, std::string>> params) {
  // The chain is borrowed, not copied, and must stay in place while handlers run. With index_ at
  // -1 the first Next() starts at handler 0.
  chain_ = chain;
  fullPath_ = std::move(fullPath);
  params_ = std::move(params);
  index_ = -1;
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// Tells a missing parameter from an empty one, which Param() cannot.
std::optional<std::string> Context::ParamOpt(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// The first match wins, and its value alone is decoded; the callback returns true once it has it.
std::optional<std::string> Context::Query(std::string_view name) const {
  std::optional<std::string> out;
  internal::forEachRawPair(req_.rawQuery, [&](std::string_view k, std::string_view v) {
    if (!keyEquals(k, name)) return false;
    out = PercentDecode(v, true);
    return true;
  });
  return out;
}

// Keeps the order of the query: for "a=1&b=2&a=3" the name "a" gives 1 and 3. The callback returns
// false throughout, to be given every pair.
std::vector<std::string> Context::QueryArray(std::string_view name) const {
  std::vector<std::string> out;
  internal::forEachRawPair(req_.rawQuery, [&](std::string_view k, std::string_view v) {
    if (keyEquals(k, name)) out.push_back(PercentDecode(v, true));
    return false;
  });
  return out;
}

// The first cookie with the name wins, across all Cookie lines. Names are compared with case, and
// the value is returned without percent-decoding.
std::optional<std::string> Context::Cookie(std::string_view name) const {
  for (std::string_view line : req_.headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || trimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = trimSpace(part.substr(eq + 1));
      // The size test keeps a value that is a single quote character from being taken for a quoted
      // pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string Context::ClientIP() const { return engine_.ClientIPFor(req_); }

std::expected<std::string_view, base::Error> Context::Body() const {
  // Checked at each call and not just at the first, so a limit set after the body was read still
  // applies.
  if (req_.bodyTooLarge || (bodyLimit_ && internal::bodySize(req_) > *bodyLimit_)) {
    return std::unexpected(base::Error("http: request body too large", "http.body_too_large"));
  }
  if (req_.bodyFile == nullptr) return std::string_view(req_.body);
  // The file is read once; later calls return a view of the same string, which lives as long as
  // this context.
  if (!fileBody_) {
    FileSource src(*req_.bodyFile);
    std::string whole(src.size(), '\0');
    if (!src.read(0, whole.data(), whole.size())) return std::unexpected(*src.error());
    fileBody_ = std::move(whole);
  }
  return std::string_view(*fileBody_);
}

std::expected<const MultipartForm*, base::Error> Context::MultipartFormData() {
  // A form once parsed is returned as it is, before the limit is looked at. form_ is set on
  // success alone, so a failed call is parsed afresh the next time.
  if (form_) return &*form_;
  if (req_.bodyTooLarge || (bodyLimit_ && internal::bodySize(req_) > *bodyLimit_)) {
    return std::unexpected(base::Error("http: request body too large", "http.body_too_large"));
  }
  MediaType ct = parseMediaType(req_.headers.Value("Content-Type"));
  if (ct.type == "application/x-www-form-urlencoded") {
    auto body = Body();
    if (!body) return std::unexpected(body.error());
    MultipartForm form;
    // Repeated names collect in one list, in the order they were sent; such a form has no files.
    for (auto& [k, v] : ParseQuery(*body)) form.values[k].push_back(std::move(v));
    form_ = std::move(form);
    return &*form_;
  }
  if (ct.type != "multipart/form-data") {
    return std::unexpected(
        base::Error("request Content-Type isn't multipart/form-data", "http.not_multipart"));
  }
  const std::string* boundary = ct.param("boundary");
  if (boundary == nullptr || boundary->empty()) {
    return std::unexpected(
        base::Error("no multipart boundary param in Content-Type", "http.not_multipart"));
  }

  MultipartForm form;
  // Moves the file name and headers out of its arguments. The reference is good until another file
  // is added under the same field name.
  auto addFile = [&form](PartRole& role, Headers& headers) -> UploadedFile& {
    UploadedFile& f = form.files[role.name].emplace_back();
    f.fieldName = role.name;
    f.fileName = std::move(*role.fileName);
    f.headers = std::move(headers);
    return f;
  };
  base::Status scanned;
  if (req_.bodyFile == nullptr) {
    // In memory: parts are views of the body.
    const std::string_view body = req_.body;
    scanned = scanMultipart(body, *boundary, [&](Headers headers, size_t begin, size_t end) -> base::Status {
      auto role = roleOf(headers);
      if (!role) return {};
      std::string_view content = body.substr(begin, end - begin);
      if (!role->fileName) {
        form.values[role->name].emplace_back(content);
        return {};
      }
      UploadedFile& f = addFile(*role, headers);
      // A view, not a copy: it is valid as long as the request body held by this context.
      f.mem_ = content;
      f.size_ = content.size();
      return {};
    });
  } else {
    // In its file: parts are read into memory, in order, while they fit in kMaxMultipartMemory in
    // all; a file part that does not stays a stretch of the file. Values have nowhere else to go: a
    // form whose values pass the total cannot be read.
    FileSource src(*req_.bodyFile);
    size_t held = 0;
    scanned = scanMultipart(src, *boundary, [&](Headers headers, size_t begin, size_t end) -> base::Status {
      auto role = roleOf(headers);
      if (!role) return {};
      const size_t n = end - begin;
      // held stays at or below the limit, so the subtraction cannot wrap, as held + n might. If
      // the limit were 32 with 30 held, a part of 2 would fit and one of 3 would not.
      const bool fits = n <= kMaxMultipartMemory - held;
      if (!role->fileName) {
        if (!fits) return base::Fail("multipart: form values too large", "multipart");
        std::string value(n, '\0');
        if (!src.read(begin, value.data(), n)) return base::Fail(*src.error());
        form.values[role->name].push_back(std::move(value));
        held += n;
        return {};
      }
      UploadedFile& f = addFile(*role, headers);
      f.size_ = n;
      if (!fits) {
        // The shared pointer keeps the temporary file in existence for as long as the UploadedFile
        // needs it.
        f.file_ = req_.bodyFile;
        f.offset_ = begin;
        return {};
      }
      auto bytes = std::make_shared<std::string>(n, '\0');
      if (!src.read(begin, bytes->data(), n)) return base::Fail(*src.error());
      // The view is into the string that bytes owns. Moving the shared pointer afterwards leaves
      // that string where it is, so the view stays valid.
      f.mem_ = *bytes;
      f.loaded_ = std::move(bytes);
      held += n;
      return {};
    });
    // FileSource turns a failed read into an early end of data, so a walk that reports success is
    // still checked for one before the form is kept.
    if (scanned && src.error()) scanned = base::Fail(*src.error());
  }
  if (!scanned) return std::unexpected(scanned.error());
  form_ = std::move(form);
  return &*form_;
}

// With file_ unset the bytes are in memory already. Otherwise the stretch is read whole at the
// first call and kept, and the view lasts as long as that copy.
base::Result<std::string_view> UploadedFile::Data() const {
  if (file_ == nullptr) return mem_;
  if (!loaded_) {
    auto bytes = std::make_shared<std::string>(size_, '\0');
    auto got = file_->ReadAt(offset_, bytes->data(), size_);
    if (!got) return std::unexpected(got.error());
    if (*got != size_) return base::Fail("http: temporary file ended early", "http.temp_file");
    loaded_ = std::move(bytes);
  }
  return std::string_view(*loaded_);
}

// Each call gives a reader with its own position, starting at 0; a reader returns 0 at the end.
// The position is shared by copies of one reader, since std::function may copy the lambda.
std::function<base::Result<size_t>(char*, size_t)> UploadedFile::Open() const {
  auto pos = std::make_shared<uint64_t>(0);
  if (file_ == nullptr || loaded_) {
    std::string_view bytes = file_ == nullptr ? mem_ : std::string_view(*loaded_);
    // Holding loaded_ keeps the bytes alive after the UploadedFile is gone. Where loaded_ is null
    // the bytes belong to the request body, and the reader must not outlive that.
    return [bytes, keep = loaded_, pos](char* buf, size_t len) -> base::Result<size_t> {
      size_t n = std::min<uint64_t>(len, bytes.size() - *pos);
      std::memcpy(buf, bytes.data() + *pos, n);
      *pos += n;
      return n;
    };
  }
  return [file = file_, offset = offset_, size = size_, pos](char* buf, size_t len) -> base::Result<size_t> {
    size_t want = std::min<uint64_t>(len, size - *pos);
    if (want == 0) return size_t{0};
    auto got = file->ReadAt(offset + *pos, buf, want);
    if (!got) return std::unexpected(got.error());
    // The end was ruled out above, so 0 bytes here means the file is shorter than it was;
    // returning 0 would pass for a normal end.
    if (*got == 0) return base::Fail("http: temporary file ended early", "http.temp_file");
    *pos += *got;
    return *got;
  };
}

// Of several files under one field the first is returned. The pointer is into the cached form and
// lives as long as this context.
std::expected<const UploadedFile*, base::Error> Context::FormFile(std::string_view field) {
  auto form = MultipartFormData();
  if (!form) return std::unexpected(form.error());
  auto it = (*form)->files.find(std::string(field));
  if (it == (*form)->files.end() || it->second.empty()) {
    return std::unexpected(base::Error("http: no such file", "http.missing_file"));
  }
  return &it->second.front();
}

// Index-based: a handler that does not call Next() still lets the chain go on after it returns.
void Context::Next() {
  // In a chain of 3, handler 0 calling Next() runs 1 and 2 inside that call and leaves index_ at
  // 3. Back in the outer loop it becomes 4, so no handler runs twice.
  ++index_;
  while (chain_ != nullptr && index_ < static_cast<int>(chain_->size())) {
    (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

// The loops of Next() still add one each as they unwind, so IsAborted() compares with >= rather
// than ==.
void Context::Abort() { index_ = kAbortIndex; }

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::AbortWithStatus(int status) {
  writer_->WriteHeader(status);
  writer_->Write({});  // commits the header; the answer has an empty body
  Abort();
}

void Context::AbortWithStatusJSON(int status, const nlohmann::ordered_json& body) {
  // Stopped before the answer is written, so the chain stays stopped even if the writing throws.
  Abort();
  JSON(status, body);
}

void Context::Header(std::string_view name, std::string_view value) {
  // An empty value removes the header instead of sending it empty.
  if (value.empty()) {
    writer_->Header().Del(name);
  } else {
    writer_->Header().Set(name, value);
  }
}

void Context::JSON(int status, const nlohmann::ordered_json& body) {
  // Invalid UTF-8 is replaced rather than thrown on: the answer must still go out. A long list is
  // written out on the blocking pool: tens of megabytes of it would hold the loop far too long.
  constexpr size_t kDumpOffLoopFrom = 512;
  // An array of 511 elements, or an object of any size, is written out in place. The lambda may
  // take body by reference because its result is awaited here.
  if (base::fiber::OnFiber() && body.is_array() && body.size() >= kDumpOffLoopFrom) {
    const std::string text = base::fiber::Blocking([&] { return DumpJSON(body); });
    return JSONText(status, text);
  }
  JSONText(status, DumpJSON(body));
}

void Context::JSONText(int status, std::string_view json) {
  Data(status, "application/json; charset=utf-8", json);
}

void Context::String(int status, std::string_view text) {
  Data(status, "text/plain; charset=utf-8", text);
}

void Context::Data(int status, std::string_view contentType, std::string_view body) {
  if (!contentType.empty()) writer_->Header().Set("Content-Type", contentType);
  writer_->WriteHeader(status);
  // A large body goes to the writer in parts, and the loop serves others between them: each part
  // is compressed (gzip) and copied as it comes rather than all of it at once.
  constexpr size_t kPart = 256 * 1024;
  if (body.size() <= kPart || !base::fiber::OnFiber()) {
    writer_->Write(body);
    return;
  }
  // A body of 600 KiB goes out as 256, 256 and 88 KiB. The bytes behind body must stay valid
  // across the yields.
  for (size_t at = 0; at < body.size(); at += kPart) {
    writer_->Write(body.substr(at, kPart));
    base::fiber::YieldIfRanFor();
  }
}

void Context::Redirect(int status, std::string_view location) {
  writer_->Header().Set("Location", location);
  writer_->WriteHeader(status);
  writer_->Write({});
}

void Context::SetCookie(const http::Cookie& c) {
  std::string v = sanitizeCookieAttr(c.name) + "=" + sanitizeCookieValue(c.value);
  if (!c.path.empty()) v += "; Path=" + sanitizeCookieAttr(c.path);
  if (!c.domain.empty()) v += "; Domain=" + sanitizeCookieAttr(c.domain);
  if (c.expires) v += "; Expires=" + HTTPDate(*c.expires);
  // Zero and negative ages are both sent as 0, which tells the browser to drop the cookie at once;
  // an unset age sends no attribute.
  if (c.maxAge) v += "; Max-Age=" + std::to_string(*c.maxAge > 0 ? *c.maxAge : 0);
  if (c.httpOnly) v += "; HttpOnly";
  if (c.secure) v += "; Secure";
  // Any other text, including another letter case, leaves the attribute out.
  if (c.sameSite == "Lax" || c.sameSite == "Strict" || c.sameSite == "None") {
    v += "; SameSite=" + c.sameSite;
  }
  // Add, not Set: each cookie needs its own header line, and Set would replace the earlier ones.
  writer_->Header().Add("Set-Cookie", v);
}

void Context::HTML(int status, std::string_view templateName, const nlohmann::ordered_json& data) {
  std::string page;
  if (!engine_.RenderHTML(templateName, data, page)) {
    logging::Error(ctx_, "html template is not defined", "template", std::string(templateName));
    writer_->WriteHeader(500);
    writer_->Write({});
    return;
  }
  Data(status, "text/html; charset=utf-8", page);
}

const std::any* Context::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// False means the client is gone, so a streaming handler can stop.
bool Context::Flush() {
  writer_->Flush();
  return !writer_->ClientGone();
}

std::shared_ptr<ResponseWriter> Context::Detach() {
  // ServeHTTP returns true for a detached context and does not close the writer, so closing it
  // passes to whoever takes the pointer.
  detached_ = true;
  return writer_;
}

}  // namespace http
