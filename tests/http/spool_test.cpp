// Multipart forms over the HTTP/1.1 transport: a form keeps up to 32 MiB in memory and the rest
// of a larger one in a temporary file, reads back the same either way, and leaves no file behind
// however its request ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "http/forms.h"
#include "http/http.h"
#include "http/loopback.h"
#include "http/spool_impl.h"
#include "support/eventually.h"
#include "support/recording_writer.h"

namespace {

using namespace std::chrono_literals;
using testforms::FormBody;
using testforms::kMiB;
using testforms::Part;

constexpr size_t kUploadCap = 52'428'800;  // the upload routes' 50 MiB

enum class Send { kDeclared, kChunked };

struct Answer {
  int status = 0;  // 0: the connection ended without one
  std::string body;
};

// Sends the form from a thread of its own while this one reads the answer, so that an answer
// before the body's end is heard. stopAfter: the client goes away after that many body bytes.
Answer upload(uint16_t port, const std::string& target, FormBody form, Send mode,
              std::optional<uint64_t> stopAfter = std::nullopt) {
  int fd = testloop::dial(port);
  if (fd < 0) return {};
  timeval tv{120, 0};  // a 40 MiB form through the sanitizer build is slow on a busy machine
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread sender([&] {
    auto sendAll = [&](std::string_view out) {
      while (!out.empty()) {
        ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;  // the server has stopped reading
        out.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
    std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Type: {}\r\n", target,
                                   testforms::contentType());
    head += mode == Send::kDeclared ? fmt::format("Content-Length: {}\r\n\r\n", form.Size())
                                    : std::string("Transfer-Encoding: chunked\r\n\r\n");
    if (!sendAll(head)) return;
    uint64_t sent = 0;
    std::string piece;
    while (form.Next(piece)) {
      if (stopAfter && sent + piece.size() > *stopAfter) {
        sendAll(std::string_view(piece).substr(0, *stopAfter - sent));
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      sent += piece.size();
      if (mode == Send::kChunked && !sendAll(fmt::format("{:x}\r\n", piece.size()))) return;
      if (!sendAll(piece)) return;
      if (mode == Send::kChunked && !sendAll("\r\n")) return;
    }
    if (mode == Send::kChunked) sendAll("0\r\n\r\n");
  });
  std::string in;
  Answer a;
  char buf[4096];
  for (;;) {
    size_t headEnd = in.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      size_t want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      if (in.size() >= headEnd + 4 + want) {
        a.status = std::stoi(in.substr(9, 3));
        a.body = in.substr(headEnd + 4, want);
        break;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return a;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
size_t procStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

class FormSpoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A temporary directory of the suite's own, so that what is left in it is this server's.
    std::string dir = (std::filesystem::temp_directory_path() / "fb-spool-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    if (const char* was = std::getenv("TMPDIR")) tmpdirWas_ = was;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    auto e = http::Engine::New();
    e->POST("/form", http::BodyLimit{kUploadCap}, [](http::Context& c) { testforms::describeForm(c); });
    port_ = testloop::freePort();
    http::ServeOptions o;
    o.addr = "127.0.0.1:" + std::to_string(port_);
    testloop::startServer(e, o, port_);
  }
  static void TearDownTestSuite() {
    if (tmpdirWas_) {
      ::setenv("TMPDIR", tmpdirWas_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Once the request has ended: no temporary file open, none in the directory.
  static void expectNoTempFiles() {
    int open = -1;
    testsupport::eventually([&] { return (open = testforms::openTempFiles(testforms::tempDir())) == 0; }, 10ms);
    EXPECT_EQ(open, 0) << "temporary files still open after the request";
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "a temporary file was left in " << dir_;
  }

  static inline uint16_t port_ = 0;
  static inline std::string dir_;
  static inline std::optional<std::string> tmpdirWas_;
};

TEST_F(FormSpoolTest, FormsKeep32MiBInMemoryAndTheRestInATemporaryFile) {
  const size_t under = http::kMaxMultipartMemory - 4096;  // with its framing, still under the limit
  struct Case {
    std::string name;
    std::vector<Part> parts;
    Send mode;
    std::string target;
    std::string want;
  } cases[] = {
      {"a small form", {{"file", "a.csv", 1000}, {"note", "", 100}}, Send::kDeclared, "/form",
       "file:memory:1000:ok\nnote:value:100:ok\nopen temp files: 0"},
      {"just under 32 MiB", {{"file", "a.bin", under}}, Send::kDeclared, "/form",
       fmt::format("file:memory:{}:ok\nopen temp files: 0", under)},
      {"just under 32 MiB, chunked", {{"file", "a.bin", under}}, Send::kChunked, "/form",
       fmt::format("file:memory:{}:ok\nopen temp files: 0", under)},
      {"over 32 MiB, declared: to the file from the first byte", {{"file", "a.bin", 40 * kMiB}}, Send::kDeclared,
       "/form", fmt::format("file:file:{}:ok\nopen temp files: 1", 40 * kMiB)},
      {"over 32 MiB, chunked: moves to the file on the way", {{"file", "a.bin", 40 * kMiB}}, Send::kChunked,
       "/form", fmt::format("file:file:{}:ok\nopen temp files: 1", 40 * kMiB)},
      {"over 32 MiB, read whole", {{"file", "a.bin", 40 * kMiB}}, Send::kDeclared, "/form?whole=1",
       fmt::format("file:file:{}:ok\nopen temp files: 1", 40 * kMiB)},
      {"parts in memory in order while they fit",
       {{"a", "a.bin", 20 * kMiB}, {"b", "b.bin", 20 * kMiB}, {"c", "", kMiB}, {"d", "d.bin", 5 * kMiB}},
       Send::kDeclared, "/form?whole=1",
       fmt::format("a:memory:{}:ok\nb:file:{}:ok\nd:memory:{}:ok\nc:value:{}:ok\nopen temp files: 1", 20 * kMiB,
                   20 * kMiB, 5 * kMiB, kMiB)},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = upload(port_, tc.target, FormBody(tc.parts), tc.mode);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, tc.want);
    expectNoTempFiles();
  }
}

TEST_F(FormSpoolTest, NoTemporaryFileOutlivesARequestThatEndsBadly) {
  struct Case {
    std::string name;
    FormBody form;
    Send mode;
    std::optional<uint64_t> stopAfter;
    int status;
    std::string body;
  } cases[] = {
      {"a form that never closes", FormBody({{"file", "a.bin", 40 * kMiB}}, /*closed=*/false), Send::kDeclared,
       std::nullopt, 400, "multipart: unexpected end of body"},
      {"past the route's cap on the way", FormBody({{"file", "a.bin", kUploadCap}}), Send::kChunked, std::nullopt,
       400, "http: request body too large"},
      {"values past what a form keeps in memory", FormBody({{"note", "", http::kMaxMultipartMemory + 1}}),
       Send::kDeclared, std::nullopt, 400, "multipart: form values too large"},
      {"the client goes away in the middle", FormBody({{"file", "a.bin", 40 * kMiB}}), Send::kDeclared,
       36 * kMiB, 0, ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = upload(port_, "/form", std::move(tc.form), tc.mode, tc.stopAfter);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.body, tc.body);
    expectNoTempFiles();
  }
}

// A form whose temporary file cannot be made is a fault of the server, answered as one.
TEST_F(FormSpoolTest, AFormThatCannotBeStoredIsAnswered500) {
  ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  auto a = upload(port_, "/form", FormBody({{"file", "a.bin", 40 * kMiB}}), Send::kDeclared);
  ::setenv("TMPDIR", dir_.c_str(), 1);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "500 Internal Server Error");
  auto small = upload(port_, "/form", FormBody({{"file", "a.bin", 1000}}), Send::kDeclared);
  EXPECT_EQ(small.body, "file:memory:1000:ok\nopen temp files: 0");
  expectNoTempFiles();
}

// The upload routes' largest body passes through without being held whole: declared, it goes to
// its file from the first byte; chunked, at most the 32 MiB a form keeps in memory is held.
TEST_F(FormSpoolTest, ALargeUploadIsNotHeldInMemory) {
  struct Case {
    std::string name;
    Send mode;
    size_t fileBytes;
    size_t margin;
  } cases[] = {
      {"declared", Send::kDeclared, kUploadCap - 4096, 16 * kMiB},
      {"chunked", Send::kChunked, 45 * kMiB, http::kMaxMultipartMemory + 8 * kMiB},
  };
#if defined(__SANITIZE_ADDRESS__)
  const size_t shadow = 16 * kMiB;  // the sanitizer's shadow pages of what was touched
  const size_t shadowPerByte = 0;
#elif defined(__SANITIZE_THREAD__)
  const size_t shadow = 0;
  const size_t shadowPerByte = 4;  // ThreadSanitizer shadows each byte touched with four
#else
  const size_t shadow = 0;
  const size_t shadowPerByte = 0;
#endif
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // resets the peak (VmHWM) to the current RSS
    }
    const size_t base = procStatus("VmRSS");
    auto a = upload(port_, "/form", FormBody({{"file", "a.bin", tc.fileBytes}}), tc.mode);
    const size_t peak = procStatus("VmHWM");
    EXPECT_EQ(a.body, fmt::format("file:file:{}:ok\nopen temp files: 1", tc.fileBytes));
    EXPECT_LT(peak, base + tc.margin * (1 + shadowPerByte) + shadow) << "RSS " << base / kMiB << " MiB, peak " << peak / kMiB << " MiB";
    expectNoTempFiles();
  }
}

// A form read from its temporary file is the same form as in memory, whatever falls where the
// file is read in pieces (a 256 KiB window): delimiters across the window's edge, "--boundaryX"
// inside content, bare line feeds, an empty value.
TEST(FormScan, AFormInItsFileReadsAsInMemory) {
  auto e = http::Engine::New();
  auto formOf = [](size_t docBytes) {
    std::string doc(docBytes, 'd');
    for (size_t i = 7; i < docBytes; i += 4099) doc[i] = '\n';
    return "preamble\r\n--XyZ\r\n"
           "Content-Disposition: form-data; name=\"title\"\r\n\r\nHello\r\nworld\r\n"
           "--XyZ\r\n"
           "Content-Disposition: form-data; name=\"doc\"; filename=\"C:\\\\dir\\\\a.csv\"\r\n\r\n" +
           doc + "\r\n--XyZnot-a-boundary\r\n"
           "--XyZ\n"
           "Content-Disposition: form-data; name=\"title\"\n\n"
           "\n--XyZ--\r\n";
  };
  struct Sizes {
    size_t from, to;
  } ranges[] = {{0, 3}, {256 * 1024 - 400, 256 * 1024 + 10}, {512 * 1024 - 300, 512 * 1024 - 200}};
  for (const auto& r : ranges) {
    for (size_t n = r.from; n < r.to; ++n) {
      SCOPED_TRACE(n);
      auto req = testsupport::MakeBareRequest("POST", "/", formOf(n));
      req.headers.Add("Content-Type", "multipart/form-data; boundary=XyZ");
      http::Context inMemory(*e, req, std::make_shared<testsupport::RecordingWriter>());
      auto want = inMemory.MultipartFormData();
      ASSERT_TRUE(want.has_value()) << want.error().message;

      auto file = http::TempFile::Create();
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE((*file)->Append(req.body).has_value());
      req.bodyFile = *file;
      req.body.clear();
      http::Context inFile(*e, req, std::make_shared<testsupport::RecordingWriter>());
      auto got = inFile.MultipartFormData();
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ((*got)->values, (*want)->values);
      const auto& doc = (*got)->files.at("doc").at(0);
      EXPECT_EQ(doc.fileName, "a.csv");
      EXPECT_EQ(doc.Data().value_or("?"), (*want)->files.at("doc").at(0).Data().value_or("!"));
    }
  }
}

}  // namespace
