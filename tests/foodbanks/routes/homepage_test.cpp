// Homepage, news, logo and meal setting through the real binary (logos in the local object store).
#include "support/fixture.h"
#include "support/sql.h"

namespace {

using fixture::json;
using fixture::uniqueName;
using testsupport::count;
using testsupport::mustExec;

// The food-bank route tests share one world and its server.
class HomepageE2E : public fixture::WorldTest<"fbe2e", fixture::Server::shared> {};

using namespace std::string_literals;

// A 2x1 GIF89a.
const std::string kGIF =
    "GIF89a\x02\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff"
    ",\x00\x00\x00\x00\x02\x00\x01\x00\x00\x02\x02\x44\x0a\x00;"s;
// A PNG whose header claims 60000 x 60000 pixels; nothing follows the header.
const std::string kHugePNG =
    "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\xea\x60\x00\x00\xea\x60\x08\x02\x00\x00\x00\x00\x00\x00\x00"s;
// The s suffix keeps the zero bytes; a plain literal would end at the first one. The sizes agree
// with the content: 0x24 is 36, made of 4 bytes for WEBP, 8 for the chunk header and 24 of
// payload, and 0x18 is those 24.
const std::string kWebP = "RIFF\x24\x00\x00\x00WEBPVP8 \x18\x00\x00\x00"s + std::string(24, '\0');

// Builds the multipart body by hand so that the bytes go out unchanged. The part has a neutral
// content type and a file name without extension, which leaves the bytes as the one sign of the
// image format. The boundary must not occur in the bytes. Being a free function, it reaches the
// shared world by its name, which has to match the fixture's.
testsupport::HttpResponse uploadLogo(const fixture::Tenant& t, const std::string& bytes) {
  const std::string boundary = "fbe2eBoundary";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"logo\"\r\nContent-Type: "
                     "application/octet-stream\r\n\r\n" +
                     bytes + "\r\n--" + boundary + "--\r\n";
  auto r = fixture::Client(fixture::World::shared("fbe2e").port(), t.staff.session)
               .tryCall("PUT", fmt::format("/api/{}/homepage/logo", t.fb), body,
                        {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  EXPECT_TRUE(r);
  return r.value_or(testsupport::HttpResponse{});
}

TEST_F(HomepageE2E, NewsKeepsTheTenNewestAndHidesClientNews) {
  // The staff member is given 60 and may edit; the plain member below can read the news but gets
  // 403 on adding some.
  auto t = world().tenant({60});
  fixture::Volunteer member = world().signedIn();
  world().membership(member.id, t.fb);
  const std::string base = fmt::format("/api/{}/homepage", t.fb);
  EXPECT_EQ(world().client(t.staff).call("GET", base + "/news").body, "[]");
  // An empty list is a valid request that adds nothing, while a bare object is refused even if it
  // looks like a news item.
  EXPECT_EQ(world().client(t.staff).call("PUT", base + "/addNews", "[]").status, 204);
  EXPECT_EQ(world().client(t.staff).call("PUT", base + "/addNews", R"({"title":"x"})").status, 400);
  EXPECT_EQ(world().client(member).call("PUT", base + "/addNews", R"([{"title":"x"}])").status, 403);
  // Eleven items, one more than is kept, posted one by one so that their order is certain. Just
  // the last, n10, has visibility 2, which makes it the client news.
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(world()
                  .client(t.staff)
                  .call("PUT", base + "/addNews",
                        nlohmann::ordered_json::array({{{"title", fmt::format("n{}", i)},
                                                        {"content", "c"},
                                                        {"timestamp", 5},
                                                        {"visibility", i == 10 ? 2 : 1}}})
                            .dump())
                  .status,
              204);
  }
  auto all = json(world().client(t.staff).call("GET", base + "/news?showClientNews=true"));
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0]["title"], "n10");
  EXPECT_EQ(all[9]["title"], "n1");  // the first fell off
  // The items were sent with timestamp 5; the server puts its own time in its place.
  EXPECT_GT(all[0]["timestamp"].get<int64_t>(), 1700000000);
  struct Case {
    std::string query;
    const fixture::Volunteer* who;
    size_t items;
  };
  // Of the ten items kept, one is client news, so 10 means shown and 9 means hidden. The values 1
  // and true turn it on, TRUE and yes do not, and a plain member gets 9 even with true.
  const Case cases[] = {{"", &t.staff, 9},        {"?showClientNews=1", &t.staff, 10}, {"?showClientNews=TRUE", &t.staff, 9},
                        {"?showClientNews=yes", &t.staff, 9}, {"?showClientNews=true", &member, 9}};
  for (const auto& c : cases) {
    auto r = world().client(*c.who).call("GET", base + "/news" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(json(r).size(), c.items) << c.query;
  }
  // Nothing but news has been saved for this food bank, so the other fields must come back as an
  // empty string and an empty array, not as null.
  auto page = json(world().client(member).call("GET", base));
  EXPECT_EQ(page["missionStatement"], "");
  EXPECT_EQ(page["availability"], nlohmann::ordered_json::array());
  EXPECT_EQ(page["updates"].size(), 9u);
}

TEST_F(HomepageE2E, StaticValuesKeepUnchangedPeriods) {
  auto t = world().tenant({60});
  const std::string base = fmt::format("/api/{}/homepage", t.fb);
  const nlohmann::ordered_json first = {
      {"missionStatement", "Feed all"},
      {"availability",
       {{{"dayOfWeek", 2}, {"openHour", 9}, {"openMinute", 30}, {"closeHour", 17}, {"closeMinute", 0}},
        {{"dayOfWeek", 4}, {"openHour", 10}, {"openMinute", 0}, {"closeHour", 12}, {"closeMinute", 15}}}}};
  ASSERT_EQ(world().client(t.staff).call("PUT", base + "/staticValues", first.dump()).status, 204);
  // Opening times are stored as hour * 100 + minute: 9:30 becomes 9 * 100 + 30 = 930.
  EXPECT_EQ(count("SELECT COUNT(*) FROM foodbankAvailibility WHERE foodbankID = ? AND openTime = 930", t.fb), 1);
  // Saving these values also records the logo's path, although no logo has been uploaded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM foodbankHomepage WHERE foodbankID = ? AND imagePath = ?", t.fb,
                  fmt::format("landingPages/logos/{}.png", t.fb)),
            1);
  nlohmann::ordered_json second = first;
  second["missionStatement"] = "Feed more";
  // Changes the second period from 12:15 to 12:45 and leaves the first as it was, so one save has
  // to handle a changed and an unchanged period together.
  second["availability"][1]["closeMinute"] = 45;
  ASSERT_EQ(world().client(t.staff).call("PUT", base + "/staticValues", second.dump()).status, 204);
  auto page = json(world().client(t.staff).call("GET", base));
  EXPECT_EQ(page["missionStatement"], "Feed more");
  // Equality of ordered_json takes in the order of periods and of the keys inside them, not just
  // their values.
  EXPECT_EQ(page["availability"], second["availability"]);
  EXPECT_EQ(world().client(t.staff).call("PUT", base + "/staticValues", "[1]").status, 400);
}

