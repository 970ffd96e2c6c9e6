// Lobby displays through two instances of the real binary on one schema: pairing by activation
// code, the staff display routes, the display routes with the token, and the display relay channel
// (what the server sends and what it makes of a display's progress).
#include "slideshows/routes/slideshow_support.h"
#include "support/event_stream.h"

namespace slidetest {
namespace {

// A second instance beside the world's server.
class Displays : public SlideshowWorld {
 protected:
  // Static, so that one second server is started for the whole suite and not for each test.
  static std::unique_ptr<testsupport::ServerProcess> second;
  // The base must run first because the second server takes its options from the world. When the
  // world can't run, second stays null, and SetUp() returns on the skip before it checks the
  // pointer.
  static void SetUpTestSuite() {
    SlideshowWorld::SetUpTestSuite();
    if (world().skipReason().empty()) {
      second = std::make_unique<testsupport::ServerProcess>(world().serverOptions(serverEnv()));
    }
  }
  static void TearDownTestSuite() { second.reset(); }
  // The limits on activating and checking codes are counted in Redis per address, and these tests
  // call from 127.0.0.1. Without the deletes below, counts from an earlier run would shift the
  // exact numbers the pairing test expects.
  void SetUp() override {
    SlideshowWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(second && second->ready()) << (second ? second->stderrText() : "");
    // Counters of this address that earlier runs may have left.
    (void)core::GetRedis()->Del({"foodbank:slideshowClient:activationRateLimit:127.0.0.1"});
    (void)core::GetRedis()->Del({"foodbank:slideshowClient:activationCheckMisses:127.0.0.1"});
  }
  // Clients without a session, as a screen that isn't paired yet would call. onA() reaches the
  // world's server and onB() the second one.
  static fixture::Client onA() { return fixture::Client(world().port()); }
  static fixture::Client onB() { return fixture::Client(second->publicPort()); }
  // The code travels in a request header, not in the path or query.
  static HttpResponse check(const fixture::Client& c, const std::string& code) {
    return c.call("GET", "/api/slideshow/activationCode/check", {}, {{"activationCode", code}});
  }
  // Activation is a GET although it changes state, and it counts against the caller's address even
  // when it is refused.
  HttpResponse activate(const fixture::Tenant& t, const std::string& name, const std::string& code) {
    return staff(world(), t, "GET", "/slideshow/activate/" + pathSegment(name), {}, {{"activationCode", code}});
  }
  // A display has no staff session: the token in this header is all that identifies it. The port
  // picks the instance.
  static HttpResponse display(uint16_t port, const std::string& path, const std::string& token) {
    return fixture::Client(port).call("GET", path, {}, {{"AuthSlideShow", token}});
  }
  // The first call for a name creates the display, and later calls return the same token. The
  // tests therefore use this both to make a display and to look its token up.
  std::string tokenFor(const fixture::Tenant& t, const std::string& name) {
    auto r = staff(world(), t, "GET", "/slideshow/token/" + pathSegment(name));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  // count() hands back the number a query selects, so it serves here to read an id.
  int64_t clientID(const std::string& token) {
    return world().count("SELECT id FROM `{s}`.SlideShowClients WHERE Token = ?", token);
  }
};
std::unique_ptr<testsupport::ServerProcess> Displays::second;

TEST_F(Displays, AScreenPairsAcrossInstancesAndCollectsItsTokenOnce) {
  auto t = world().tenant({kCreateClient});
  // A requester keeps its code until it expires, so a fixed name could meet the code of an earlier
  // run.
  const std::string screen = fixture::uniqueName("screen");
  auto code = onA().call("GET", "/api/slideshow/activationCode?id=" + screen);
  ASSERT_EQ(code.status, 200) << code.body;
  ASSERT_EQ(code.body.size(), 6u);
  EXPECT_EQ(code.body.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(onB().call("GET", "/api/slideshow/activationCode?id=" + screen).body, code.body);  // the same requester
  EXPECT_NE(onA().call("GET", "/api/slideshow/activationCode?id=" + screen + "x").body, code.body);

  EXPECT_EQ(check(onB(), code.body).status, 401);  // waiting for staff
  // Seven characters with a letter among them, so the form alone is wrong. It still counts as the
  // first activation in the window.
  EXPECT_EQ(activate(t, "Front door", "000000x").status, 400);
  ASSERT_EQ(activate(t, "Front door", code.body).status, 204);
  auto token = check(onB(), code.body);
  ASSERT_EQ(token.status, 200);
  EXPECT_EQ(token.body, tokenFor(t, "Front door"));
  // The check answers 401 both for a code still waiting for staff and for one already collected,
  // so the status alone doesn't tell the two apart.
  EXPECT_EQ(check(onA(), code.body).status, 401);  // collected once
  // The requester keeps its code until it expires.
  EXPECT_EQ(onA().call("GET", "/api/slideshow/activationCode?id=" + screen).body, code.body);

  // Four activations per address in a window, refused ones included.
  EXPECT_EQ(activate(t, "Front door", "abcdef").status, 400);
  EXPECT_EQ(activate(t, "Front door", "abcdef").status, 400);
  // The fifth activation from this address: "000000x", the real code and two times "abcdef" went
  // before it. From here on even the valid code gets 429.
  EXPECT_EQ(activate(t, "Front door", "abcdef").status, 429);
  EXPECT_EQ(activate(t, "Front door", code.body).status, 429);

  // Guessing codes at the check route is bounded per address.
  int refused = 0;
  // Tries 900000 to 900021. With the collected code checked above, that makes 23 unknown codes;
  // the first 20 are answered and the last 3 refused. The early check of the waiting code and the
  // successful one are not counted.
  for (int i = 0; i < 22; ++i) refused += check(onA(), fmt::format("9{:05}", i)).status == 429 ? 1 : 0;
  EXPECT_EQ(refused, 3);  // the collected code above was the first unknown one
}

TEST_F(Displays, StaffListTokensAndDeleteDisplays) {
  auto t = world().tenant({kCreateClient, kDeleteClient, kViewDisplays});
  auto other = world().tenant({kCreateClient, kDeleteClient, kViewDisplays});
  const std::string token = tokenFor(t, "Hall");
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(tokenFor(t, "Hall"), token);
  // Names belong to a food bank, so the same name in another one is a different display with its
  // own token.
  EXPECT_NE(tokenFor(other, "Hall"), token);

  auto list = json(staff(world(), t, "GET", "/slideshow/clients"));
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  // Compares the order of the fields as well as their names. The expected order isn't
  // alphabetical, so this relies on J keeping the fields as they arrived.
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "online", "version", "foodbank"}));
  // The list leaves this field null; the connect reply is where a display gets its food bank's
  // record.
  EXPECT_EQ(list[0]["foodbank"], nullptr);
  EXPECT_EQ(staff(world(), world().tenant({kViewDisplays}), "GET", "/slideshow/clients").body, "[]");

