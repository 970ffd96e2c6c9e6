// Policy documents through the real binary: creation, the document guard chain and its codes, the
// rights matrix, a PDF uploaded as a form and read back byte for byte from the local object store,
// deletion with showDeleted, review requests with their refusals, acknowledgements, the status
// routes and the two lists.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "AWSHelpers/s3_helper.h"
#include "support/fixture.h"

namespace {

using fixture::json;
using fixture::uniqueName;
using namespace std::string_literals;

// tenant() goes through these four by name, so a permission added here has to be added to its list
// too, or it is not denied by default.
constexpr int64_t kCreate = 53, kViewReviews = 55, kRequestReview = 56, kDelete = 57;

// The s suffix keeps the whole literal: built from a plain char pointer, the string would end at
// the \x00 after 9 characters. The space after \xff matters as well, since the b of "binary" is a
// hex digit and would be read as part of the escape.
const std::string kPDF = "%PDF-1.4\n\x00\x01\x02\xff binary body\n%%EOF\n"s;

// The tests act over HTTP as signed-in volunteers and then check the outcome with SQL on the
// tables. The server is shared, so each test builds its own food bank with tenant() and narrows
// its queries to the ids of its own documents; a count without such a filter could pick up rows of
// another test.
class PoliciesE2E : public fixture::WorldTest<"policies_purchases", fixture::Server::shared> {
 protected:
  // A food bank refusing the document permissions, and its staff member holding `perms`.
  fixture::Tenant tenant(std::initializer_list<int64_t> perms) {
    fixture::Tenant t = world().tenant(perms);
    // Each of the four that is not in perms is denied for the food bank as a whole, not just for
    // the staff member, so it also holds for volunteers from member(). tenant({kCreate}) thus adds
    // denials for 55, 56 and 57.
    for (int64_t p : {kCreate, kViewReviews, kRequestReview, kDelete}) {
      if (std::find(perms.begin(), perms.end(), p) == perms.end()) world().denyByDefault(t.fb, {p});
    }
    return t;
  }
  // A signed-in approved member of the food bank.
  fixture::Volunteer member(int64_t fb) {
    fixture::Volunteer v = world().signedIn();
    world().membership(v.id, fb);
    return v;
  }
  std::string base(const fixture::Tenant& t) { return fmt::format("/api/{}/policies", t.fb); }
  // Gives the new document's id, or 0 when the answer has no id. The name goes into the path as it
  // stands, so one with a space has to come percent-encoded. EXPECT is used because gtest's fatal
  // ASSERT macros do not compile in a function that returns a value.
  int64_t create(const fixture::Tenant& t, const std::string& name) {
    auto r = world().client(t.staff).call("GET", base(t) + "/" + name + "/create");
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r).value("id", int64_t{0});
  }
  testsupport::HttpResponse upload(const fixture::Volunteer& v, const fixture::Tenant& t, int64_t doc,
                                   const std::string& bytes, const std::string& type) {
    // The boundary must not occur in the uploaded bytes, or the part would end early. The line
    // break before the closing boundary belongs to the delimiter and not to the file, which is why
    // the content can be compared byte for byte afterwards. The file name is a bare "f" without an
    // extension, so the type can come from the part's Content-Type or the bytes, not from the
    // name.
    const std::string boundary = "policyBoundary";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\nContent-Type: " + type +
                       "\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
    return world().client(v).call("POST", fmt::format("{}/{}/upload", base(t), doc), body,
                                  {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }
  // A plain INSERT, meant for a volunteer who has no row for the document yet. The creator has one
  // from the creation, and a later change goes through an UPDATE. In these tests 0 refuses, 1 lets
  // the volunteer read and 2 is what the creator holds.
  void rights(int64_t doc, int64_t vol, int value) {
    world().exec("INSERT INTO `{s}`.DocumentPermissions (documentID, volunteerID, permissions) VALUES (?, ?, ?)", doc,
                 vol, value);
  }
};

TEST_F(PoliciesE2E, CreationUploadAndDownload) {
  auto t = tenant({kCreate});
  // A name of spaces is refused; a member without the permission is refused.
  EXPECT_EQ(world().client(t.staff).call("GET", base(t) + "/%20%20/create").status, 400);
  // This member is signed in and approved, so the 403 below comes from the missing permission and
  // not from the session or the membership.
  auto other = member(t.fb);
  EXPECT_EQ(world().client(other).call("GET", base(t) + "/Plan/create").status, 403);

  auto r = world().client(t.staff).call("GET", base(t) + "/Safety%20Plan/create");
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = json(r);
  const int64_t id = doc["id"].get<int64_t>();
  EXPECT_EQ(doc["name"], "Safety Plan");
  EXPECT_EQ(doc["type"], "unknown");
  EXPECT_EQ(doc["uploaded"], 0);
  EXPECT_EQ(doc["uploader"], t.staff.id);
  EXPECT_EQ(doc["foodbank_id"], t.fb);
  // The field is left out altogether for a live document instead of being sent as null; the
  // deletion test relies on its presence as the sign of a deleted one.
  EXPECT_FALSE(doc.contains("deleted_at"));
  // The key carries the document id, never the name, and the creator may write.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.Documents WHERE id = ? AND s3Path = ?", id,
                          fmt::format("documents/{}/{}", t.fb, id)),
            1);
  EXPECT_EQ(world().count("SELECT permissions FROM `{s}`.DocumentPermissions WHERE documentID = ? AND volunteerID = ?",
                          id, t.staff.id),
            2);

