// The request context: request data, chain control and answers.
#include <climits>

#include "http/http.h"
#include "http/internal_impl.h"

namespace http {

using internal::iequals;
using internal::trimSpace;

namespace {

// Later than any chain can reach, so Next() stops and IsAborted() can tell.
constexpr int kAbortIndex = INT_MAX / 2;

bool needsDecoding(std::string_view s) {
  return s.find_first_of("%+") != std::string_view::npos;
}

bool keyEquals(std::string_view rawKey, std::string_view name) {
  if (!needsDecoding(rawKey)) return rawKey == name;
  return PercentDecode(rawKey, true) == name;
}

// "type/subtype; a=b; c="d"" -> lowercased type and parameters (names lowercased).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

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
    if (eq == std::string_view::npos || (sc != std::string_view::npos && sc < eq)) {
      if (sc == std::string_view::npos) break;
      rest = rest.substr(sc + 1);
      continue;
    }
    std::string name;
    for (char ch : trimSpace(rest.substr(0, eq))) name.push_back(internal::asciiLower(ch));
    rest = trimSpace(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i]);
      }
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
  size_t cut = fileName.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? fileName : fileName.substr(cut + 1));
}

// A delimiter line is the delimiter followed by "--" (the last one) or by optional blanks and a
// line break; "--boundaryX" inside content is not one.
bool delimiterAt(std::string_view body, size_t pos, size_t delimSize) {
  size_t i = pos + delimSize;
  if (body.substr(i, 2) == "--") return true;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
  return body.substr(i, 1) == "\n" || body.substr(i, 2) == "\r\n";
}

base::Result<MultipartForm> parseMultipart(std::string_view body, std::string_view boundary) {
  const std::string delim = "--" + std::string(boundary);
  const auto truncated = [] { return base::Fail("multipart: unexpected end of body", "multipart"); };
  MultipartForm form;

  // The first delimiter starts the body or a line.
  size_t pos = 0;
  for (;;) {
    pos = body.find(delim, pos);
    if (pos == std::string_view::npos) return truncated();
    if ((pos == 0 || body[pos - 1] == '\n') && delimiterAt(body, pos, delim.size())) break;
    pos += delim.size();
  }
  for (;;) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return form;  // closing delimiter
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
      if (eol == std::string_view::npos) return truncated();
      std::string_view line = body.substr(pos, eol - pos);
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
      end = body.find(delim, end);
      if (end == std::string_view::npos) return truncated();
      if (!delimiterAt(body, end, delim.size())) {
        end += delim.size();
        continue;
      }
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
      end += delim.size();
    }
    std::string_view content = body.substr(pos, contentEnd - pos);
    pos = end;

    MediaType disp = parseMediaType(headers.Value("Content-Disposition"));
    const std::string* name = disp.param("name");
    if (disp.type != "form-data" || name == nullptr || name->empty()) continue;
    const std::string* fileName = disp.param("filename");
    if (fileName != nullptr && !fileName->empty()) {
      UploadedFile f;
      f.fieldName = *name;
      f.fileName = baseName(*fileName);
      f.headers = std::move(headers);
      f.data = content;
      form.files[*name].push_back(std::move(f));
    } else {
      form.values[*name].emplace_back(content);
    }
  }
}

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

std::optional<std::string> Context::ParamOpt(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Context::Query(std::string_view name) const {
  std::optional<std::string> out;
  internal::forEachRawPair(req_.rawQuery, [&](std::string_view k, std::string_view v) {
    if (!keyEquals(k, name)) return false;
    out = PercentDecode(v, true);
    return true;
  });
  return out;
}

std::vector<std::string> Context::QueryArray(std::string_view name) const {
  std::vector<std::string> out;
  internal::forEachRawPair(req_.rawQuery, [&](std::string_view k, std::string_view v) {
    if (keyEquals(k, name)) out.push_back(PercentDecode(v, true));
    return false;
  });
  return out;
}

std::optional<std::string> Context::Cookie(std::string_view name) const {
  for (std::string_view line : req_.headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || trimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = trimSpace(part.substr(eq + 1));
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
  if (req_.bodyTooLarge || (bodyLimit_ && req_.body.size() > *bodyLimit_)) {
    return std::unexpected(base::Error("http: request body too large", "http.body_too_large"));
  }
  return std::string_view(req_.body);
}

std::expected<const MultipartForm*, base::Error> Context::MultipartFormData() {
  if (form_) return &*form_;
  auto body = Body();
  if (!body) return std::unexpected(body.error());
  MediaType ct = parseMediaType(req_.headers.Value("Content-Type"));
  if (ct.type == "application/x-www-form-urlencoded") {
    MultipartForm form;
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
  auto parsed = parseMultipart(*body, *boundary);
  if (!parsed) return std::unexpected(parsed.error());
  form_ = std::move(*parsed);
  return &*form_;
}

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
  ++index_;
  while (chain_ != nullptr && index_ < static_cast<int>(chain_->size())) {
    (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

void Context::Abort() { index_ = kAbortIndex; }

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::AbortWithStatus(int status) {
  writer_->WriteHeader(status);
  writer_->Write({});  // commits the header; the answer has an empty body
  Abort();
}

void Context::AbortWithStatusJSON(int status, const nlohmann::ordered_json& body) {
  Abort();
  JSON(status, body);
}

void Context::Header(std::string_view name, std::string_view value) {
  if (value.empty()) {
    writer_->Header().Del(name);
  } else {
    writer_->Header().Set(name, value);
  }
}

void Context::JSON(int status, const nlohmann::ordered_json& body) {
  // Replace invalid UTF-8 rather than throw: the answer must still go out.
  Data(status, "application/json; charset=utf-8",
       body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Context::String(int status, std::string_view text) {
  Data(status, "text/plain; charset=utf-8", text);
}

void Context::Data(int status, std::string_view contentType, std::string_view body) {
  if (!contentType.empty()) writer_->Header().Set("Content-Type", contentType);
  writer_->WriteHeader(status);
  writer_->Write(body);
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
  if (c.maxAge) v += "; Max-Age=" + std::to_string(*c.maxAge > 0 ? *c.maxAge : 0);
  if (c.httpOnly) v += "; HttpOnly";
  if (c.secure) v += "; Secure";
  if (c.sameSite == "Lax" || c.sameSite == "Strict" || c.sameSite == "None") {
    v += "; SameSite=" + c.sameSite;
  }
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

bool Context::Flush() {
  writer_->Flush();
  return !writer_->ClientGone();
}

std::shared_ptr<ResponseWriter> Context::Detach() {
  detached_ = true;
  return writer_;
}

}  // namespace http
