/*
 * Checks the gzip middleware by serving requests into a recording writer and decompressing what it
 * received with zlib. A table covers when an answer is compressed and what happens to its headers;
 * the other tests cover flushing in mid-stream, a stream that outlives its handler, and a handler
 * that throws. The gunzip helper accepts unfinished streams and tells whether the end was reached,
 * which lets the tests separate flushed data from a properly closed stream. In each engine
 * core::Gzip is installed before the routes it wraps.
 */
#include "core/gzip.h"

#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_writer.h"

namespace {

using testsupport::MakeRequest;
using testsupport::Serve;

// Inflates as much of a gzip stream as is there; complete is set when the trailer was read.
std::string gunzip(std::string_view data, bool* complete = nullptr) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  char buf[4096];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_SYNC_FLUSH);
    // inflate lowers avail_out by what it wrote, so the difference is the number of new bytes.
    out.append(buf, sizeof buf - zs.avail_out);
    // With the input used up and room left in the buffer, nothing more can come, and the stream is
    // merely unfinished. A full buffer may leave output pending, so the loop then goes round
    // again.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  // zlib reports the end only after the trailer's checksum and length have matched.
  if (complete != nullptr) *complete = rc == Z_STREAM_END;
  inflateEnd(&zs);
  return out;
}

std::string gzipped(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the worst case, so that the single Z_FINISH call below can complete the stream. The
  // bound depends on the settings given to deflateInit2, which must come first.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the spare room off; trailing zero bytes would otherwise count as part of the body.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Repetitive text of 5090 bytes: 23 fixed characters per entry, 200 times, plus 490 digits. That
// is more than gunzip's 4096-byte buffer, so inflating it takes more than one round.
const std::string kBody = [] {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "{\"id\":" + std::to_string(i) + ",\"name\":\"beans\"},";
  return s;
}();

std::vector<std::string> values(const http::Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (std::string_view v : h.Values(name)) out.emplace_back(v);
  return out;
}

TEST(Gzip, WhenAnswersAreCompressed) {
  struct Case {
    std::string name;
    std::string path;
    std::string acceptEncoding;
    std::string connection;
    int status;
    std::string body;
    bool compressed;
  };
  const std::string pre = gzipped(kBody);
  // Among these rows 200 and 201 are compressed and error statuses are not. Size sets no lower
  // limit, as "{}" shows, but an answer with no body stays plain. The "already gzip" row differs
  // from the first one in its body alone, so the bytes must give it away.
  const std::vector<Case> cases = {
      {"gzip accepted", "/api/me", "gzip", "", 200, kBody, true},
      {"gzip among others", "/api/me", "deflate, gzip;q=0.8, br", "keep-alive", 200, kBody, true},
      {"small body", "/api/me", "gzip", "", 200, "{}", true},
      {"created", "/api/me", "gzip", "", 201, kBody, true},
      {"not accepted", "/api/me", "", "", 200, kBody, false},
      {"other encodings only", "/api/me", "deflate, br", "", 200, kBody, false},
      {"bad request", "/api/me", "gzip", "", 400, kBody, false},
      {"not found", "/api/me", "gzip", "", 404, kBody, false},
      {"server error", "/api/me", "gzip", "", 500, kBody, false},
      {"png", "/files/a.png", "gzip", "", 200, kBody, false},
      {"gif", "/files/a.gif", "gzip", "", 200, kBody, false},
      {"jpeg", "/files/a.jpeg", "gzip", "", 200, kBody, false},
      {"jpg", "/files/a.jpg", "gzip", "", 200, kBody, false},
      {"other file", "/files/a.csv", "gzip", "", 200, kBody, true},
      {"upgrade", "/api/me", "gzip", "Upgrade", 200, kBody, false},
      {"upgrade among others", "/api/me", "gzip", "keep-alive, Upgrade", 200, kBody, false},
      {"already gzip", "/api/me", "gzip", "", 200, pre, false},
      {"nothing written", "/api/me", "gzip", "", 200, "", false},
      {"no content", "/api/me", "gzip", "", 204, "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto engine = http::Engine::New();
    engine->Use(core::Gzip());
    auto handler = [&tc](http::Context& c) {
      // The length of the plain body, which would be wrong once the body is compressed; the checks
      // below want it gone then and untouched otherwise.
      c.Header("Content-Length", std::to_string(tc.body.size()));
      // A value already present shows whether compression adds to Vary or replaces it.
      c.Header("Vary", "Origin");
      c.Status(tc.status);
      // Empty bodies make no Write call at all, so these rows cover an answer that never starts a
      // body.
      if (!tc.body.empty()) c.Writer().Write(tc.body);
    };
    engine->GET("/api/me", handler);
    engine->GET("/files/:name", handler);

    std::vector<std::pair<std::string, std::string>> headers;
    if (!tc.acceptEncoding.empty()) headers.emplace_back("Accept-Encoding", tc.acceptEncoding);
    if (!tc.connection.empty()) headers.emplace_back("Connection", tc.connection);
    auto w = Serve(*engine, MakeRequest("GET", tc.path, headers));

    EXPECT_EQ(w->Status(), tc.status);
    // The underlying writer is closed once, with or without compression.
    EXPECT_EQ(w->Closes(), 1);
    const http::Headers& sent = w->SentHeaders();
    if (tc.compressed) {
      EXPECT_EQ(sent.Value("Content-Encoding"), "gzip");
      EXPECT_EQ(values(sent, "Vary"), (std::vector<std::string>{"Origin", "Accept-Encoding"}));
      EXPECT_FALSE(sent.Has("Content-Length"));
      bool complete = false;
      EXPECT_EQ(gunzip(w->Body(), &complete), tc.body);
      // Decoded text alone could come from a cut-off stream; this proves that the trailer was
      // written too.
      EXPECT_TRUE(complete);
    } else {
      EXPECT_FALSE(sent.Has("Content-Encoding"));
      EXPECT_EQ(values(sent, "Vary"), (std::vector<std::string>{"Origin"}));
      EXPECT_EQ(sent.Value("Content-Length"), std::to_string(tc.body.size()));
      EXPECT_EQ(w->Body(), tc.body);
    }
  }
}

TEST(Gzip, FlushesReachTheClientDecodable) {
  auto engine = http::Engine::New();
  engine->Use(core::Gzip());
  // The handler captures this by reference and reads it while the request runs, so it must be
  // assigned before ServeHTTP is called.
  std::shared_ptr<testsupport::RecordingWriter> root;
  std::vector<std::string> seenAtFlush;
  engine->GET("/events", [&](http::Context& c) {
    c.Header("Content-Type", "text/event-stream");
    c.Flush();  // headers go out before the first event
    for (std::string event : {"data: one\n\n", "data: two\n\n"}) {
      c.Writer().Write(event);
      c.Flush();
      // Decodes all that has arrived so far. An event still held back in the compressor would be
      // missing here.
      seenAtFlush.push_back(gunzip(root->Body()));
    }
  });
  root = std::make_shared<testsupport::RecordingWriter>();
  engine->ServeHTTP(MakeRequest("GET", "/events", {{"Accept-Encoding", "gzip"}}), root);

  EXPECT_EQ(root->SentHeaders().Value("Content-Encoding"), "gzip");
  // One flush for the headers and one for each of the two events.
  EXPECT_EQ(root->FlushedAt().size(), 3u);
  EXPECT_EQ(seenAtFlush, (std::vector<std::string>{"data: one\n\n", "data: one\n\ndata: two\n\n"}));
  bool complete = false;
  EXPECT_EQ(gunzip(root->Body(), &complete), "data: one\n\ndata: two\n\n");
  EXPECT_TRUE(complete);
}

// After Detach, the end of the handler must not finish the answer. The stream kept outside goes on
// through the same compressor, and closing it writes the trailer and closes the underlying writer.
TEST(Gzip, DetachedStreamIsFinishedByItsOwner) {
  auto engine = http::Engine::New();
  engine->Use(core::Gzip());
  std::shared_ptr<http::ResponseWriter> stream;
  engine->GET("/events", [&](http::Context& c) {
    c.Writer().Write("data: hello\n\n");
    c.Flush();
    stream = c.Detach();
  });
  auto root = Serve(*engine, MakeRequest("GET", "/events", {{"Accept-Encoding", "gzip"}}));
  ASSERT_NE(stream, nullptr);
  // Serving is over, yet the underlying writer is still open.
  EXPECT_EQ(root->Closes(), 0);

  stream->Write("data: later\n\n");
  stream->Close();
  EXPECT_EQ(root->Closes(), 1);
  bool complete = false;
  // Both parts decode as one gzip stream, so the later write continued the first and didn't start
  // a second.
  EXPECT_EQ(gunzip(root->Body(), &complete), "data: hello\n\ndata: later\n\n");
  EXPECT_TRUE(complete);
}

// A step before compression answering in place of a failed handler writes a plain answer.
TEST(Gzip, EarlierStepAnswersPlainlyAfterAFailure) {
  auto engine = http::Engine::New();
  // Installed before core::Gzip, so c.Next() runs the compression step and the handler inside this
  // try block.
  engine->Use([](http::Context& c) {
    try {
      c.Next();
    } catch (const std::exception&) {
      c.AbortWithStatusJSON(500, nlohmann::ordered_json{{"error", "Internal server error"}});
    }
  });
  engine->Use(core::Gzip());
  engine->GET("/boom", [](http::Context&) { throw std::runtime_error("boom"); });
  auto w = Serve(*engine, MakeRequest("GET", "/boom", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(w->Status(), 500);
  // The handler failed before writing, so the 500 must not be labelled as gzip; the JSON is then
  // parsed straight from the body.
  EXPECT_FALSE(w->SentHeaders().Has("Content-Encoding"));
  EXPECT_EQ(nlohmann::ordered_json::parse(w->Body()), (nlohmann::ordered_json{{"error", "Internal server error"}}));
}

}  // namespace