  // Nothing uploaded yet: the download fails.
  EXPECT_EQ(world().client(t.staff).call("GET", fmt::format("{}/{}", base(t), id)).status, 500);

  ASSERT_EQ(upload(t.staff, t, id, kPDF, "application/pdf").status, 204);
  auto info = json(world().client(t.staff).call("GET", fmt::format("{}/{}/info", base(t), id)));
  EXPECT_EQ(info["type"], "pdf");
  // The value was 0 after the creation. The bound proves that a current Unix time in seconds has
  // replaced it, without tying the test to an exact second.
  EXPECT_GT(info["uploaded"].get<int64_t>(), 1700000000);

  auto dl = world().client(t.staff).call("GET", fmt::format("{}/{}", base(t), id));
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, kPDF);
  EXPECT_EQ(dl.header("Content-Type").value_or(""), "application/pdf");
  // The stored name has no extension; the download adds the one of the document's type, so "Safety
  // Plan" of type pdf becomes "Safety Plan.pdf".
  EXPECT_EQ(dl.header("Content-Disposition").value_or(""), "inline; filename=\"Safety Plan.pdf\"");
  EXPECT_EQ(dl.header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(dl.header("Content-Security-Policy").value_or(""), "sandbox");
  // The object itself, straight from the local store.
  auto stored = AWSHelpers::DownloadFileFromS3WithBucket(fmt::format("documents/{}/{}", t.fb, id),
                                                         AWSHelpers::ApplicationBucket());
  // Fatal, because the next line dereferences the result.
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, kPDF);

  // Whatever type a document is served as, the browser never runs it with the site's rights.
  struct Served {
    const char* uploadedAs;
    std::string body;
    const char* contentType;
  };
  // HTML keeps its own type and depends on the sandbox header alone, while SVG and other XML,
  // which can carry scripts too, are turned into text/plain. The bodies must come back unchanged
  // in each case.
  const std::vector<Served> served = {
      {"text/html", "<html><script>fetch('/api/volunteer')</script></html>", "text/html"},
      {"image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>", "text/plain"},
      {"text/xml", "<?xml version='1.0'?><x/>", "text/plain"},
  };
  // The three documents share the name "Doc", so the type in the failure text is what tells the
  // rounds apart.
  for (const auto& d : served) {
    auto made = world().client(t.staff).call("GET", base(t) + "/Doc/create");
    ASSERT_EQ(made.status, 200) << d.uploadedAs;
    const int64_t docID = json(made)["id"].get<int64_t>();
    ASSERT_EQ(upload(t.staff, t, docID, d.body, d.uploadedAs).status, 204) << d.uploadedAs;
    auto got = world().client(t.staff).call("GET", fmt::format("{}/{}", base(t), docID));
    ASSERT_EQ(got.status, 200) << d.uploadedAs;
    EXPECT_EQ(got.body, d.body) << d.uploadedAs;
    EXPECT_EQ(got.header("Content-Type").value_or(""), d.contentType) << d.uploadedAs;
    EXPECT_EQ(got.header("Content-Security-Policy").value_or(""), "sandbox") << d.uploadedAs;
    EXPECT_EQ(got.header("X-Content-Type-Options").value_or(""), "nosniff") << d.uploadedAs;
  }

  // A second document of the same name keeps its own file.
  auto second = world().client(t.staff).call("GET", base(t) + "/Safety%20Plan/create");
  const int64_t id2 = json(second)["id"].get<int64_t>();
  ASSERT_EQ(upload(t.staff, t, id2, "other", "text/plain").status, 204);
  // The first document is read again after the upload to the second. Had the key been built from
  // the name, both would share one object and this would return "other".
  EXPECT_EQ(world().client(t.staff).call("GET", fmt::format("{}/{}", base(t), id)).body, kPDF);

  // Quotes and control characters of a name never reach the header unescaped.
  auto odd = world().client(t.staff).call("GET", base(t) + "/a%22b%5Cc%0Dd.txt/create");
  ASSERT_EQ(odd.status, 200);
  const int64_t oddID = json(odd)["id"].get<int64_t>();
  ASSERT_EQ(upload(t.staff, t, oddID, "hello", "application/octet-stream").status, 204);
  auto oddDl = world().client(t.staff).call("GET", fmt::format("{}/{}", base(t), oddID));
  // The path decodes to a"b\c, a carriage return and d.txt. The quote, the backslash and the
  // control character are dropped, which leaves abcd.txt, and the extension of the type is then
  // added although the name already ends in it: abcd.txt.txt.
  EXPECT_EQ(oddDl.header("Content-Disposition").value_or(""), "inline; filename=\"abcd.txt.txt\"");
  // Uploaded as application/octet-stream, the document is nevertheless served as text.
  EXPECT_EQ(oddDl.header("Content-Type").value_or(""), "text/plain");

  // No form field "file": 400.
  EXPECT_EQ(world()
                .client(t.staff)
                .call("POST", fmt::format("{}/{}/upload", base(t), id), "--b\r\n\r\n--b--\r\n",
                      {{"Content-Type", "multipart/form-data; boundary=b"}})
                .status,
            400);
}