  const int64_t id = clientID(token);
  EXPECT_EQ(staff(world(), other, "DELETE", fmt::format("/slideshow/client/{}", id)).status, 403);
  EXPECT_EQ(staff(world(), t, "DELETE", "/slideshow/client/x").status, 400);
  // Deleting by a name that doesn't exist answers 200, while a real deletion, further down,
  // answers 204.
  EXPECT_EQ(staff(world(), t, "DELETE", "/slideshow/token/Nobody").status, 200);
  {
    // Subscribed before the delete, so its message can't pass unheard. The block ends the
    // subscription before the next deletion.
    RelaySubscriber relay(t.fb);
    EXPECT_EQ(staff(world(), t, "DELETE", fmt::format("/slideshow/client/{}", id)).status, 204);
    auto m = relay.wait(1);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["clientID"], id);
    EXPECT_EQ((*m)["msg"]["EventType"], 3);
    // "2026-12-17 09:06:11.123 +0000 UTC m=+12.345678901"
    const std::string when = (*m)["msg"]["Message"];
    EXPECT_NE(when.find(" m=+"), std::string::npos) << when;
    // In that form character 4 is the dash after the year and character 10 the blank between date
    // and time, where an ISO timestamp would have a "T".
    EXPECT_EQ(when[4], '-');
    EXPECT_EQ(when[10], ' ');
  }
  EXPECT_EQ(display(world().port(), "/slideshow/connect", token).status, 500);  // the token stopped working
  const std::string side = tokenFor(t, "Side");
  EXPECT_EQ(staff(world(), t, "DELETE", "/slideshow/token/Side").status, 204);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.SlideShowClients WHERE Token = ?", side), 0);
}

