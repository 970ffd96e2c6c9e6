// Presentation conversion through the real binary: the deck upload, a converter double playing
// the queue contract on the internal API (claim, payload, stages, outputs in the local S3, commit,
// retries, fencing), the progress events, and the reaper run in-process on the same schema with a
// shifted clock.
#include <sys/types.h>

#include <fstream>

#include "base/clock.h"
#include "slideshows/routes/slideshow_support.h"
#include "slideshows/slideshow_conversion_job.h"
#include "support/event_stream.h"
#include "support/eventually.h"

namespace slidetest {
namespace {

// The braces are a Redis hash tag: on a cluster only the text inside them picks the slot, so both
// lists share one slot and a single LMOVE can work on the pair. Changing the tag in one name alone
// would break that.
constexpr const char* kPending = "foodbank:slides:pendingQueue{slideJobs}";
constexpr const char* kRunning = "foodbank:slides:runningQueue{slideJobs}";

// Gives the tests the two roles around a conversion job: staff uploading a deck, and the worker
// that takes an id off the queue, claims it, reports on it and commits. job() and objectsUnder()
// read the database and the bucket directly, past the HTTP routes.
class Conversion : public SlideshowWorld {
 protected:
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // tested here before Redis is touched. Both lists are emptied because take() moves whatever id
  // is oldest, and a leftover one would come out in place of the test's own job.
  void SetUp() override {
    SlideshowWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    (void)core::GetRedis()->Del({kPending, kRunning});
  }
  // The clock offset outlives the test that sets it. Resetting it here also covers a test that
  // leaves early on a failed ASSERT, so later tests don't run on shifted time.
  void TearDown() override { base::SetOffsetForTest(std::chrono::nanoseconds{0}); }
  static uint16_t api() { return world().server().internalAPIPort(); }