TEST_F(PoliciesE2E, GuardChainAndRightsMatrix) {
  // The staff member holds all four permissions, so the codes of the first table come from the
  // guards on the document itself.
  auto t = tenant({kCreate, kDelete, kRequestReview, kViewReviews});
  const int64_t doc = create(t, "Handbook");
  // Without an upload the download answers 500, and the plain GET in the table below could not
  // reach its 200.
  ASSERT_EQ(upload(t.staff, t, doc, "text", "text/plain").status, 204);
  auto away = tenant({kCreate});
  const int64_t foreign = create(away, "Elsewhere");

  struct Case {
    std::string name;
    std::string path;
    int status;
  };
  // Three refusals with three codes: an id that is no number, an id without a document, and a
  // document that exists but belongs to another food bank than the one in the path. The unknown
  // document gets the same 403 as an existing one for which the volunteer has no rights row.
  const Case guards[] = {
      {"not an id", base(t) + "/abc/info", 400},
      {"unknown document", base(t) + "/999999999/info", 403},
      {"another food bank's", fmt::format("{}/{}/info", base(t), foreign), 401},
  };
  for (const auto& c : guards) EXPECT_EQ(world().client(t.staff).call("GET", c.path).status, c.status) << c.name;

  // The same member with no rights row, rights 0 and rights 1 (holding every permission).
  auto v = member(t.fb);
  // With these grants the permission check lets the volunteer through to deletion, the review list
  // and review requests, so the codes there show the effect of the rights row.
  world().grant(v.id, t.fb, {kDelete, kRequestReview, kViewReviews});
  const std::string d = fmt::format("{}/{}", base(t), doc);
  // array() is spelled out because nlohmann decides between array and object from the shape of a
  // braced list.
  const nlohmann::ordered_json oneRequest = nlohmann::ordered_json::array({{{"volunteer_id", v.id}, {"review_by", 5}}});
  // Sends each route as v with the body it needs: a form for the upload, a valid list for the
  // review request, nothing for the rest. With an empty body those two could be refused for their
  // content instead of the rights.
  auto call = [&](const std::string& method, const std::string& path) {
    if (path.ends_with("/upload")) return upload(v, t, doc, "x", "text/plain").status;
    if (path.ends_with("/requestReview")) return world().client(v).call(method, path, oneRequest).status;
    return world().client(v).call(method, path).status;
  };
  struct Route {
    std::string method, path;
    // The codes expected in the three passes below, in the order in which the passes run.
    int noRow, zero, read;
  };
  // Rights 0 gives 401 on every route, unlike the 403 of a missing row. With rights 1 the
  // volunteer may read, acknowledge and request reviews, while the upload and the deletion ask for
  // more and fall back to 403. The document therefore outlives all three passes, which the later
  // rows and passes need.
  const Route routes[] = {
      {"GET", d + "/info", 403, 401, 200},       {"GET", d, 403, 401, 200},
      {"PUT", d + "/review", 403, 401, 204},     {"GET", d + "/review", 403, 401, 200},
      {"GET", d + "/reviews", 403, 401, 200},    {"POST", d + "/upload", 403, 401, 403},
      {"DELETE", d, 403, 401, 403},              {"PUT", d + "/requestReview", 403, 401, 204},
  };
  // This pass has to run before rights() inserts the row, since it tests the row's absence.
  for (const auto& r : routes) EXPECT_EQ(call(r.method, r.path), r.noRow) << "no row " << r.method << " " << r.path;
  rights(doc, v.id, 0);
  for (const auto& r : routes) EXPECT_EQ(call(r.method, r.path), r.zero) << "rights 0 " << r.method << " " << r.path;
  // An UPDATE, as the row with 0 already exists and rights() would try to insert a second one for
  // the same pair.
  world().exec("UPDATE `{s}`.DocumentPermissions SET permissions = 1 WHERE documentID = ? AND volunteerID = ?", doc,
               v.id);
  for (const auto& r : routes) EXPECT_EQ(call(r.method, r.path), r.read) << "rights 1 " << r.method << " " << r.path;
  // Nothing the reader was refused happened.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.Documents WHERE id = ? AND deletedAt IS NULL", doc), 1);
  // count() hands back the selected column here, not a number of rows. The uploader is still the
  // staff member, so the refused uploads of v left no trace.
  EXPECT_EQ(world().count("SELECT uploader FROM `{s}`.Documents WHERE id = ?", doc), t.staff.id);

  // Permissions stand before the rights: the creator without 55 may not list reviews.
  auto creatorOnly = tenant({kCreate});
  // Creating the document gives the creator rights 2 on it, so the two 403 below can only come
  // from the permissions 55 and 57 that this tenant lacks.
  const int64_t own = create(creatorOnly, "Own");
  EXPECT_EQ(world().client(creatorOnly.staff).call("GET", fmt::format("{}/{}/reviews", base(creatorOnly), own)).status,
            403);
  EXPECT_EQ(world().client(creatorOnly.staff).call("DELETE", fmt::format("{}/{}", base(creatorOnly), own)).status, 403);
}