TEST_F(Displays, APairedDisplayReadsItsRecordSlidesAndVolunteers) {
  auto t = world().tenant({kCreateClient, kCreate, kView});
  auto other = world().tenant({kCreate});
  const std::string token = tokenFor(t, "Lobby");
  // A missing or unknown token gives 500 on this route, not 401.
  EXPECT_EQ(display(world().port(), "/slideshow/connect", "").status, 500);
  EXPECT_EQ(display(world().port(), "/slideshow/connect", "not-a-token").status, 500);
  // The token was issued by the first server and is used on the second, so it has to be found
  // through the schema they share.
  auto connect = display(second->publicPort(), "/slideshow/connect", token);
  ASSERT_EQ(connect.status, 200) << connect.body;
  J rec = json(connect);
  EXPECT_EQ(rec["token"], token);
  EXPECT_EQ(rec["mqtt_server"], kBroker);
  EXPECT_EQ(rec["user"].get<std::string>().size(), 36u);
  EXPECT_EQ(rec["pass"].get<std::string>().size(), 36u);
  EXPECT_EQ(rec["foodbank"]["id"], t.fb);

  auto show = json(staff(world(), t, "POST", "/slideshow/create",
                         J{{"name", "Lobby show"}, {"slides", J::array({J{{"pos", 0}}, J{{"pos", 1}}})}}));
  const int64_t webpSlide = show["slides"][0]["id"], bare = show["slides"][1]["id"];
  // The create route makes slides without pictures. Storing an object and pointing the row at it
  // takes the place of an upload, and the format column decides the Content-Type expected below.
  putObject(fmt::format("slides/jobs/test/{}.webp", webpSlide), "RIFF-webp-bytes");
  world().exec("UPDATE `{s}`.slideshow_slides SET imgPath = ?, format = 'webp' WHERE id = ?",
               fmt::format("slides/jobs/test/{}.webp", webpSlide), webpSlide);
  auto foreign = json(staff(world(), other, "POST", "/slideshow/create", J{{"name", "F"}, {"slides", J::array({J{{"pos", 0}}})}}));
  // A slide of this kind has no image to serve, so reading it gives 204. An image slide that lacks
  // its picture gives 503 instead, which a later test covers.
  world().exec("UPDATE `{s}`.slideshow_slides SET kind = 'live_queue' WHERE id = ?", bare);

  auto img = display(world().port(), fmt::format("/slideshow/slide/{}", webpSlide), token);
  ASSERT_EQ(img.status, 200);
  EXPECT_EQ(img.body, "RIFF-webp-bytes");
  EXPECT_EQ(img.header("Content-Type").value_or(""), "image/webp");
  EXPECT_EQ(display(world().port(), fmt::format("/slideshow/slide/{}", bare), token).status, 204);
  // The token is valid, but the slide belongs to another food bank.
  EXPECT_EQ(display(world().port(), fmt::format("/slideshow/slide/{}", foreign["slides"][0]["id"].get<int64_t>()), token).status,
            401);
  EXPECT_EQ(display(world().port(), "/slideshow/slide/abc", token).status, 400);
  auto vols = display(world().port(), "/slideshow/volunteers", token);
  EXPECT_EQ(vols.status, 200);
  EXPECT_EQ(vols.body, "[]");
}