  // The text field goes ahead of the file, so each upload made here also shows that the handler
  // passes over parts that are no file. The default name has its extension in capitals, which must
  // be accepted as .pptx.
  HttpResponse uploadDeck(const fixture::Tenant& t, const std::string& name, const std::string& deck,
                          const std::string& file = "Deck.PPTX", const std::string& type = "") {
    return staff(world(), t, "POST", "/slideshow/" + pathSegment(name),
                 multipart("deck", {{"note", "", "", "first a text field"}, {"file", file, type, deck}}),
                 formHeaders("deck"));
  }
  // A queued job, as the upload leaves it.
  int64_t queuedJob(const fixture::Tenant& t, const std::string& name) {
    // EXPECT is used because a function that returns a value cannot hold an ASSERT. A reply object
    // without job_id gives 0, an id the routes refuse, so the caller's next step fails visibly.
    auto r = uploadDeck(t, name, "PK-deck-bytes");
    EXPECT_EQ(r.status, 202) << r.body;
    return json(r).value("job_id", int64_t{0});
  }
  // The worker's move of the oldest pending id to the running list.
  static std::string take() {
    // Taking from the right gives the oldest id, as new ones enter on the left. An empty list or a
    // failed command gives an empty string, so comparing it with the expected id fails cleanly
    // instead of reading a missing reply.
    auto r = core::GetRedis()->Do({"LMOVE", kPending, kRunning, "RIGHT", "LEFT"});
    return r && !r->IsNil() ? r->str : std::string();
  }
  // For claims that must succeed; the tests of refused claims call converter() themselves. The
  // reply's "attempt" is the number that the later payload, status and commit calls have to carry.
  static J claim(int64_t job) {
    auto r = converter(api(), "POST", fmt::format("/jobs/{}/claim", job));
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  }
  static HttpResponse status(int64_t job, const J& body) {
    return converter(api(), "POST", fmt::format("/jobs/{}/status", job), body);
  }
  static HttpResponse commit(int64_t job, const J& body) {
    return converter(api(), "POST", fmt::format("/jobs/{}/commit", job), body);
  }
  // Writes n WebP outputs under the prefix and gives the commit's slide list.
  static J outputs(const std::string& prefix, int n) {
    // Page 1 gets duration 0, which the server must turn into its default, and the other pages get
    // 4. The sha256 is a fixed well-formed value and not the hash of the bytes written, so a
    // commit of this list passes on its form.
    J slides = J::array();
    for (int i = 1; i <= n; ++i) {
      const std::string key = fmt::format("{}page-{}.webp", prefix, i);
      putObject(key, fmt::format("RIFF-page-{}", i));
      slides.push_back(J{{"page", i}, {"s3_key", key}, {"sha256", std::string(64, 'b')}, {"duration", i == 1 ? 0 : 4}});
    }
    return slides;
  }
  // Counts the keys of a single listing page, which is enough for the few objects a test writes.
  // No client or a failed listing also gives 0.
  static size_t objectsUnder(const std::string& prefix) {
    auto client = AWSHelpers::GetAWSS3Client();
    if (!client) return 0;
    auto page = (*client)->ListObjectsV2(AWSHelpers::ApplicationBucket(), prefix, "");
    return page ? page->keys.size() : 0;
  }
  // Reads the row itself, so a test can look at columns such as retry_count and error_message
  // without a staff request. A missing row fails the test and gives a null value, which the
  // callers' comparisons then report as well.
  J job(int64_t id) {
    auto j = slideshows::GetSlideJobByID_DB(id);
    EXPECT_TRUE(j);
    return j ? J(*j) : J();
  }
  // Returns no verdict, so a caller repeats its condition in an EXPECT afterwards.
  static void waitUntil(const std::function<bool()>& done) { testsupport::eventually(done, 100ms); }
};

TEST_F(Conversion, UploadRefusalsStoreNothing) {
  auto t = world().tenant({kUpload, kCreate});
  // The name is held by a finished slideshow here, not by another job, and the upload must already
  // notice it.
  ASSERT_EQ(staff(world(), t, "POST", "/slideshow/create", J{{"name", "Taken"}}).status, 200);
  std::string sixty;
  // In UTF-8 this letter takes two bytes, so the name is 60 characters but 120 bytes long. It must
  // pass further down, while the same name with an "x" added is 61 characters and is refused: the
  // limit counts characters, not bytes.
  for (int i = 0; i < 60; ++i) sixty += "ü";
  struct Case {
    const char* name;
    std::string slideshow, file, type, contentType;
    std::string body;  // empty: a form with the deck
    int status;
    J error;
  };
  const Case cases[] = {
      {"taken", "Taken", "deck.pptx", "", "", "", 409, "a slideshow with that name already exists"},
      {"spaces only", "  ", "deck.pptx", "", "", "", 400, "slideshow name must be 1 to 60 characters"},
      {"61 letters", sixty + "x", "deck.pptx", "", "", "", 400, "slideshow name must be 1 to 60 characters"},
      {"ppt", "A", "deck.ppt", "", "", "", 415, "only .pptx PowerPoint files can be converted"},
      {"image type", "A", "deck.pptx", "image/png", "", "", 415, "only .pptx PowerPoint files can be converted"},
      {"not multipart", "A", "", "", "application/json", "{}", 400, "expected a multipart upload"},
      {"no file part", "A", "", "", "multipart/form-data; boundary=deck",
       multipart("deck", {{"other", "", "", "x"}}), 400, "no file was uploaded"},
      {"broken form", "A", "", "", "multipart/form-data; boundary=deck", "--deck\r\nnonsense", 400,
       "malformed multipart upload"},
  };
  for (const auto& c : cases) {
    HttpResponse r;
    // Rows with a body are sent as they stand with their own Content-Type, since uploadDeck() can
    // only build a well-formed form.
    if (c.body.empty()) {
      r = uploadDeck(t, c.slideshow, "bytes", c.file, c.type);
    } else {
      r = staff(world(), t, "POST", "/slideshow/" + pathSegment(c.slideshow), c.body, {{"Content-Type", c.contentType}});
    }
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(json(r)["error"], c.error) << c.name;
  }
  EXPECT_EQ(uploadDeck(world().tenant({kCreate}), "A", "bytes").status, 403);
  // The row count covers tenant t only. The pending list is shared by all food banks, so finding
  // it empty also covers the upload refused with 403 just above.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.slideshow_conversion_jobs WHERE foodbank_id = ?", t.fb), 0);
  EXPECT_TRUE(redisList(kPending).empty());

  // Accepted: 60 multi-byte letters, octet-stream or no type.
  for (const auto& [name, type] : {std::pair{sixty, "application/octet-stream"}, std::pair{std::string("jobs"), ""}}) {
    // The file name carries a directory and a capital extension, and neither may matter. The
    // slideshow name "jobs" is also the last part of the staff route /slideshow/jobs, so a POST
    // there must still be taken as an upload of that name.
    auto r = uploadDeck(t, name, "deck", "slides/Deck.PPTX", type);
    EXPECT_EQ(r.status, 202) << name << ": " << r.body;
  }
}

TEST_F(Conversion, ALargeDeckStreamsThroughAndOneByteOverIsRefused) {
  auto t = world().tenant({kUpload});
  // Reads one memory field of the server process from Linux's /proc. The kernel gives the value in
  // kB, so a line "VmRSS: 2000 kB" becomes 2000 * 1024 = 2048000 bytes; stoll skips the leading
  // blanks and stops before the unit. A field that isn't found gives 0.
  auto rss = [](const char* field) {
    std::ifstream in(fmt::format("/proc/{}/status", world().server().pid()));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(field)) return std::stoll(line.substr(std::string(field).size())) * 1024;
    }
    return 0LL;
  };
  // The peak is counted from here: the process's peak so far (an earlier test's work, whatever ran
  // on the server meanwhile) is set back to its present size first.
  {
    std::ofstream reset(fmt::format("/proc/{}/clear_refs", world().server().pid()));
    reset << "5";
    reset.close();
    // The stream buffers the "5", so a refusal by the kernel shows only once close() has flushed
    // it. That is why the state is tested after closing.
    ASSERT_TRUE(reset) << "cannot reset the server's peak memory";
  }
  const int64_t before = rss("VmRSS:");
  // Exactly the largest deck allowed, so this upload also pins the limit as inclusive. It is held
  // in the test's process and doesn't count towards the server's memory.
  const std::string deck(static_cast<size_t>(slideshows::SlideJobMaxPPTxBytes), 'D');
  auto r = uploadDeck(t, "Big deck", deck);
  ASSERT_EQ(r.status, 202) << r.body;
  const int64_t peak = rss("VmHWM:");
#if defined(__SANITIZE_THREAD__)
  const int64_t touched = 5;  // ThreadSanitizer shadows each byte the server touches with four more
#else
  const int64_t touched = 1;
#endif
  // A server that held the whole deck would grow by at least one deck, so staying under half of
  // one shows that the bytes stream through. Under ThreadSanitizer a held deck would cost five
  // times its size, and the bound grows by the same factor to two and a half decks.
  EXPECT_LT(peak - before, slideshows::SlideJobMaxPPTxBytes / 2 * touched) << "before " << before << ", peak " << peak;
  auto stored = slideshows::GetSlideJobByID_DB(json(r)["job_id"]);
  ASSERT_TRUE(stored);
  auto client = AWSHelpers::GetAWSS3Client();
  ASSERT_TRUE(client);
  auto got = (*client)->GetObject(AWSHelpers::ApplicationBucket(), stored->S3Key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), deck.size());

  // The whole body is capped: a form one byte past the cap.
  const std::string framing = multipart("deck", {{"file", "deck.pptx", "", ""}});
  const size_t cap = static_cast<size_t>(slideshows::SlideJobMaxPPTxBytes + slideshows::pptxMultipartOverheadBytes);
  // The form with an empty file measures the bytes that boundary and headers take. With framing of
  // 150 bytes the content is cap - 149 bytes, and the two add up to cap + 1.
  auto over = staff(world(), t, "POST", "/slideshow/Too%20big",
                    multipart("deck", {{"file", "deck.pptx", "", std::string(cap + 1 - framing.size(), 'D')}}),
                    formHeaders("deck"));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(json(over)["error"], "PowerPoint files can be at most 75 MB");
}