TEST_F(PoliciesE2E, DeletedDocumentsAnswer404UnlessShown) {
  auto t = tenant({kCreate, kDelete});
  const int64_t doc = create(t, "Old");
  const std::string d = fmt::format("{}/{}", base(t), doc);
  ASSERT_EQ(world().client(t.staff).call("DELETE", d).status, 204);
  // Deletion keeps the row and stamps it with a time. The window of 60 seconds accepts the moment
  // of the call and rules out an older or zero stamp.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.Documents WHERE id = ? AND deletedAt >= ?", doc,
                          std::time(nullptr) - 60),
            1);
  // The guard counts a deletion from the next second on; move it into the past rather than wait.
  world().exec("UPDATE `{s}`.Documents SET deletedAt = deletedAt - 5 WHERE id = ?", doc);
  // Nothing was ever uploaded to this document, and its download would answer 500 if it were live.
  // The 404 shows that the deletion is checked before the file is looked for.
  for (const std::string& path : {d + "/info", d, d + "/review"}) {
    EXPECT_EQ(world().client(t.staff).call("GET", path).status, 404) << path;
  }
  EXPECT_EQ(world().client(t.staff).call("PUT", d + "/review").status, 404);
  // The first value decodes to " TRUE " with a space on either side: blanks are trimmed and case
  // is ignored. "1" counts as true as well, but "yes" further down does not and leaves the 404 in
  // place.
  for (const char* q : {"?showDeleted=%20TRUE%20", "?showDeleted=1"}) {
    auto r = world().client(t.staff).call("GET", d + "/info" + q);
    ASSERT_EQ(r.status, 200) << q;
    EXPECT_TRUE(json(r).contains("deleted_at")) << q;
  }
  EXPECT_EQ(world().client(t.staff).call("GET", d + "/info?showDeleted=yes").status, 404);
  auto all = json(world().client(t.staff).call("GET", base(t) + "/all"));
  for (const auto& x : all) EXPECT_NE(x["id"], doc);
}