// The display's token is a bearer credential and matches exactly on every display route. (A blank
// after a header's value is no part of it in HTTP, so it never reaches the lookup.)
TEST_F(Displays, TheTokenMatchesExactly) {
  auto t = world().tenant({kCreateClient});
  const std::string name = fixture::uniqueName("exact");
  // Padding the food bank's id to 12 digits keeps the token unique and 36 characters long: id 42
  // ends in 000000000042. The letters in the fixed part are needed for the upper-case variants.
  const std::string token = fmt::format("5ea7c0de-b1d2-4f3e-a4c5-{:012}", t.fb);
  ASSERT_EQ(tokenFor(t, name).size(), 36u);
  // tokenFor() made the row with a token of the server's choosing; this puts the known one in its
  // place.
  world().exec("UPDATE `{s}`.SlideShowClients SET Token = ? WHERE FoodbankID = ? AND Name = ?", token, t.fb, name);
  std::string upper = token, oneLetter = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Turns "5ea7" into "5Ea7". A comparison that ignores case, as many MySQL collations do, would
  // accept this token and the fully upper-case one.
  oneLetter[1] = 'E';
  struct Case {
    std::string token;
    // "%20" in a header is three ordinary characters and isn't decoded, so that token is a
    // different one.
    int status;
  } cases[] = {{token, 200}, {upper, 500}, {oneLetter, 500}, {token + "%20", 500}, {token + " ", 200}};
  for (const char* path : {"/slideshow/connect", "/slideshow/volunteers"}) {
    for (const auto& c : cases) {
      auto r = display(world().port(), path, c.token);
      EXPECT_EQ(r.status, c.status) << path << " " << c.token;
      // The near misses must not be answered with the real token, in an error text for example.
      if (c.status != 200) {
        EXPECT_EQ(r.body.find(token), std::string::npos) << path << " " << c.token;
      }
    }
  }
}

