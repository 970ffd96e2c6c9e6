#pragma once
// The project's HTTP engine: router, route groups, handler chains and the request context.
// Transport (Boost.Beast for HTTP/1.1, and HTTP/2 without TLS) lives behind these types; no
// header here includes Beast or Asio.
#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "http/bind.h"
#include "observability/logging/logging.h"

namespace http {

// Header fields with case-insensitive names, in arrival order.
class Headers {
 public:
  std::optional<std::string_view> Get(std::string_view name) const;  // first value
  std::string Value(std::string_view name) const;                    // first value or ""
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every value
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The most a multipart form keeps in memory: past it, the body goes to a temporary file as it
// arrives, and the form's parts beyond this total are read from there.
inline constexpr size_t kMaxMultipartMemory = 32u * 1024u * 1024u;

class TempFile;  // a request's temporary file (spool_impl.h)

struct Request {
  std::string method;     // "GET", ...
  std::string target;     // the request-target as received
  std::string path;       // percent-decoded path, no query
  std::string rawPath;    // path as received (still encoded)
  std::string rawQuery;   // text after '?', not decoded
  Headers headers;
  std::string body;
  // A multipart form past kMaxMultipartMemory: the whole body is in this file and body is empty.
  // Closed, and so gone, when the request ends.
  std::shared_ptr<const TempFile> bodyFile;
  // The body passed its route's cap: the transport stopped reading it and body stays empty.
  bool bodyTooLarge = false;
  std::string remoteAddr;  // peer IP address of the connection
  uint16_t remotePort = 0;
  std::string host;        // Host header (HTTP/1.1) or :authority (HTTP/2)
  int protoMajor = 1;
  int protoMinor = 1;
  bool tls = false;
};

// Where an answer is written. The transport provides the root writer; middleware (compression)
// may wrap it. Headers are sent with the first Write or Flush, or at Close.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Records the status; the first call wins once the header is committed.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // Sends what was written so far (streamed answers). Safe from any thread for a detached writer.
  virtual void Flush() = 0;
  // Finishes the answer. Called once by the engine after the chain, or by a detached stream's owner.
  virtual void Close() = 0;
  virtual int Status() const = 0;
  virtual bool Written() const = 0;  // header committed (a Write or Flush happened)
  virtual size_t Size() const = 0;   // body bytes written through this writer
  // True once the client has gone away (streams stop writing then).
  virtual bool ClientGone() const = 0;
  // Called once when the connection closes (client gone or server shut down).
  virtual void OnClientGone(std::function<void()> f) = 0;
};

// A file part of a multipart form: held in memory (a view of the request's body, or the form's
// own copy of it), or, past the form's kMaxMultipartMemory, a stretch of the request's temporary
// file. Either way it reads the same bytes.
class UploadedFile {
 public:
  std::string fieldName;
  std::string fileName;
  Headers headers;

  size_t Size() const { return size_; }
  bool InMemory() const { return file_ == nullptr; }
  // The whole file. One in a temporary file is read into memory on the first call and kept for the
  // request; a large upload is better read in pieces with Open().
  base::Result<std::string_view> Data() const;
  // Reads the file from its start in pieces without holding it whole: each call fills buf with up
  // to len bytes and gives their count, 0 at the end. Use it while the request lasts.
  std::function<base::Result<size_t>(char* buf, size_t len)> Open() const;