TEST_F(PoliciesE2E, ReviewRequestsAndTheirRefusals) {
  auto t = tenant({kCreate, kRequestReview, kViewReviews});
  const int64_t doc = create(t, "Rules");
  const std::string d = fmt::format("{}/{}", base(t), doc);
  // Neither member has a rights row at this point; the counts of DocumentPermissions below build
  // on that.
  auto a = member(t.fb), b = member(t.fb);
  auto outsider = world().signedIn();
  auto pending = world().signedIn();
  // Unlike the outsider, this volunteer has a membership row, but one that is still waiting for
  // approval. The two cover both ways of not being a member in good standing.
  world().membership(pending.id, t.fb, {.approved = false, .pending = true});
  auto requests = [&] {
    return world().count("SELECT COUNT(*) FROM `{s}`.documentReviewRequests WHERE documentID = ?", doc);
  };
  using J = nlohmann::ordered_json;
  struct Refusal {
    std::string name;
    J body;
  };
  // An interval is either 0 or less, or at least a day: 86399 is one second short, and 1 fails
  // where 0 passes. In "one bad entry" and "not a member" a valid entry stands first, so a handler
  // that stored entries while still checking would leave a row behind and fail the count after the
  // loop. J{{"volunteer_id", a.id}} has the shape of a key and value pair and so becomes an
  // object, not a list.
  const Refusal refusals[] = {
      {"interval below a day", J::array({{{"volunteer_id", a.id}, {"review_by", 10}, {"expire_sec", 86399}}})},
      {"one bad entry", J::array({{{"volunteer_id", a.id}, {"expire_sec", 0}}, {{"volunteer_id", b.id}, {"expire_sec", 1}}})},
      {"not a member", J::array({{{"volunteer_id", a.id}}, {{"volunteer_id", outsider.id}}})},
      {"not approved", J::array({{{"volunteer_id", pending.id}}})},
      {"not an array", J{{"volunteer_id", a.id}}},
      {"a fraction", J::array({{{"volunteer_id", a.id}, {"review_by", 1.5}}})},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(world().client(t.staff).call("PUT", d + "/requestReview", r.body).status, 400) << r.name;
  }
  EXPECT_EQ(requests(), 0);
  // The one row is the creator's own; the refused requests gave nobody else access.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.DocumentPermissions WHERE documentID = ?", doc), 1);

  // 86400, 0 and -5 are accepted; "ID" in any case is read and ignored.
  const J ok = J::array({{{"Id", 77}, {"volunteer_id", a.id}, {"review_by", 1000}, {"expire_sec", 86400}},
                         {{"volunteer_id", b.id}, {"review_by", 2000}, {"expire_sec", -5}},
                         {{"volunteer_id", t.staff.id}, {"review_by", 3000}, {"expire_sec", 0}}});
  ASSERT_EQ(world().client(t.staff).call("PUT", d + "/requestReview", ok).status, 204);
  EXPECT_EQ(requests(), 3);
  // The volunteer had no row before: being asked for a review brings the right to read the
  // document, and no more than that.
  EXPECT_EQ(world().count("SELECT permissions FROM `{s}`.DocumentPermissions WHERE documentID = ? AND volunteerID = ?",
                          doc, a.id),
            1);
  // The creator's rights 2 stay 2; a second request replaces the first one's date and interval.
  EXPECT_EQ(world().count("SELECT permissions FROM `{s}`.DocumentPermissions WHERE documentID = ? AND volunteerID = ?",
                          doc, t.staff.id),
            2);
  ASSERT_EQ(world()
                .client(t.staff)
                .call("PUT", d + "/requestReview",
                      J::array({{{"volunteer_id", a.id}, {"review_by", 5000}, {"expire_sec", 172800}}}))
                .status,
            204);
  // Still three after the fourth accepted entry, so the row of a was replaced and not joined by
  // another.
  EXPECT_EQ(requests(), 3);
  // One sum checks both columns. Before the second request it was 1000 + 86400 = 87400; had only
  // the date been replaced it would be 91400, and with only the interval replaced 173800.
  EXPECT_EQ(world().count("SELECT reviewBy + expireFreq FROM `{s}`.documentReviewRequests WHERE documentID = ? AND "
                          "volunteerID = ?",
                          doc, a.id),
            5000 + 172800);

  // Everyone's status, with the reviewers' accounts.
  auto list = world().client(t.staff).call("GET", d + "/reviews");
  ASSERT_EQ(list.status, 200) << list.body;
  auto reviews = json(list);
  // The creator was among those asked and is listed like the other two.
  ASSERT_EQ(reviews.size(), 3u);
  for (const auto& r : reviews) {
    EXPECT_TRUE(r["review_required"].get<bool>());
    EXPECT_TRUE(r["overdue"].get<bool>());  // the due dates lie in 1970
    EXPECT_EQ(r["volunteer"]["id"], r["volunteer_id"]);
  }
}

