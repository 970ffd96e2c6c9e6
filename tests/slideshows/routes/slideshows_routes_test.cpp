// The staff slideshow routes through the real binary on the local MariaDB, Redis and S3: create,
// list, edit, delete, live-queue slides, clone and copy, and slide pictures.
#include "slideshows/routes/slideshow_support.h"

namespace slidetest {
namespace {

class SlideshowRoutes : public SlideshowWorld {
 protected:
  HttpResponse call(const fixture::Tenant& t, std::string_view method, const std::string& path,
                    const fixture::Body& body = {}) {
    return staff(world(), t, method, path, body);
  }
  // A slideshow made through the create route, with image slides at the given positions.
  J create(const fixture::Tenant& t, const std::string& name, std::vector<int> positions = {}) {
    J slides = J::array();
    for (int p : positions) slides.push_back(J{{"pos", p}, {"duration", 10}});
    J body{{"name", name}};
    // The slides key is left out when no positions are given, which is a different request from
    // sending an empty array.
    if (!positions.empty()) body["slides"] = slides;
    auto r = call(t, "POST", "/slideshow/create", body);
    // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. After a
    // failure the caller still gets the parsed reply.
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  }
  int64_t slideRows(int64_t slide) {
    return world().count("SELECT COUNT(*) FROM `{s}`.slideshow_slides WHERE id = ?", slide);
  }
  // Writes the object and the column directly instead of using the upload route, so the test picks
  // the key and can look for it after a deletion.
  void giveImage(int64_t slide, const std::string& key) {
    putObject(key, picture("png"));
    world().exec("UPDATE `{s}`.slideshow_slides SET imgPath = ? WHERE id = ?", key, slide);
  }
  // Keeps the order of the reply, so comparing the result also checks the sorting. A reply without
  // slides gives an empty vector.
  static std::vector<int> positions(const J& show) {
    std::vector<int> out;
    for (const auto& s : show.value("slides", J::array())) out.push_back(s["pos"]);
    return out;
  }
  // File name and content type are the same for every picture, so only the bytes tell the formats
  // apart. The query must bring its own question mark.
  HttpResponse upload(const fixture::Tenant& t, int64_t slide, const std::string& bytes, const std::string& query = "") {
    return staff(world(), t, "POST", fmt::format("/slideshow/slide/upload/{}{}", slide, query),
                 multipart("pic", {{"file", "pic.bin", "application/octet-stream", bytes}}), formHeaders("pic"));
  }
};

TEST_F(SlideshowRoutes, CreateListAndDelete) {
  auto t = world().tenant({kCreate, kView, kDelete});
  auto other = world().tenant({kCreate, kView, kDelete});

  // The body names another food bank, but the slideshow must land in the one from the path.
  auto bare = call(t, "POST", "/slideshow/create", J{{"name", "Lobby"}, {"foodbankID", other.fb}});
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(json(bare)["foodbankID"], t.fb);
  EXPECT_EQ(json(bare)["updated_unix"], 0);
  EXPECT_FALSE(json(bare).contains("slides"));

  auto taken = call(t, "POST", "/slideshow/create", J{{"name", "Lobby"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(json(taken), J({{"error", "a slideshow with that name already exists"}}));
  EXPECT_EQ(call(other, "POST", "/slideshow/create", J{{"name", "Lobby"}}).status, 200);  // names are per food bank
  // Two kinds of bad body: text that does not parse, and valid JSON whose name has the wrong type.
  EXPECT_EQ(call(t, "POST", "/slideshow/create", std::string("{not json")).status, 400);
  EXPECT_EQ(call(t, "POST", "/slideshow/create", J{{"name", 5}}).status, 400);

  // Positions are sent as 2, 0 and come back as 0, 2: sorted, with the gap kept.
  J withSlides = create(t, "With slides", {2, 0});
  ASSERT_EQ(withSlides["slides"].size(), 2u);
  EXPECT_EQ(positions(withSlides), (std::vector<int>{0, 2}));
  EXPECT_EQ(withSlides["slides"][0]["kind"], "image");

  auto list = json(call(t, "GET", "/slideshows"));
  // Lobby and With slides; the refused creates left nothing behind, and the other tenant's Lobby
  // is not listed.
  ASSERT_EQ(list.size(), 2u);
  auto empty = world().tenant({kView});
  // Compares the raw text, so an empty list has to be an array and not null.
  EXPECT_EQ(call(empty, "GET", "/slideshows").body, "[]");

  // Deletion: another food bank's slideshow and an unknown id are 404, a bad id 400.
  const int64_t id = withSlides["id"];
  EXPECT_EQ(call(other, "DELETE", fmt::format("/slideshow/{}", id)).status, 404);
  EXPECT_EQ(call(t, "DELETE", "/slideshow/999999999").status, 404);
  EXPECT_EQ(call(t, "DELETE", "/slideshow/abc").status, 400);
  // Taken before the deletion, because afterwards the reply is the only source of the id for
  // checking that the slide row went too.
  const int64_t slide = withSlides["slides"][0]["id"];
  EXPECT_EQ(call(t, "DELETE", fmt::format("/slideshow/{}", id)).status, 204);
  EXPECT_EQ(slideRows(slide), 0);
  EXPECT_EQ(json(call(t, "GET", "/slideshows")).size(), 1u);

  // Permissions.
  auto viewer = world().tenant({kView});
  // The viewer also belongs to another food bank, yet the delete below answers 403, not the 404
  // that a foreign tenant holding kDelete gets: the permission is checked before the slideshow is
  // looked up.
  EXPECT_EQ(call(viewer, "POST", "/slideshow/create", J{{"name", "x"}}).status, 403);
  EXPECT_EQ(call(viewer, "DELETE", fmt::format("/slideshow/{}", json(bare)["id"].get<int64_t>())).status, 403);
}

TEST_F(SlideshowRoutes, UpdateAppliesTheEditedListAgainstTheStoredOne) {
  auto t = world().tenant({kCreate, kUpdate, kView});
  J show = create(t, "Edit me", {0, 1, 2});
  const int64_t id = show["id"];
  const int64_t s0 = show["slides"][0]["id"], s1 = show["slides"][1]["id"], s2 = show["slides"][2]["id"];
  giveImage(s2, fmt::format("slides/test-{}.png", s2));
  // Set in the table because this tenant has no appointmentsEnabled flag, without which the
  // live-queue route answers 403.
  world().exec("UPDATE `{s}`.slideshow_slides SET kind = 'live_queue' WHERE id = ?", s1);

  struct Refusal {
    const char* name;
    J slides;
    std::string body;
  };
  // These refusals are plain text, trailing newline included, not JSON. In the second one s0 and
  // s2 both ask for position 3 while s1 at 5 is fine.
  const Refusal refusals[] = {
      {"empty", J::array(), "slideshow is not valid. slideshow has no slides\n"},
      {"two at 3", J::array({J{{"id", s0}, {"pos", 3}}, J{{"id", s1}, {"pos", 5}}, J{{"id", s2}, {"pos", 3}}}),
       "slideshow is not valid. duplicates slides with position 3 detected\n"},
  };
  for (const auto& r : refusals) {
    auto res = call(t, "POST", "/slideshow/update", J{{"id", id}, {"name", "Edit me"}, {"slides", r.slides}});
    EXPECT_EQ(res.status, 400) << r.name;
    EXPECT_EQ(res.body, r.body) << r.name;
  }
  auto other = world().tenant({kUpdate});
  // The slide list is valid in both calls, so the 404 comes from the slideshow id alone: first one
  // of another food bank, then none at all.
  EXPECT_EQ(call(other, "POST", "/slideshow/update", J{{"id", id}, {"slides", J::array({J{{"pos", 0}}})}}).status, 404);
  EXPECT_EQ(call(t, "POST", "/slideshow/update", J{{"slides", J::array({J{{"pos", 0}}})}}).status, 404);

  // Keep s1 (kind stays live_queue whatever is sent) with a new duration, move s0, leave out s2 (its
  // picture goes), add a new slide, and one that names a foreign id.
  auto third = world().tenant({kCreate});
  J foreign = create(third, "Foreign", {0});
  const int64_t foreignSlide = foreign["slides"][0]["id"];
  J slides = J::array({J{{"id", s1}, {"pos", 0}, {"duration", 30}, {"kind", "image"}},
                       J{{"id", s0}, {"pos", 4}, {"duration", 10}},
                       J{{"id", 0}, {"pos", 2}, {"duration", 7}, {"hash", std::string(64, 'a')}, {"kind", "live_queue"}},
                       J{{"id", foreignSlide}, {"pos", 3}, {"duration", 8}}});
  auto res = call(t, "POST", "/slideshow/update", J{{"id", id}, {"name", "Renamed"}, {"slides", slides}});
  ASSERT_EQ(res.status, 200) << res.body;
  J got = json(res);
  EXPECT_EQ(got["name"], "Renamed");
  // The reply is sorted by position: s1 at 0, the new slide at 2, the one sent with a foreign id
  // at 3 and s0 at 4.
  ASSERT_EQ(got["slides"].size(), 4u);
  EXPECT_EQ(got["slides"][0]["id"], s1);
  EXPECT_EQ(got["slides"][0]["kind"], "live_queue");
  EXPECT_EQ(got["slides"][0]["duration"], 30);
  // This slide was sent as live_queue but is stored as an image: an update cannot create
  // live-queue slides. Its hash is taken as sent.
  EXPECT_EQ(got["slides"][1]["kind"], "image");
  EXPECT_EQ(got["slides"][1]["hash"], std::string(64, 'a'));
  // An id from outside this slideshow is treated as a new slide and gets its own row. The checks
  // below make sure that the foreign row and its join stay as they were.
  EXPECT_NE(got["slides"][2]["id"], foreignSlide);
  EXPECT_EQ(got["slides"][3]["id"], s0);
  EXPECT_EQ(slideRows(s2), 0);
  EXPECT_FALSE(object(fmt::format("slides/test-{}.png", s2)));
  EXPECT_EQ(slideRows(foreignSlide), 1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.slideshow_slide_joins WHERE slide_id = ?", foreignSlide), 1);

  // A rename onto a taken name changes nothing, slide list included.
  create(t, "Taken");
  auto clash = call(t, "POST", "/slideshow/update",
                    J{{"id", id}, {"name", "Taken"}, {"slides", J::array({J{{"id", s0}, {"pos", 0}}})}});
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(json(clash)["error"], "a slideshow with that name already exists");
  // The refused request listed s0 alone, so had its slide list been applied, one join would be
  // left instead of four.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.slideshow_slide_joins WHERE slideshow_id = ?", id), 4);
}

TEST_F(SlideshowRoutes, LiveQueueSlidesTakeTheirPlace) {
  auto t = world().tenant({kCreate, kUpdate});
  auto noFlag = world().tenant({kCreate, kUpdate});
  // Only t gets the flag; noFlag has the same permissions without it, which isolates the flag
  // check at the end.
  world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', 1)", t.fb);
  J show = create(t, "Queue", {0, 1, 7});
  const int64_t id = show["id"];
  const std::string path = fmt::format("/slideshow/{}/slides/live-queue", id);

  struct Case {
    const char* name;
    J body;
    int status;
    J error;  // null: no check
  };
  // The limits 5 and 300 are themselves accepted, 4 and 301 are not. The order matters: the two
  // accepted cases both change the same slideshow, and the positions checked after the loop build
  // on them.
  const Case cases[] = {
      {"too short", J{{"duration_seconds", 4}}, 400, "duration must be between 5 and 300 seconds"},
      {"too long", J{{"duration_seconds", 301}}, 400, "duration must be between 5 and 300 seconds"},
      {"wrong type", J{{"duration_seconds", "10"}}, 400, "invalid request"},
      {"at the end", J{{"duration_seconds", 5}}, 201, nullptr},
      {"at the front", J{{"duration_seconds", 300}, {"pos", 0}}, 201, nullptr},
  };
  for (const auto& c : cases) {
    auto r = call(t, "POST", path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.is_null()) {
      EXPECT_EQ(json(r)["error"], c.error) << c.name;
    }
  }
  // A position of -1 acts like a missing one: the slide goes one past the highest position, not
  // into the first gap.
  J got = json(call(t, "POST", path, J{{"duration_seconds", 5}, {"pos", -1}}));
  // 0,1,7 + end (8) -> front at 0 moves them to 1,2,8,9; then the end is 10.
  EXPECT_EQ(positions(got), (std::vector<int>{0, 1, 2, 8, 9, 10}));
  EXPECT_EQ(got["slides"][0]["kind"], "live_queue");

  // Id 0 is refused as malformed with 400, while a well-formed id that matches nothing gives 404.
  EXPECT_EQ(call(t, "POST", "/slideshow/0/slides/live-queue", J{{"duration_seconds", 5}}).status, 400);
  auto missing = call(t, "POST", "/slideshow/999999999/slides/live-queue", J{{"duration_seconds", 5}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json(missing)["error"], "slideshow not found");
  // This tenant has both the permission and the flag, so the refusal below can only be about whose
  // slideshow it is. Here that is a 403 with an empty body, not the 404 of the update and delete
  // routes.
  auto flagged = world().tenant({kUpdate});
  world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', 1)",
               flagged.fb);
  auto foreign = call(flagged, "POST", path, J{{"duration_seconds", 5}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "");
  // The slideshow is foreign to noFlag too, yet the answer speaks of the feature: the flag is
  // checked before ownership.
  auto off = call(noFlag, "POST", path, J{{"duration_seconds", 5}});
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(json(off), J({{"error", "appointments feature not enabled"}}));
}

TEST_F(SlideshowRoutes, CloneAndCopyShareSlideRows) {
  auto t = world().tenant({kCreate, kUpdate, kDelete, kView});
  J source = create(t, "Source", {0, 1});
  const int64_t src = source["id"];
  const int64_t a = source["slides"][0]["id"], b = source["slides"][1]["id"];
  // Only the first slide gets a picture, so the deletions further down cover a slide with one and
  // a slide without.
  giveImage(a, fmt::format("slides/share-{}.png", a));

  // Clone names: trimmed, 1 to 60 code points.
  struct NameCase {
    std::string name;
    int status;
  };
  std::string accented;
  // Each accented letter takes two bytes in UTF-8, so this name is 60 code points but 120 bytes. A
  // limit counted in bytes would refuse it.
  for (int i = 0; i < 60; ++i) accented += "é";
  int64_t accentedClone = 0;
  for (const auto& c : {NameCase{"   ", 400}, NameCase{std::string(61, 'x'), 400}, NameCase{accented, 201},
                        NameCase{"Source", 409}}) {
    auto r = call(t, "POST", fmt::format("/slideshow/{}/clone", src), J{{"name", c.name}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (r.status == 201) accentedClone = json(r)["id"];
  }
  // This clone shares the source's slide rows, so it has to go first; otherwise they would survive
  // the last deletion below and the zero counts would fail.
  ASSERT_EQ(call(t, "DELETE", fmt::format("/slideshow/{}", accentedClone)).status, 204);
  auto clone = call(t, "POST", fmt::format("/slideshow/{}/clone", src), J{{"name", "  Copy  "}});
  ASSERT_EQ(clone.status, 201) << clone.body;
  J cl = json(clone);
  EXPECT_EQ(cl["name"], "Copy");
  ASSERT_EQ(cl["slides"].size(), 2u);
  // A clone points at the same slide rows, so the id equals the source's, while slideshowID in the
  // reply names the slideshow being shown.
  EXPECT_EQ(cl["slides"][0]["id"], a);
  EXPECT_EQ(cl["slides"][0]["slideshowID"], cl["id"]);
  auto other = world().tenant({kCreate});
  EXPECT_EQ(json(call(other, "POST", fmt::format("/slideshow/{}/clone", src), J{{"name", "Mine"}})),
            J({{"error", "slideshow not found"}}));

  // Deleting the source keeps the shared rows and picture; deleting the clone then removes them.
  ASSERT_EQ(call(t, "DELETE", fmt::format("/slideshow/{}", src)).status, 204);
  EXPECT_EQ(slideRows(a), 1);
  EXPECT_TRUE(object(fmt::format("slides/share-{}.png", a)));
  ASSERT_EQ(call(t, "DELETE", fmt::format("/slideshow/{}", cl["id"].get<int64_t>())).status, 204);
  EXPECT_EQ(slideRows(a), 0);
  EXPECT_FALSE(object(fmt::format("slides/share-{}.png", a)));
  EXPECT_EQ(slideRows(b), 0);

  // Copies.
  J from = create(t, "From", {0, 1, 2});
  J gaps = create(t, "Gaps", {0, 5, 10});
  const int64_t fromID = from["id"], gapsID = gaps["id"];
  const int64_t f0 = from["slides"][0]["id"], f1 = from["slides"][1]["id"], f2 = from["slides"][2]["id"];
  const std::string copyPath = fmt::format("/slideshow/{}/slides/copy", gapsID);
  struct CopyCase {
    const char* name;
    J body;
    int status;
    J answer;  // null: no check
  };
  // Each body breaks one rule. In the first, slide 1 need not exist, because naming the target as
  // its own source is refused with 400 rather than 404.
  const CopyCase refusals[] = {
      {"same slideshow", J{{"source_slideshow_id", gapsID}, {"slide_ids", {1}}}, 400,
       J{{"error", "slides are already in this slideshow"}}},
      {"no slides", J{{"source_slideshow_id", fromID}, {"slide_ids", J::array()}}, 400,
       J{{"error", "choose a source slideshow and at least one slide"}}},
      {"twice", J{{"source_slideshow_id", fromID}, {"slide_ids", {f0, f0}}}, 400, J{{"error", "each slide may be listed once"}}},
      {"not in source", J{{"source_slideshow_id", fromID}, {"slide_ids", {999999999}}}, 404,
       J{{"error", "slideshow or slide not found"}}},
  };
  for (const auto& c : refusals) {
    auto r = call(t, "POST", copyPath, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(json(r), c.answer) << c.name;
  }
  // The ids run from 1 to 201 without repeats, so the duplicate rule cannot cause the 400; the
  // length of the list does.
  std::vector<int64_t> many(201);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int64_t>(i + 1);
  EXPECT_EQ(call(t, "POST", copyPath, J{{"source_slideshow_id", fromID}, {"slide_ids", many}}).status, 400);

  // Without a position into gaps 0, 5, 10: at the count of target slides (3).
  auto copied = call(t, "POST", copyPath, J{{"source_slideshow_id", fromID}, {"slide_ids", {f1, f0}}});
  ASSERT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(json(copied)["position"], 3);
  // The two copies take 3 and 4, and target slides from position 3 on move up by two: 0 stays, 5
  // becomes 7 and 10 becomes 12.
  EXPECT_EQ(positions(json(copied)["slideshow"]), (std::vector<int>{0, 3, 4, 7, 12}));
  // The copies follow the order of the request, f1 before f0, not their order in the source.
  EXPECT_EQ(json(copied)["slideshow"]["slides"][1]["id"], f1);
  // Of the three, only f2 is not yet in the target. The request still fails, and the reply lists
  // just the slides that clash.
  auto dup = call(t, "POST", copyPath, J{{"source_slideshow_id", fromID}, {"slide_ids", {f2, f0, f1}}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(json(dup), J({{"error", "some slides are already in the target slideshow"}, {"slide_ids", {f0, f1}}}));

  // At the front of 0, 1, 2.
  J front = create(t, "Front", {0, 1, 2});
  auto atZero = call(t, "POST", fmt::format("/slideshow/{}/slides/copy", front["id"].get<int64_t>()),
                     J{{"source_slideshow_id", fromID}, {"slide_ids", {f2, f0}}, {"position", 0}});
  ASSERT_EQ(atZero.status, 200) << atZero.body;
  // f2 and f0 take 0 and 1, and the old slides at 0, 1, 2 move to 2, 3, 4.
  EXPECT_EQ(positions(json(atZero)["slideshow"]), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(json(atZero)["slideshow"]["slides"][0]["id"], f2);

  // Live-queue slides are not copied, unless an earlier id is unknown.
  world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', 1)", t.fb);
  J lq = json(call(t, "POST", fmt::format("/slideshow/{}/slides/live-queue", fromID), J{{"duration_seconds", 10}}));
  // Added without a position, the live-queue slide goes to the end, so it is the last one in the
  // reply.
  const int64_t live = lq["slides"].back()["id"];
  auto notCopyable = call(t, "POST", copyPath, J{{"source_slideshow_id", fromID}, {"slide_ids", {live}}});
  EXPECT_EQ(json(notCopyable), J({{"error", "live queue slides cannot be copied"}}));
  EXPECT_EQ(call(t, "POST", copyPath, J{{"source_slideshow_id", fromID}, {"slide_ids", {999999998, live}}}).status, 404);
}

TEST_F(SlideshowRoutes, PicturesAreStoredAsPNGAndSharedSlidesCopiedOnWrite) {
  auto t = world().tenant({kCreate, kUpdate, kView});
  J show = create(t, "Pictures", {0, 1});
  const int64_t id = show["id"];
  const int64_t slide = show["slides"][0]["id"];

  for (const char* type : {"bmp", "gif", "png", "jpeg"}) {
    // Adds the type to any failure message of this pass, as the checks are the same for all four.
    SCOPED_TRACE(type);
    const std::string bytes = picture(type);
    auto r = upload(t, slide, bytes);
    ASSERT_EQ(r.status, 202) << r.body;
    // The slide belongs to one slideshow so far, so the upload replaces its picture in place and
    // returns the same id.
    EXPECT_EQ(json(r), J({{"slide_id", slide}}));
    auto got = call(t, "GET", fmt::format("/slide/{}", slide));
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.header("Content-Type").value_or(""), "image/png");
    EXPECT_EQ(AWSHelpers::SniffContentType(got.body), "image/png");
    // The GIF is 2 by 1 and the others 3 by 2, so the size also shows that the picture served is
    // the one just uploaded, not a leftover.
    EXPECT_EQ(pictureSize(got.body), std::string(type) == "gif" ? (Size{2, 1}) : (Size{kW, kH}));
    // The stored hash is that of the uploaded bytes, not of the PNG made from them, although the
    // format column says png.
    EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.slideshow_slides WHERE id = ? AND slideHash = SHA2(?, 256) "
                            "AND format = 'png'",
                            slide, bytes),
              1);
  }
  // One stored object per slide: each replacement removed the one before.
  const std::string key = [&] {
    auto db = database::GetDB(false);
    std::string k;
    (void)(*db)->QueryRow(fmt::format("SELECT imgPath FROM `{}`.slideshow_slides WHERE id = ?", world().schema()), slide).Scan(k);
    return k;
  }();
  EXPECT_TRUE(key.starts_with(fmt::format("slides/{}-", slide))) << key;

  // Refused pictures: the slide keeps its picture.
  const std::string webp = "RIFF\x10\x00\x00\x00WEBPVP8 \x00\x00\x00\x00"s;
  for (const auto& bad : {webp, "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"s, "%PDF-1.4\n"s}) {
    EXPECT_EQ(upload(t, slide, bad).status, 500);
  }
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.slideshow_slides WHERE id = ? AND imgPath = ?", slide, key), 1);

  // Checks before the picture is read.
  EXPECT_EQ(upload(t, slide, picture("png"), "?slideshowID=0").status, 400);
  EXPECT_EQ(json(upload(t, slide, picture("png"), "?slideshowID=abc")), J({{"error", "invalid slideshowID"}}));
  // An id that parses but does not hold the slide gets a different message from one that is not a
  // number.
  EXPECT_EQ(json(upload(t, slide, picture("png"), "?slideshowID=999999999")),
            J({{"error", "slide is not part of that slideshow"}}));
  auto other = world().tenant({kCreate, kView});
  // A slide of another food bank answers 401 for both upload and download, though this tenant may
  // create and view slideshows.
  EXPECT_EQ(upload(other, slide, picture("png")).status, 401);
  EXPECT_EQ(call(other, "GET", fmt::format("/slide/{}", slide)).status, 401);

  // A shared slide: one slideshow gets a private copy, the other keeps the picture.
  auto clone = call(t, "POST", fmt::format("/slideshow/{}/clone", id), J{{"name", "Pictures 2"}});
  ASSERT_EQ(clone.status, 201);
  const int64_t cloneID = json(clone)["id"];
  // The same call without slideshowID worked while one slideshow held the slide. Now that the
  // clone holds it too, the server cannot tell which one to change and answers 409.
  auto shared = upload(t, slide, picture("bmp"));
  EXPECT_EQ(shared.status, 409);
  EXPECT_EQ(json(shared)["error"], "this slide is shared by more than one slideshow; slideshowID is required");
  auto own = upload(t, slide, picture("jpeg"), fmt::format("?slideshowID={}", cloneID));
  ASSERT_EQ(own.status, 202) << own.body;
  // The upload moves the clone to a new slide row, so callers must go on with the id from the
  // reply and not the one they sent.
  const int64_t copy = json(own)["slide_id"];
  EXPECT_NE(copy, slide);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.slideshow_slides WHERE id = ? AND imgPath = ?", slide, key), 1);
  EXPECT_TRUE(object(key));
  // The clone's join now points at the copy, while the original slideshow keeps its join to the
  // old slide.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.slideshow_slide_joins WHERE slideshow_id = ? AND slide_id = ?",
                          cloneID, copy),
            1);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.slideshow_slide_joins WHERE slideshow_id = ? AND slide_id = ?",
                          id, slide),
            1);

  // A live-queue slide has no picture.
  world().exec("INSERT INTO `{s}`.featureFlags (foodbankID, name, value) VALUES (?, 'appointmentsEnabled', 1)", t.fb);
  J lq = json(call(t, "POST", fmt::format("/slideshow/{}/slides/live-queue", id), J{{"duration_seconds", 10}}));
  const int64_t live = lq["slides"].back()["id"];
  EXPECT_EQ(json(upload(t, live, picture("png"))), J({{"error", "this slide has no image"}}));
  // The slide exists and may be viewed, so the reply is an empty 204 and not an error.
  EXPECT_EQ(call(t, "GET", fmt::format("/slide/{}", live)).status, 204);
}

}  // namespace
}  // namespace slidetest