TEST_F(Displays, TheActiveSlideshowAndDownloadProgressTravelOverTheRelay) {
  auto t = world().tenant({kCreateClient, kCreate, kActivate});
  auto other = world().tenant({kCreateClient, kCreate, kActivate});
  const std::string token = tokenFor(t, "Screen");
  const int64_t client = clientID(token);
  // The slides are given with pos 1 ahead of pos 0, so that the order in the message to the
  // display can be checked.
  auto show = json(staff(world(), t, "POST", "/slideshow/create",
                         J{{"name", "Shown"}, {"slides", J::array({J{{"pos", 1}, {"duration", 9}}, J{{"pos", 0}}})}}));
  const int64_t id = show["id"];
  const int64_t first = show["slides"][0]["id"];
  const std::string bytes = picture("png");
  // Both slides need a picture: activation hashes the images of the slideshow and fails when one
  // can't be read.
  putObject(fmt::format("slides/active-{}.png", first), bytes);
  world().exec("UPDATE `{s}`.slideshow_slides SET imgPath = ? WHERE id = ?", fmt::format("slides/active-{}.png", first),
               first);
  // The trailing underscore keeps this apart from the fixture's member second, which is still
  // needed below for the other server's port.
  const int64_t second_ = show["slides"][1]["id"];
  putObject(fmt::format("slides/active-{}.png", second_), bytes);
  world().exec("UPDATE `{s}`.slideshow_slides SET imgPath = ? WHERE id = ?", fmt::format("slides/active-{}.png", second_),
               second_);

  const std::string otherToken = tokenFor(other, "Theirs");
  auto otherShow = json(staff(world(), other, "POST", "/slideshow/create", J{{"name", "Theirs"}}));
  // Slideshow and display must both belong to the food bank. This tries a foreign display with an
  // own slideshow, and the next line the reverse.
  EXPECT_EQ(staff(world(), t, "PUT", fmt::format("/slideshow/{}/{}", id, clientID(otherToken))).status, 403);
  EXPECT_EQ(staff(world(), t, "PUT", fmt::format("/slideshow/{}/{}", otherShow["id"].get<int64_t>(), client)).status, 403);
  EXPECT_EQ(staff(world(), t, "PUT", fmt::format("/slideshow/x/{}", client)).status, 400);

  RelaySubscriber relay(t.fb);
  ASSERT_EQ(staff(world(), t, "PUT", fmt::format("/slideshow/{}/{}", id, client)).status, 202);
  auto m = relay.wait(1);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["clientID"], client);
  EXPECT_EQ((*m)["msg"]["EventType"], 2);
  // Message is a string that itself holds JSON, so it has to be parsed a second time.
  J sent = J::parse((*m)["msg"]["Message"].get<std::string>());
  EXPECT_EQ(sent["id"], id);
  ASSERT_EQ(sent["slides"].size(), 2u);
  // Sorted by pos, although the slides were created the other way round.
  EXPECT_EQ(sent["slides"][0]["pos"], 0);
  EXPECT_EQ(sent["slides"][0]["hash"].get<std::string>().size(), 64u);
  // The slides were created without a hash. The activation computes it from the stored bytes,
  // sends it to the display and saves it in the row.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.slideshow_slides WHERE id = ? AND slideHash = SHA2(?, 256)", first,
                          bytes),
            1);

  // A display's progress reaches the streams of its food bank holding permission 9, on both instances.
  auto watcherB = world().tenant({kActivate});
  // This user comes from another food bank and becomes a member of this one, so the stream must go
  // by the permission held in the food bank being watched.
  world().membership(watcherB.staff.id, t.fb);
  world().grant(watcherB.staff.id, t.fb, {kActivate});
  auto blind = world().tenant({kView});
  world().membership(blind.staff.id, t.fb);
  world().grant(blind.staff.id, t.fb, {kView});
  // These two streams hide the fixture's functions of the same name for the rest of the test.
  testsupport::EventStream onA(world().port(), t.fb, t.staff.session);
  testsupport::EventStream onB(second->publicPort(), t.fb, watcherB.staff.session);
  testsupport::EventStream noPermission(world().port(), t.fb, blind.staff.session);
  ASSERT_TRUE(onA.registered());
  ASSERT_TRUE(onB.registered());
  ASSERT_TRUE(noPermission.registered());
  // Dropped: types 2 and 4, a null message and a missing one.
  publishRelay(J{{"clientID", client}, {"fbID", t.fb}, {"msg", {{"EventType", 2}, {"Message", "{}"}}}});
  // These messages go out ahead of the valid one, so if one of them were passed on, the counts at
  // the end would be higher than 1.
  publishRelay(J{{"clientID", client}, {"fbID", t.fb}, {"msg", {{"EventType", 4}, {"Message", "{}"}}}});
  publishRelay(J{{"clientID", client}, {"fbID", t.fb}, {"msg", nullptr}});
  publishRelay(J{{"clientID", client}, {"fbID", t.fb}});
  publishRelay(J{{"clientID", client},
                 {"fbID", t.fb},
                 {"msg", {{"EventType", 5}, {"Message", J{{"clientID", 999}, {"time", 1700000000}, {"progress", 0.5}}.dump()}}}});
  // The display claimed id 999 inside its message, but the event must carry the id from the
  // envelope around it. A display thus can't report progress in another one's name.
  const std::string expected = J{{"clientID", client}, {"time", 1700000000}, {"progress", 0.5}}.dump();
  EXPECT_TRUE(onA.waitFor(expected)) << onA.text();
  EXPECT_TRUE(onB.waitFor(expected)) << onB.text();
  // Both servers hear the relay, yet each stream may get the event only once.
  EXPECT_EQ(onA.count("SlideshowClientDownloadingSlideshowUpdate"), 1u);
  EXPECT_EQ(onB.count("SlideshowClientDownloadingSlideshowUpdate"), 1u);
  // Checked last: onA is connected to the same server and has its event by now, so the zero
  // doesn't come from looking too early.
  EXPECT_EQ(noPermission.count("SlideshowClientDownloadingSlideshowUpdate"), 0u);
}