TEST_F(PoliciesE2E, AcknowledgementsStatusAndPendingList) {
  auto t = tenant({kCreate, kRequestReview});
  const int64_t doc = create(t, "Privacy");
  const std::string d = fmt::format("{}/{}", base(t), doc);
  auto v = member(t.fb);
  const std::string pendingPath = base(t) + "/reviewRequired";
  // Nothing due: an empty array, not null.
  auto none = world().client(v).call("GET", pendingPath);
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]");

  // No request yet: the status is null.
  rights(doc, v.id, 1);
  // The row with rights 1 gets v past the guard, which answers 403 without one. The body is then a
  // plain JSON null with status 200, not a 404.
  auto status = world().client(v).call("GET", d + "/review");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "null");

  // The due date is 1 January 2100. That the request is pending all the same shows that the list
  // goes by the missing review and does not wait for the date.
  ASSERT_EQ(world()
                .client(t.staff)
                .call("PUT", d + "/requestReview", nlohmann::ordered_json::array({{{"volunteer_id", v.id}, {"review_by", 4102444800}}}))
                .status,
            204);
  auto due = json(world().client(v).call("GET", pendingPath));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["document_id"], doc);
  EXPECT_EQ(due[0]["document"]["name"], "Privacy");
  // The field is absent until there is a review; it appears further down with the value 1000.
  EXPECT_FALSE(due[0].contains("last_review"));
  // Visible in the member's list now.
  auto all = json(world().client(v).call("GET", base(t) + "/all"));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["id"], doc);

  // Two acknowledgements in one upload period record one review.
  EXPECT_EQ(world().client(v).call("PUT", d + "/review", "", {{"User-Agent", "policy-test/1"}}).status, 204);
  // The repeat is answered with 204 too, but sent without the test's User-Agent, so the query
  // below can tell which of the two was kept.
  EXPECT_EQ(world().client(v).call("PUT", d + "/review").status, 204);
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.documentReviews WHERE documentID = ? AND volunteerID = ? AND "
                          "userAgent = 'policy-test/1' AND clientAddress = '127.0.0.1'",
                          doc, v.id),
            1);
  // Counted again without the agent and address, since a second row from the other call would
  // escape the narrower query.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.documentReviews WHERE documentID = ?", doc), 1);
  EXPECT_EQ(world().client(v).call("GET", pendingPath).body, "[]");
  auto mine = json(world().client(v).call("GET", d + "/review"));
  EXPECT_FALSE(mine["review_required"].get<bool>());
  EXPECT_FALSE(mine["overdue"].get<bool>());
  EXPECT_TRUE(mine.contains("review_time"));

  // A new upload makes every earlier review stop counting (a review at the upload second too).
  world().exec("UPDATE `{s}`.documentReviews SET reviewTime = 1000 WHERE documentID = ?", doc);
  world().exec("UPDATE `{s}`.Documents SET uploadTime = 1000 WHERE id = ?", doc);
  // Review and upload now both stand at 1000. A review has to be later than the upload to count,
  // so an equal time leaves the document pending, while the old review is still reported as the
  // last one.
  due = json(world().client(v).call("GET", pendingPath));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["last_review"], 1000);
  EXPECT_EQ(due[0]["document_update"], 1000);
  EXPECT_TRUE(json(world().client(v).call("GET", d + "/review"))["review_required"].get<bool>());

  // A repeating request falls due again once its interval has run out, inclusive.
  world().exec("UPDATE `{s}`.Documents SET uploadTime = 0 WHERE id = ?", doc);
  world().exec("UPDATE `{s}`.documentReviewRequests SET expireFreq = 86400 WHERE documentID = ?", doc);
  // Taken once, so both review times below are measured from the same second.
  const int64_t now = std::time(nullptr);
  // The review is 86280 seconds old, 120 short of the interval; that margin is the time the next
  // request has before the answer would change. The upload time was set to 0 first, so that the
  // interval alone decides.
  world().exec("UPDATE `{s}`.documentReviews SET reviewTime = ? WHERE documentID = ?", now - 86400 + 120, doc);
  EXPECT_EQ(world().client(v).call("GET", pendingPath).body, "[]");
  // Exactly 86400 seconds old, and older still by the time the server looks, so this side of the
  // limit needs no margin.
  world().exec("UPDATE `{s}`.documentReviews SET reviewTime = ? WHERE documentID = ?", now - 86400, doc);
  EXPECT_EQ(json(world().client(v).call("GET", pendingPath)).size(), 1u);
  // ... and the next acknowledgement is recorded.
  EXPECT_EQ(world().client(v).call("PUT", d + "/review").status, 204);
  // The first review, moved back in time, and the new one: an acknowledgement after the interval
  // adds a row instead of changing the old one.
  EXPECT_EQ(world().count("SELECT COUNT(*) FROM `{s}`.documentReviews WHERE documentID = ?", doc), 2);
}

}  // namespace