TEST_F(Conversion, AConverterClaimsReportsAndCommitsAJob) {
  auto t = world().tenant({kUpload, kView});
  // Opened before the upload, so that none of the job's events can be sent before anyone listens.
  testsupport::EventStream events(world().port(), t.fb, t.staff.session);
  ASSERT_TRUE(events.registered());
  auto up = uploadDeck(t, "Converted", "PK-deck");
  ASSERT_EQ(up.status, 202) << up.body;
  J queued = json(up);
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_EQ(queued["retry_count"], 0);
  EXPECT_EQ(queued["last_stage"], nullptr);
  // The storage key is kept out of the staff reply; the converter gets it from the payload route.
  EXPECT_FALSE(queued.contains("s3_key"));
  const int64_t id = queued["job_id"];
  ASSERT_EQ(take(), std::to_string(id));

  // Refusals of the guard and the path.
  EXPECT_EQ(converter(api(), "POST", fmt::format("/jobs/{}/claim", id), {}, std::string(kConverterSecret) + "x").status, 401);
  EXPECT_EQ(converter(api(), "POST", fmt::format("/jobs/{}/claim", id), {}, "").status, 401);
  // An id must be a positive whole number, otherwise the answer is 400. A well-formed id without a
  // job gives 404.
  for (const char* bad : {"0", "-3", "abc"}) EXPECT_EQ(converter(api(), "POST", fmt::format("/jobs/{}/claim", bad)).status, 400);
  EXPECT_EQ(converter(api(), "POST", "/jobs/999999999/claim").status, 404);

  // The refused claims above must leave the job untouched, so this first real claim still gets
  // attempt 0.
  EXPECT_EQ(claim(id), J({{"job_id", id}, {"attempt", 0}}));
  EXPECT_TRUE(events.waitFor("\"stage\":\"claimed\",\"step\":1,\"step_count\":5")) << events.text();
  EXPECT_EQ(converter(api(), "GET", fmt::format("/jobs/{}/payload", id)).status, 400);
  auto payload = converter(api(), "GET", fmt::format("/jobs/{}/payload?attempt=0", id));
  ASSERT_EQ(payload.status, 200);
  J p = json(payload);
  // The prefix names both job and attempt, so two attempts never write to the same keys, even if
  // an old worker is still uploading while a new one runs.
  EXPECT_EQ(p["output_prefix"], fmt::format("slides/jobs/{}/0/", id));
  EXPECT_EQ(p["foodbank_id"], t.fb);
  EXPECT_EQ(p["slideshow_name"], "Converted");
  // This is the duration that page 1, committed with 0, must end up with.
  EXPECT_EQ(p["default_slide_seconds"], 10);
  EXPECT_TRUE(p["s3_key"].get<std::string>().starts_with("pptx-inbox/"));

  // "committed" does occur as a stage in the events, but a worker may not report it: the job gets
  // there through the commit route alone.
  EXPECT_EQ(json(status(id, J{{"attempt", 0}, {"stage", "committed"}})), J({{"error", "unknown stage"}}));
  EXPECT_EQ(status(id, std::string("nope")).status, 400);
  for (const char* stage : {"converting", "rasterizing", "uploading"}) {
    EXPECT_EQ(status(id, J{{"attempt", 0}, {"stage", stage}}).status, 200);
  }
  EXPECT_EQ(status(id, J{{"attempt", 0}, {"stage", "uploading"}}).status, 200);  // the same stage again
  // The attempt has to equal the current one. A number that is too high is refused just as an
  // outdated one is.
  EXPECT_EQ(status(id, J{{"attempt", 1}, {"stage", "uploading"}}).status, 409);

  // Commit validation, in order.
  const std::string prefix = fmt::format("slides/jobs/{}/0/", id);
  J slides = outputs(prefix, 2);
  struct Bad {
    const char* name;
    J slides;
    std::string error;
  };
  // Works on a copy, so each bad case differs from the valid list in one field. The index counts
  // from 0 while the error messages count from 1: with(1, ...) is reported as slide 2.
  auto with = [&](int index, const char* key, const J& value) {
    J s = slides;
    s[index][key] = value;
    return s;
  };
  J many = J::array();
  // None of these keys is written to the bucket; the number of entries alone must refuse the list.
  for (int i = 1; i <= 61; ++i) many.push_back(J{{"page", i}, {"s3_key", prefix + "x.webp"}, {"sha256", std::string(64, 'b')}});
  // Each key case keeps the start or the look of a valid key and breaks one rule: right job and
  // attempt, lower-case .webp, no empty, "." or ".." segment. The "dots" key begins with the right
  // prefix as text, yet would resolve to a place outside it.
  const Bad bad[] = {
      {"none", J::array(), "no slides"},
      {"61", many, "at most 60 slides"},
      {"duplicate page", with(1, "page", 1), "pages must be 1..n with no gaps or duplicates"},
      {"gap", with(1, "page", 3), "pages must be 1..n with no gaps or duplicates"},
      {"other attempt", with(1, "s3_key", fmt::format("slides/jobs/{}/1/p.webp", id)), "slide 2 key is outside this attempt's prefix"},
      {"upper-case extension", with(1, "s3_key", prefix + "p.WEBP"), "slide 2 key is outside this attempt's prefix"},
      {"png", with(0, "s3_key", prefix + "p.png"), "slide 1 key is outside this attempt's prefix"},
      {"dots", with(1, "s3_key", prefix + "../p.webp"), "slide 2 key is outside this attempt's prefix"},
      {"empty segment", with(1, "s3_key", prefix + "/p.webp"), "slide 2 key is outside this attempt's prefix"},
      {"dot segment", with(0, "s3_key", prefix + "./p.webp"), "slide 1 key is outside this attempt's prefix"},
      {"upper-case hash", with(1, "sha256", std::string(64, 'B')), "slide 2 sha256 must be 64 lowercase hex characters"},
      {"negative", with(1, "duration", -1), "slide 2 duration must not be negative"},
  };
  // All of these use the current attempt of the one job, and the valid commit below still
  // succeeds, so a refused commit must not finish or fail the job.
  for (const auto& b : bad) {
    auto r = commit(id, J{{"attempt", 0}, {"slides", b.slides}});
    EXPECT_EQ(r.status, 400) << b.name;
    EXPECT_EQ(json(r)["error"], b.error) << b.name;
  }
  EXPECT_EQ(commit(id, J{{"attempt", 1}, {"slides", slides}}).status, 409);

  // Two commits at once: both answer the one slideshow.
  std::vector<HttpResponse> answers(2);
  // Each thread writes only its own element of a vector that already has its final size, so the
  // answers need no lock before the joins.
  std::thread a([&] { answers[0] = commit(id, J{{"attempt", 0}, {"slides", slides}}); });
  std::thread b([&] { answers[1] = commit(id, J{{"attempt", 0}, {"slides", slides}}); });
  a.join();
  b.join();
  ASSERT_EQ(answers[0].status, 200) << answers[0].body;
  ASSERT_EQ(answers[1].status, 200) << answers[1].body;
  EXPECT_EQ(json(answers[0]), json(answers[1]));
  const int64_t show = json(answers[0])["slideshow_id"];
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.slideshow WHERE foodbankID = ? AND name = 'Converted'", t.fb), 1);
  // Once the job is done, a repeated commit is answered with the stored result whatever its body
  // holds. A worker that lost the first reply can thus ask again.
  EXPECT_EQ(json(commit(id, std::string("not even json"))), J({{"job_id", id}, {"slideshow_id", show}}));
  EXPECT_TRUE(events.waitFor("\"ConversionStatus\":2,\"job_status\":\"success\",\"stage\":\"committed\",\"step\":5"))
      << events.text();

  auto stored = json(staff(world(), t, "GET", "/slideshows"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["slides"][0]["duration"], 10);
  EXPECT_EQ(stored[0]["slides"][1]["duration"], 4);
  // The hash is stored as the converter sent it.
  EXPECT_EQ(stored[0]["slides"][0]["hash"], std::string(64, 'b'));
  auto img = staff(world(), t, "GET", fmt::format("/slide/{}", stored[0]["slides"][0]["id"].get<int64_t>()));
  EXPECT_EQ(img.header("Content-Type").value_or(""), "image/webp");
  EXPECT_EQ(img.body, "RIFF-page-1");
  EXPECT_EQ(json(converter(api(), "POST", fmt::format("/jobs/{}/claim", id))),
            J({{"error", "stale attempt or job already finished"}}));

  // The staff job routes.
  auto listed = json(staff(world(), t, "GET", "/slideshow/jobs"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "success");
  EXPECT_EQ(listed[0]["slideshow_id"], show);
  EXPECT_EQ(staff(world(), t, "GET", fmt::format("/slideshow/jobs/{}", id)).status, 200);
  EXPECT_EQ(json(staff(world(), t, "GET", "/slideshow/jobs/x")), J({{"error", "invalid job id"}}));
  auto other = world().tenant({kUpload});
  // Another food bank's job looks like a missing one, and the list below leaves it out.
  EXPECT_EQ(staff(world(), other, "GET", fmt::format("/slideshow/jobs/{}", id)).status, 404);
  EXPECT_EQ(staff(world(), other, "GET", "/slideshow/jobs").body, "[]");
  EXPECT_EQ(staff(world(), world().tenant({kView}), "GET", "/slideshow/jobs").status, 403);
}

TEST_F(Conversion, RetriesFenceOldAttemptsAndGiveUpAfterTheFourth) {
  auto t = world().tenant({kUpload});
  testsupport::EventStream events(world().port(), t.fb, t.staff.session);
  ASSERT_TRUE(events.registered());
  const int64_t id = queuedJob(t, "Flaky");
  // Attempts 0 to 3 all fail in a way that allows a retry. The first three go back on the queue,
  // which take() proves at the start of the next round; the fourth ends the job, so "requeued" is
  // true only for attempt < 3.
  for (int attempt = 0; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(take(), std::to_string(id));
    EXPECT_EQ(claim(id)["attempt"], attempt);
    auto r = status(id, J{{"attempt", attempt}, {"terminal", true}, {"retryable", true}, {"error", "soffice crashed"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json(r), J({{"job_id", id}, {"requeued", attempt < 3}}));
    // The superseded attempt is fenced off.
    EXPECT_EQ(converter(api(), "GET", fmt::format("/jobs/{}/payload?attempt={}", id, attempt)).status, 409);
  }
  J j = job(id);
  EXPECT_EQ(j["status"], "error");
  // The count includes the last failure, which was not requeued, so it reads 4 after attempts 0 to
  // 3. The worker's own text gives way to the fixed message for giving up.
  EXPECT_EQ(j["retry_count"], 4);
  EXPECT_EQ(j["error_message"], std::string(slideshows::kSlideJobGiveUpMessage));
  EXPECT_TRUE(redisList(kPending).empty());
  // A requeue sets the progress back to step 0 under ConversionStatus 3, and the final failure is
  // sent as -1.
  EXPECT_TRUE(events.waitFor("\"ConversionStatus\":3,\"job_status\":\"queued\",\"step\":0")) << events.text();
  EXPECT_TRUE(events.waitFor("\"ConversionStatus\":-1")) << events.text();

  // A failure that cannot pass on retry: trimmed and cut to 500 characters.
  const int64_t broken = queuedJob(t, "Broken");
  take();
  claim(broken);
  std::string longText(600, 'e');
  // Without "retryable" the first failure is final. Trimming has to come before cutting: cutting
  // first would keep the two leading blanks and leave only 498 letters after the trim.
  ASSERT_EQ(status(broken, J{{"attempt", 0}, {"terminal", true}, {"error", "  " + longText + "  "}}).status, 200);
  EXPECT_EQ(job(broken)["error_message"], std::string(500, 'e'));
  const int64_t empty = queuedJob(t, "Empty");
  take();
  claim(empty);
  // An error of blanks alone is empty after trimming, so a general message takes its place.
  ASSERT_EQ(status(empty, J{{"attempt", 0}, {"terminal", true}, {"error", " "}}).status, 200);
  EXPECT_EQ(job(empty)["error_message"], "This PowerPoint could not be converted.");
}

TEST_F(Conversion, ANameTakenMeanwhileFailsTheCommitAndDeletesEveryAttemptsOutputs) {
  auto t = world().tenant({kUpload, kCreate});
  const int64_t id = queuedJob(t, "Clash \"one\"");
  take();
  claim(id);
  // Left behind by the attempt that fails next. The retry writes under its own prefix, so clearing
  // only the last attempt's files would miss this one.
  outputs(fmt::format("slides/jobs/{}/0/", id), 1);
  ASSERT_EQ(status(id, J{{"attempt", 0}, {"terminal", true}, {"retryable", true}}).status, 200);
  take();
  claim(id);
  J slides = outputs(fmt::format("slides/jobs/{}/1/", id), 2);
  // The name was free at the upload and is taken only now, so it is the commit that has to notice
  // the clash.
  ASSERT_EQ(staff(world(), t, "POST", "/slideshow/create", J{{"name", "Clash \"one\""}}).status, 200);
  auto r = commit(id, J{{"attempt", 1}, {"slides", slides}});
  EXPECT_EQ(r.status, 422);
  // Once C++ has read the literal, a backslash still stands before each inner quote: the message
  // shows the name in escaped form, and the row stores the same text.
  const std::string message =
      "A slideshow named \"Clash \\\"one\\\"\" already exists. Rename or delete it, then upload this PowerPoint again.";
  EXPECT_EQ(json(r), J({{"error", message}}));
  EXPECT_EQ(job(id)["status"], "error");
  EXPECT_EQ(job(id)["error_message"], message);
  // The reply may arrive before the deletion is complete, hence the wait. The prefix stops at the
  // job id and so covers all three objects, one from attempt 0 and two from attempt 1.
  waitUntil([&] { return objectsUnder(fmt::format("slides/jobs/{}/", id)) == 0; });
  EXPECT_EQ(objectsUnder(fmt::format("slides/jobs/{}/", id)), 0u);
}

TEST_F(Conversion, TheReaperRequeuesSilentJobsOnce) {
  auto t = world().tenant({kUpload});
  ::setenv("SLIDE_JOB_ABANDONED_AFTER_MIN", "10", 1);
  // The reaper runs in the test's own process, so the environment variable and the clock offset
  // set here reach it directly. The variable is read on each call, as the changing results show.
  EXPECT_EQ(slideshows::slideJobAbandonedAfter(), std::chrono::minutes(10));
  // A negative number, a word and an empty value all fall back to 15 minutes.
  for (const char* v : {"-5", "ten", ""}) {
    ::setenv("SLIDE_JOB_ABANDONED_AFTER_MIN", v, 1);
    EXPECT_EQ(slideshows::slideJobAbandonedAfter(), std::chrono::minutes(15)) << v;
  }
  ::setenv("SLIDE_JOB_ABANDONED_AFTER_MIN", "10", 1);

  const int64_t silent = queuedJob(t, "Silent");
  const int64_t fresh = queuedJob(t, "Fresh");
  const int64_t done = queuedJob(t, "Done");
  (void)core::GetRedis()->Del({kPending});
  // Puts five minutes between the two jobs. When the shifted clock reaches the end of Silent's ten
  // minutes, Fresh has been quiet for only about five and must stay.
  world().exec("UPDATE `{s}`.slideshow_conversion_jobs SET updated_at = UTC_TIMESTAMP() - INTERVAL 5 MINUTE WHERE id = ?",
               silent);
  world().exec("UPDATE `{s}`.slideshow_conversion_jobs SET status = 'success' WHERE id = ?", done);
  // The list holds what a reaper can meet: one id twice, a live job, a finished job, text that is
  // no id, and an id without a row.
  for (const std::string& e : {std::to_string(silent), std::to_string(silent), std::to_string(fresh),
                              std::to_string(done), std::string("not-a-number"), std::string("999999999")}) {
    ASSERT_TRUE(core::GetRedis()->Do({"RPUSH", kRunning, e}));
  }
  const auto ctx = logging::Context::Background();

  // Silent for exactly the window: kept.
  auto updated = slideshows::GetSlideJobByID_DB(silent)->UpdatedAt;
  // Whole seconds count: 100 ms past the window's second is still exactly the window.
  base::SetOffsetForTest(std::chrono::time_point_cast<std::chrono::nanoseconds>(updated) + std::chrono::minutes(10) +
                         std::chrono::milliseconds(100) -
                         std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  ASSERT_TRUE(slideshows::ReapAbandonedSlideJobs(ctx));
  // This pass already drops the entries for the finished job, the text and the unknown id, while
  // both entries for the silent job stay because its window isn't over.
  EXPECT_EQ(redisList(kRunning), (std::vector<std::string>{std::to_string(silent), std::to_string(silent),
                                                           std::to_string(fresh)}));
  EXPECT_EQ(job(silent)["retry_count"], 0);

  // A second longer, with two reapers at once: one requeue, the entry gone, the fresh job kept.
  base::SetOffsetForTest(base::OffsetForTest() + std::chrono::seconds(1));
  // The clock now stands 601.1 seconds after the last update. Both reapers can see two entries for
  // the job, yet it may be requeued only once.
  std::thread a([&] { ASSERT_TRUE(slideshows::ReapAbandonedSlideJobs(ctx)); });
  std::thread b([&] { ASSERT_TRUE(slideshows::ReapAbandonedSlideJobs(ctx)); });
  a.join();
  b.join();
  EXPECT_EQ(job(silent)["retry_count"], 1);
  EXPECT_EQ(job(silent)["status"], "queued");
  EXPECT_EQ(job(silent)["error_message"], std::string(slideshows::kSlideJobRetryNotice));
  // One pending entry, although the running list held the id twice and two reapers ran: a second
  // requeue would show here and as a retry_count of 2.
  EXPECT_EQ(redisList(kPending), (std::vector<std::string>{std::to_string(silent)}));
  EXPECT_EQ(redisList(kRunning), (std::vector<std::string>{std::to_string(fresh)}));
  EXPECT_EQ(job(done)["status"], "success");

  // The silent worker is fenced off.
  EXPECT_EQ(converter(api(), "GET", fmt::format("/jobs/{}/payload?attempt=0", silent)).status, 409);
  ::unsetenv("SLIDE_JOB_ABANDONED_AFTER_MIN");
}

}  // namespace
}  // namespace slidetest