// An image slide made by the create route has no picture yet. Reading it is a storage failure, as a
// missing picture is, never the bucket's listing of every food bank's keys; the hash pass over it
// fails, stores no hash and sends the display nothing.
TEST_F(Displays, ASlideWithoutAPictureIsAStorageFailure) {
  auto t = world().tenant({kCreateClient, kCreate, kView, kActivate});
  const std::string token = tokenFor(t, "Bare screen");
  const int64_t client = clientID(token);
  // The bucket holds at least this key, so a listing would not be empty.
  putObject("slides/" + fixture::uniqueName("listed") + ".png", picture("png"));

  auto bare = json(staff(world(), t, "POST", "/slideshow/create",
                         J{{"name", "x"}, {"slides", J::array({J{{"pos", 0}, {"duration", 5}}})}}));
  const int64_t bareSlide = bare["slides"][0]["id"];
  // The staff route and the display route must both fail in the same way.
  for (auto r : {staff(world(), t, "GET", fmt::format("/slide/{}", bareSlide)),
                 display(world().port(), fmt::format("/slideshow/slide/{}", bareSlide), token)}) {
    EXPECT_EQ(r.status, 503);
    // In S3 a GET with an empty key addresses the bucket itself and returns its listing, whose XML
    // holds these two names. A slide with an empty path must not turn into such a request.
    EXPECT_EQ(r.body.find("ListBucketResult"), std::string::npos) << r.body.substr(0, 200);
    EXPECT_EQ(r.body.find("<Key>"), std::string::npos) << r.body.substr(0, 200);
  }

  // Beside it a pictured slide without a hash: the failed pass keeps that one's hash unset too.
  auto mixed = json(staff(world(), t, "POST", "/slideshow/create",
                          J{{"name", "mixed"}, {"slides", J::array({J{{"pos", 0}}, J{{"pos", 1}}})}}));
  const int64_t pictured = mixed["slides"][0]["id"];
  const std::string key = fmt::format("slides/bare-{}.png", pictured);
  putObject(key, picture("png"));
  // Only the first slide of "mixed" gets a picture; the second stays bare and makes the whole pass
  // fail.
  world().exec("UPDATE `{s}`.slideshow_slides SET imgPath = ? WHERE id = ?", key, pictured);
  auto shown = json(staff(world(), t, "POST", "/slideshow/create", J{{"name", "shown"}, {"slides", J::array({J{{"pos", 0}}})}}));
  const int64_t shownSlide = shown["slides"][0]["id"];
  world().exec("UPDATE `{s}`.slideshow_slides SET imgPath = ? WHERE id = ?", key, shownSlide);

  RelaySubscriber relay(t.fb);
  // The first slideshow has nothing but a bare slide, the second a good one beside it. Both
  // activations must fail.
  for (const J& show : {bare, mixed}) {
    auto r = staff(world(), t, "PUT", fmt::format("/slideshow/{}/{}", show["id"].get<int64_t>(), client));
    EXPECT_EQ(r.status, 500) << show["name"];
  }
  // Hashes are saved for all slides or for none: the pictured slide could be read, yet its hash
  // must not be stored when its neighbour fails.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.slideshow_slides WHERE id IN (?, ?) AND slideHash IS NOT NULL",
                          bareSlide, pictured),
            0);
  // The first message on the channel is the one sent after the failures.
  ASSERT_EQ(staff(world(), t, "PUT", fmt::format("/slideshow/{}/{}", shown["id"].get<int64_t>(), client)).status, 202);
  // A message from either failed activation would have arrived before this one, so finding the id
  // of "shown" here proves that neither sent anything.
  auto m = relay.wait(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(J::parse((*m)["msg"]["Message"].get<std::string>())["id"], shown["id"]);
}