TEST_F(HomepageE2E, LogoIsStoredAsPNGAndChecked) {
  // Without an object store there is nowhere to put a logo, so the test is skipped rather than
  // failed.
  if (std::getenv("FB_S3_ENDPOINT") == nullptr) GTEST_SKIP() << "no local object store";
  auto t = world().tenant({60});
  fixture::Volunteer member = world().signedIn();
  world().membership(member.id, t.fb);
  const std::string logo = fmt::format("/api/{}/homepage/logo", t.fb);
  EXPECT_EQ(world().client(member).call("GET", logo).status, 500);  // never uploaded
  EXPECT_EQ(uploadLogo(t, kWebP).status, 400);
  // The header claims 60000 * 60000 = 3.6 billion pixels in a file of a few dozen bytes, so the
  // refusal cannot come from the file's size.
  EXPECT_EQ(uploadLogo(t, kHugePNG).status, 400);
  // 11 MiB of a repeated letter: too big and not an image either.
  EXPECT_EQ(uploadLogo(t, std::string(11 * 1024 * 1024, 'x')).status, 400);
  // Asserted, since the download below has nothing to fetch if this upload fails.
  ASSERT_EQ(uploadLogo(t, kGIF).status, 204);
  auto got = world().client(member).call("GET", logo);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header("Content-Type").value_or(""), "image/png");
  // A GIF went in and the PNG signature comes out, so the stored file was converted and not just
  // labelled. The reader is a plain member, who needs no editing right.
  EXPECT_EQ(got.body.substr(0, 8), "\x89PNG\r\n\x1a\n"s);
}

TEST_F(HomepageE2E, MealSetting) {
  auto t = world().tenant({75});
  auto plain = world().tenant({});
  const std::string target = fmt::format("/api/{}/mealSetting", t.fb);
  // Written straight to the table, because the route refuses 0. It comes before this tenant's
  // first request, so no earlier copy of the record can hide it.
  mustExec("UPDATE foodbank SET kg_per_meal = 0 WHERE id = ?", t.fb);
  // A stored 0 is read as the default 0.544.
  EXPECT_DOUBLE_EQ(json(world().client(t.staff).call("GET", target))["kg_per_meal"].get<double>(), 0.544);
  // Zero is refused here, whereas creating a food bank accepts it and stores the default. A
  // missing key, broken JSON and a string are refused as well.
  for (const char* bad : {R"({"kg_per_meal":0})", R"({"kg_per_meal":-2})", "{}", "[", R"({"kg_per_meal":"x"})"}) {
    EXPECT_EQ(world().client(t.staff).call("PUT", target, bad).status, 400) << bad;
  }
  ASSERT_EQ(world().client(t.staff).call("PUT", target, R"({"kg_per_meal":2.5})").status, 204);
  EXPECT_DOUBLE_EQ(json(world().client(t.staff).call("GET", target))["kg_per_meal"].get<double>(), 2.5);
  // Even reading the setting needs the permission, not just changing it.
  EXPECT_EQ(world().client(plain.staff).call("GET", fmt::format("/api/{}/mealSetting", plain.fb)).status, 403);
}

}  // namespace