 private:
  friend class Context;
  std::string_view mem_;
  std::shared_ptr<const TempFile> file_;
  uint64_t offset_ = 0;
  size_t size_ = 0;
  mutable std::shared_ptr<const std::string> loaded_;  // read from file_, or the form's copy
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<UploadedFile>> files;
};

struct AttachedError {
  std::string text;
  std::optional<nlohmann::ordered_json> meta;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<int> maxAge;  // 0 or below: delete now
  std::optional<std::chrono::system_clock::time_point> expires;
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // "", "Lax", "Strict", "None"
};

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// A bounded pool of threads of its own. Routes whose work is CPU-heavy (password hashing) run on
// one, so that a storm of them slows only them and never the request workers.
class TaskPool {
 public:
  // background: the threads run at a lower CPU priority than the request workers.
  TaskPool(std::string name, int threads, bool background = false);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  void Submit(std::move_only_function<void()> task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The pool of the routes that answer a whole list of a food bank (every household, every member, a
// range of orders): each runs for seconds at the largest food banks, and on an event loop it would
// take turns with every short request of that loop however often it gave the loop back. Its threads
// run at a lower CPU priority, so the short requests go first when both want the processors.
TaskPool& WholeListPool();

// Route steps that also tell the transport about their route before it reads the body. The
// router finds them in a route's chain when the route is registered.
//
// The route's own body cap, in place of the listener's default: the transport stops reading a
// body as soon as it passes the cap and runs the chain with Body() failing, so the route's
// handler chooses the answer. Run as a step, it caps the body the handler may read.
struct BodyLimit {
  size_t maxBytes = 0;
  void operator()(Context& c) const;
};

// The whole request, its chain included, runs on this pool instead of the request workers.
// Nothing to do as a step.
struct RunOn {
  TaskPool& (*pool)() = nullptr;
  void operator()(Context&) const {}
};

class Engine;

// One request passing through one engine's chain.
class Context {
 public:
  Context(Engine& engine, Request req, std::shared_ptr<ResponseWriter> writer);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& Req() { return req_; }
  const Request& Req() const { return req_; }
  ResponseWriter& Writer() { return *writer_; }
  std::shared_ptr<ResponseWriter> WriterPtr() { return writer_; }
  void SetWriter(std::shared_ptr<ResponseWriter> w) { writer_ = std::move(w); }

  // ---- routing ----
  // Value of a path parameter ("" when the route has none of that name).
  std::string Param(std::string_view name) const;
  std::optional<std::string> ParamOpt(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }
  // The registered route pattern ("/api/:fbID/carts"), empty for an unmatched request.
  const std::string& FullPath() const { return fullPath_; }

  // ---- request data ----
  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  // First value of a query argument, decoded; nullopt when the name does not occur.
  std::optional<std::string> Query(std::string_view name) const;
  std::vector<std::string> QueryArray(std::string_view name) const;
  std::string GetHeader(std::string_view name) const { return req_.headers.Value(name); }
  std::optional<std::string> Cookie(std::string_view name) const;
  // Client address after the engine's trusted-proxy rule.
  std::string ClientIP() const;

  // The body, or an error when it passed the limit set by LimitBody or its route's cap. A form in a
  // temporary file is read into memory for this; forms are read with MultipartFormData instead.
  std::expected<std::string_view, base::Error> Body() const;
  void LimitBody(size_t maxBytes) { bodyLimit_ = maxBytes; }
  // Decodes the body as JSON into T (nlohmann from_json). Every route reads its JSON body here: a
  // body nesting deeper than kMaxJSONDepth is refused before any of it is parsed, and a body that
  // cannot be read gives a text that names the field and the fault (http/bind.h), never the JSON
  // library's own message.
  template <class T>
  std::expected<T, base::Error> BindJSON() const {
    auto b = Body();
    if (!b) return std::unexpected(b.error());
    auto j = parseJSONBody(*b);
    if (!j) return std::unexpected(j.error());
    return readJSONBody<T>(std::move(*j));
  }
  // The multipart form of the body (parsed once, kept for the request). Values and files are held
  // in memory up to kMaxMultipartMemory in all; past it, files stay in the request's temporary file.
  std::expected<const MultipartForm*, base::Error> MultipartFormData();
  std::expected<const UploadedFile*, base::Error> FormFile(std::string_view field);

  // ---- chain control ----
  void Next();
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int status);
  void AbortWithStatusJSON(int status, const nlohmann::ordered_json& body);

  // ---- answers ----
  void Status(int status) { writer_->WriteHeader(status); }
  // Sets a response header; an empty value deletes it.
  void Header(std::string_view name, std::string_view value);
  void JSON(int status, const nlohmann::ordered_json& body);
  // An answer already rendered as JSON text (http/json_text.h), sent as JSON answers are.
  void JSONText(int status, std::string_view json);
  void String(int status, std::string_view text);
  void Data(int status, std::string_view contentType, std::string_view body);
  void Redirect(int status, std::string_view location);
  void SetCookie(const http::Cookie& c);
  // Renders a page of the engine's HTML templates by file name with the given data.
  void HTML(int status, std::string_view templateName, const nlohmann::ordered_json& data);

  // ---- values put by middleware ----
  void Set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  const std::any* Get(std::string_view key) const;

  // Errors attached for the access log.
  void Error(std::string text, std::optional<nlohmann::ordered_json> meta = std::nullopt) {
    errors_.push_back(AttachedError{std::move(text), std::move(meta)});
  }
  const std::vector<AttachedError>& Errors() const { return errors_; }

  // ---- log and trace context of the request ----
  const logging::Context& Ctx() const { return ctx_; }
  void SetCtx(logging::Context c) { ctx_ = std::move(c); }

  // ---- streaming ----
  // Flushes what was written so far to the client; false when the client has gone.
  bool Flush();
  // Hands the writer to a long-lived owner (the event hub): the engine will not close the answer
  // when the chain returns; the owner calls Close() when the stream ends.
  std::shared_ptr<ResponseWriter> Detach();
  bool Detached() const { return detached_; }
  // The answer is sent no sooner than d from now: the chain returns at once and a timer on the
  // event loop closes the answer, so the wait holds no thread. The latest call wins.
  void HoldAnswerFor(std::chrono::steady_clock::duration d) {
    holdUntil_ = std::chrono::steady_clock::now() + d;
  }

  Engine& GetEngine() { return engine_; }
  const std::optional<std::chrono::steady_clock::time_point>& holdUntil() const { return holdUntil_; }

  // Internal: used by the engine while dispatching.
  void setRoute(const HandlersChain* chain, std::string fullPath,
                std::vector<std::pair<std::string, std::string>> params);

 private:
  Engine& engine_;
  Request req_;
  std::shared_ptr<ResponseWriter> writer_;
  const HandlersChain* chain_ = nullptr;
  int index_ = -1;
  std::string fullPath_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any, std::less<>> values_;
  std::vector<AttachedError> errors_;
  logging::Context ctx_;
  std::optional<size_t> bodyLimit_;
  std::optional<MultipartForm> form_;
  mutable std::optional<std::string> fileBody_;  // a spilled body that Body() was asked for
  bool detached_ = false;
  std::optional<std::chrono::steady_clock::time_point> holdUntil_;
};

class RouterGroup {
 public:
  RouterGroup(Engine* engine, std::string basePath, HandlersChain handlers);

  // Adds middleware to this group (routes registered afterwards get it).
  RouterGroup& Use(HandlerFunc h);
  RouterGroup& Use(std::initializer_list<HandlerFunc> hs);
  RouterGroup Group(std::string_view relativePath, HandlersChain handlers = {}) const;

  void Handle(std::string_view method, std::string_view relativePath, HandlersChain handlers);
  template <class... H>
  void GET(std::string_view p, H&&... h) { Handle("GET", p, HandlersChain{HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void POST(std::string_view p, H&&... h) { Handle("POST", p, HandlersChain{HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void PUT(std::string_view p, H&&... h) { Handle("PUT", p, HandlersChain{HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void PATCH(std::string_view p, H&&... h) { Handle("PATCH", p, HandlersChain{HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void DELETE(std::string_view p, H&&... h) { Handle("DELETE", p, HandlersChain{HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void OPTIONS(std::string_view p, H&&... h) { Handle("OPTIONS", p, HandlersChain{HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void HEAD(std::string_view p, H&&... h) { Handle("HEAD", p, HandlersChain{HandlerFunc(std::forward<H>(h))...}); }

  const std::string& BasePath() const { return basePath_; }
  const HandlersChain& Handlers() const { return handlers_; }

 protected:
  Engine* engine_;
  std::string basePath_;
  HandlersChain handlers_;
};

// What the transport learns of a request's route once its header has arrived.
struct RouteTraits {
  std::optional<size_t> bodyLimit;  // the route's own cap (BodyLimit in its chain)
  TaskPool* pool = nullptr;         // where it runs (RunOn in its chain); nullptr: the workers
};

struct RouteInfo {
  std::string method;
  std::string path;
  size_t handlers = 0;  // chain length including group middleware
};

class Router;  // radix tree, private to the implementation

class Engine : public RouterGroup {
 public:
  // A bare engine: no middleware.
  static std::shared_ptr<Engine> New();
  // An engine carrying the framework's own console request logger and panic recovery.
  static std::shared_ptr<Engine> Default();
  ~Engine();

  // Trusted proxies for the client address: IP addresses and CIDR networks. An entry that is
  // neither is an error.
  base::Status SetTrustedProxies(const std::vector<std::string>& entries);
  // Accept HTTP/2 without TLS (prior knowledge and upgrade).
  void EnableH2C(bool on = true) { h2c_ = on; }
  // Whether the engine really serves HTTP/2 without TLS: asked for, and spoken by the transport.
  bool H2C() const { return h2c_ && kTransportSpeaksH2C; }
  static constexpr bool kTransportSpeaksH2C = true;
  // Parses every file matching the glob (e.g. "templates/*.html"); an error when none matches.
  base::Status LoadHTMLGlob(std::string_view pattern);
  bool RenderHTML(std::string_view name, const nlohmann::ordered_json& data, std::string& out) const;

  std::vector<RouteInfo> Routes() const;

  // Runs one request through routing and the chains. The transport calls it on a worker thread;
  // tests may call it directly with their own writer. The answer is closed when this returns,
  // unless it was detached (true is returned) or held (a timer closes it later).
  bool ServeHTTP(Request req, std::shared_ptr<ResponseWriter> writer);

  // The traits of the route that a request with this method and decoded path would take.
  RouteTraits TraitsFor(std::string_view method, std::string_view path) const;

  // Client address of a request under this engine's trusted-proxy rule.
  std::string ClientIPFor(const Request& req) const;
  // Whether a peer is one of the trusted proxies, so that each request's own headers name its client.
  bool TrustsProxy(std::string_view peer) const;

  void addRoute(std::string_view method, std::string path, HandlersChain handlers);

 private:
  Engine();
  std::unique_ptr<Router> router_;
  struct Proxies;
  std::unique_ptr<Proxies> proxies_;
  struct Templates;
  std::unique_ptr<Templates> templates_;
  bool h2c_ = false;
  HandlersChain allNoRoute_;
};

// ---- serving ----------------------------------------------------------------------------------

// What a listener's clients may cost: how long a connection may make no progress, the least it must
// move while it waits on its client, and the bytes held for it; zero means no limit. Each clock
// runs only while the connection waits on its client. What a client takes of an answer is what its
// TCP stack acknowledged, not what the socket let the server write. The stall and rate bounds hold
// for HTTP/1.1 connections and for HTTP/2 connections and their streams alike.
struct ConnectionBounds {
  // An answer is pending and the socket takes none of it (the client reads nothing).
  std::chrono::milliseconds writeStall{0};
  // A kept-alive connection waits for the first byte of its next request.
  std::chrono::milliseconds idle{0};
  // A request's body has stopped arriving.
  std::chrono::milliseconds bodyStall{0};
  // An answer is pending and the client takes less than this many bytes of it a second, or a
  // request's body is under way and the client sends less, averaged over rateWindow: a trickle
  // holds the connection (and the answer) as long as no progress at all would. 0 turns it off.
  uint64_t minBytesPerSecond = 0;
  std::chrono::milliseconds rateWindow{0};
  // Bytes the server may hold for one client over all its connections, of every listener and
  // protocol (answers waiting for it, request header fields and bodies being read, each
  // connection's own buffers), and for all clients together; 0 means no limit. A client at its
  // budget has its new connections, requests and streams refused; an answer or body that would pass
  // it closes the client's connections that take least first, or is given up where none is slower.
  // Past the process's limit the connections whose clients take least are closed first.
  size_t maxClientHeldBytes = 0;
  size_t maxHeldBytes = 0;

  // The bounds of a listener facing the internet: 60 s, 120 s and 60 s, each changed by its
  // setting in milliseconds (FB_HTTP_WRITE_STALL_MS, FB_HTTP_IDLE_MS, FB_HTTP_BODY_STALL_MS; 0
  // turns it off), 1024 bytes a second over 30 s (FB_HTTP_MIN_BYTES_PER_SECOND, 0 turns it off;
  // FB_HTTP_RATE_WINDOW_MS), and 64 MiB for a client (FB_HTTP_CLIENT_MAX_HELD_BYTES) and a quarter
  // of the memory the process may use for all (FB_HTTP_MAX_HELD_BYTES), 0 turning either off.
  static ConnectionBounds FromEnv();
};

struct ServeOptions {
  std::string addr;  // ":8080", "127.0.0.1:8080", "[::1]:8080"; ":" alone or "" means port 80
  bool tls = false;
  std::string certFile;
  std::string keyFile;
  // 0 means no limit.
  std::chrono::milliseconds readHeaderTimeout{0};
  // Largest request body of a route without a cap of its own (BodyLimit); a larger one is
  // answered 413 as soon as it passes this, and the rest is not read. 32 MiB, the most a
  // multipart form keeps in memory: uploads that may be larger are the routes with their own cap.
  size_t maxBodyBytes = kDefaultMaxBodyBytes;
  static constexpr size_t kDefaultMaxBodyBytes = kMaxMultipartMemory;
  ConnectionBounds bounds;
};

// Serves the engine until the listener stops. Blocks the calling thread; returns the reason the
// listener could not start or stopped.
base::Status ListenAndServe(std::shared_ptr<Engine> engine, const ServeOptions& opts);

// Threads shared by every listener: socket I/O threads and the worker pool that runs handlers.
// By default one I/O thread per processor and max(8, 4 x processors) workers; call before the
// first listener starts to change them.
void ConfigureThreads(int ioThreads, int workerThreads);

// Runs f on the worker pool (handlers may block on MySQL and Redis there).
void RunOnWorker(std::function<void()> f);

// Common status texts, as HTTP clients expect them.
std::string_view StatusText(int status);

// Parses "a=1&b=2" into decoded pairs (query strings and url-encoded forms).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
std::string PercentDecode(std::string_view s, bool plusAsSpace);

// Formats a time as an HTTP date ("Thu, 01 Jan 1970 00:00:00 GMT").
std::string HTTPDate(std::chrono::system_clock::time_point t);

}  // namespace http