// Writers on two instances at once: edits of one slideshow serialise on its row (the later one's
// list stays and no slide row is left unjoined), a clone racing the deletion of its source either
// keeps every picture or finds no source, and copies in both directions between two slideshows
// both pass.
TEST_F(Displays, WritersOnTwoInstancesSerialise) {
  auto t = world().tenant({kCreate, kUpdate, kDelete, kView});
  // The same staff member on both servers, so that the requests race only in the shared database
  // and not behind one process's locks.
  const fixture::Client a(world().port(), t.staff.session), b(second->publicPort(), t.staff.session);
  // Makes a slideshow whose slides each have an object named after their own id. The "race-" part
  // of the path is what the query for unjoined slides searches by.
  auto make = [&](const std::string& name, int slides) {
    J list = J::array();
    for (int i = 0; i < slides; ++i) list.push_back(J{{"pos", i}, {"duration", 5}});
    J show = json(a.call("POST", fmt::format("/api/{}/slideshow/create", t.fb), J{{"name", name}, {"slides", list}}));
    for (const auto& sl : show["slides"]) {
      const int64_t id = sl["id"];
      putObject(fmt::format("slides/race-{}.png", id), "png");
      world().exec("UPDATE `{s}`.slideshow_slides SET imgPath = ? WHERE id = ?", fmt::format("slides/race-{}.png", id), id);
    }
    return show;
  };
  // Slides from make() that no slideshow refers to any more: an edit or deletion that removed the
  // join but left the row.
  const char* unjoined =
      "SELECT COUNT(*) FROM `{s}`.slideshow_slides s WHERE s.imgPath LIKE 'slides/race-%' AND NOT EXISTS "
      "(SELECT 1 FROM `{s}`.slideshow_slide_joins j WHERE j.slide_id = s.id)";
  // The opposite case: a join that points to a slide that no longer exists. It covers the whole
  // schema, not only the slides made here.
  const char* dangling =
      "SELECT COUNT(*) FROM `{s}`.slideshow_slide_joins j WHERE NOT EXISTS "
      "(SELECT 1 FROM `{s}`.slideshow_slides s WHERE s.id = j.slide_id)";

  // Which writer comes first is left to chance, so the races are repeated for more than one order
  // to turn up.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    J show = make(fmt::format("Edited {}", round), 3);
    const int64_t id = show["id"];
    const int64_t s0 = show["slides"][0]["id"], s1 = show["slides"][1]["id"];
    // The two edits can be told apart by their result: "first" leaves two slides, one kept and one
    // new, and "later" leaves only the kept s1. A mixture of both lists would show as three joins.
    const J first{{"id", id}, {"name", "first"}, {"slides", J::array({J{{"id", s0}, {"pos", 0}}, J{{"pos", 1}}})}};
    const J later{{"id", id}, {"name", "later"}, {"slides", J::array({J{{"id", s1}, {"pos", 0}, {"duration", 9}}})}};
    HttpResponse ra, rb;
    std::thread ta([&] { ra = a.call("POST", fmt::format("/api/{}/slideshow/update", t.fb), first); });
    std::thread tb([&] { rb = b.call("POST", fmt::format("/api/{}/slideshow/update", t.fb), later); });
    ta.join();
    tb.join();
    EXPECT_EQ(ra.status, 200) << ra.body;
    EXPECT_EQ(rb.status, 200) << rb.body;
    auto names = world().count("SELECT COUNT(*) FROM `{s}`.slideshow WHERE id = ? AND name IN ('first', 'later')", id);
    EXPECT_EQ(names, 1);
    const int64_t joins = world().count("SELECT COUNT(*) FROM `{s}`.slideshow_slide_joins WHERE slideshow_id = ?", id);
    const int64_t laterWon = world().count("SELECT COUNT(*) FROM `{s}`.slideshow WHERE id = ? AND name = 'later'", id);
    // The name tells which edit was written last, and the number of joins must fit that same edit.
    EXPECT_EQ(joins, laterWon ? 1 : 2);
    // Frees the names "first" and "later" for the next round; the id in the new name keeps the
    // renamed slideshows apart.
    world().exec("UPDATE `{s}`.slideshow SET name = CONCAT('done-', id) WHERE id = ?", id);

    J source = make(fmt::format("Source {}", round), 2);
    const int64_t src = source["id"];
    HttpResponse clone, del;
    std::thread tc([&] {
      clone = a.call("POST", fmt::format("/api/{}/slideshow/{}/clone", t.fb, src), J{{"name", fmt::format("Clone {}", round)}});
    });
    std::thread td([&] { del = b.call("DELETE", fmt::format("/api/{}/slideshow/{}", t.fb, src)); });
    tc.join();
    td.join();
    EXPECT_EQ(del.status, 204);
    // 201 when the clone got to the source before the deletion, 404 when it came too late. A clone
    // with parts missing or a server error is not allowed.
    EXPECT_TRUE(clone.status == 201 || clone.status == 404) << clone.status << " " << clone.body;
    if (clone.status == 201) {
      const J cloned = json(clone);
      for (const auto& sl : cloned["slides"]) {
        // Objects under this name exist only for the ids that make() handled. The check thus
        // expects the clone to refer to the source's slides, and the deletion of the source to
        // have left their pictures alone.
        EXPECT_TRUE(object(fmt::format("slides/race-{}.png", sl["id"].get<int64_t>())));
      }
    }

    J x = make(fmt::format("X {}", round), 2), y = make(fmt::format("Y {}", round), 2);
    const int64_t xi = x["id"], yi = y["id"];
    HttpResponse xy, yx;
    // Copies from X to Y while the other thread copies from Y to X. If each request locked its own
    // target first and then its source, the two could wait for each other, so both have to take
    // the rows in one common order.
    std::thread t1([&] {
      xy = a.call("POST", fmt::format("/api/{}/slideshow/{}/slides/copy", t.fb, yi),
                  J{{"source_slideshow_id", xi}, {"slide_ids", {x["slides"][0]["id"]}}});
    });
    std::thread t2([&] {
      yx = b.call("POST", fmt::format("/api/{}/slideshow/{}/slides/copy", t.fb, xi),
                  J{{"source_slideshow_id", yi}, {"slide_ids", {y["slides"][0]["id"]}}});
    });
    t1.join();
    t2.join();
    EXPECT_EQ(xy.status, 200) << xy.body;
    EXPECT_EQ(yx.status, 200) << yx.body;
  }
  // Asked once after all rounds, so the edits, deletions, clones and copies are covered together.
  EXPECT_EQ(world().count(unjoined), 0);
  EXPECT_EQ(world().count(dangling), 0);

  // A display name asked for on both instances at once is made once: both get its token.
  auto tokens = world().tenant({kCreateClient});
  const fixture::Client ta(world().port(), tokens.staff.session), tb(second->publicPort(), tokens.staff.session);
  HttpResponse first, other;
  std::thread t1([&] { first = ta.call("GET", fmt::format("/api/{}/slideshow/token/Twice", tokens.fb)); });
  std::thread t2([&] { other = tb.call("GET", fmt::format("/api/{}/slideshow/token/Twice", tokens.fb)); });
  t1.join();
  t2.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, other.body);
  // One row, although both servers could find the name missing at the same moment.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.SlideShowClients WHERE FoodbankID = ?", tokens.fb), 1);
}

}  // namespace
}  // namespace slidetest
