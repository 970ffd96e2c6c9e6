// Staff slideshow routes: create, list, edit, delete, live-queue slides; slide pictures and the
// slideshow shown on a display.
#include <algorithm>

#include <fmt/format.h>

#include "AWSHelpers/s3_helper.h"
#include "accounts/permission_check.h"
#include "accounts/records/permissions.h"
#include "accounts/records/volunteer.h"
#include "base/clock.h"
#include "base/random.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "core/uploaded_file.h"
#include "observability/logging/logging.h"
#include "slideshows/SlideShowClient.h"
#include "slideshows/routes/answer.h"
#include "slideshows/routes/routes.h"
#include "slideshows/slideshow.h"

namespace slideshows {

namespace {

using J = nlohmann::ordered_json;

// Reloads and answers the slideshow; false (after answering 500) when the reload failed.
bool answerReloaded(http::Context& c, int status, SlideShow& s, const logging::Msg& failLog) {
  // On failure the 500 is already written, so a caller must not answer again after false.
  if (auto st = s.LoadSlidesFromDB(); !st) {
    core::AbortLogged(c, 500, failLog, "slideshow_id", s.ID, "error", st.error());
    return false;
  }
  c.JSON(status, J(s));
  return true;
}

struct liveQueueSlideRequest {
  // Optional, so that a missing position can be told from 0, which is a usable position.
  std::optional<int> Pos;
  // A duration left at 0 is below the handler's minimum of 5 and so ends in a 400.
  int DurationSeconds = 0;
};
// Both a missing "pos" and an explicit null leave Pos empty; a present value has to pass intValue.
void from_json(const J& j, liveQueueSlideRequest& r) {
  if (auto it = http::bindimpl::findField(j, "pos"); it != j.end() && !it->is_null()) r.Pos = http::intValue<int>(*it, "pos");
  r.DurationSeconds = http::intField<int>(j, "duration_seconds");
}

}  // namespace

// Meant to run after the rows are gone. By then the database change stands, so a storage error is
// logged with the paths and the caller still answers success.
void deleteOrphanSlideObjects(http::Context& c, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  if (auto st = AWSHelpers::DeleteSlidesFromS3(paths); !st) {
    logging::Error(c.Ctx(), "Slides were deleted but their S3 objects were not", "paths", J(paths), "error", st.error());
  }
}

// Binds a whole SlideShow from the body, then overwrites the fields the client may not choose
// before inserting, and answers with the stored state.
void CreateNewSlideShow(http::Context& c) {
  if (!accounts::getVolunteerObjectForRequst(c)) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto body = c.BindJSON<SlideShow>();
  if (!body) return core::AbortLogged(c, 400, "Error binding post body to slideshow json", "error", body.error());
  SlideShow s = std::move(*body);
  // The owner comes from the request's selected food bank, whatever the body said.
  s.FoodbankID = fbID;
  s.ID = 0;
  // Ids, picture paths and formats from the body are dropped, so a new slideshow cannot refer to
  // existing rows or to a stored picture. Pictures arrive later through HandleNewSlideUploaded.
  for (auto& slide : s.Slides) {
    slide.ID = 0;
    slide.ImgPath.clear();
    slide.Format.clear();
  }
  // InsertSlideShow reports a duplicate name as ErrSlideshowNameTaken itself, unlike
  // UpdateSlideShow, whose raw database error has to be tested with isDuplicateKey.
  if (auto st = s.InsertSlideShow(); !st) {
    if (st.error() == ErrSlideshowNameTaken) return answerError(c, 409, ErrSlideshowNameTaken.message);
    return core::AbortLogged(c, 500, "Error inserting slideshow framework into db", "error", st.error());
  }
  // Reloaded so that the answer shows the slides as stored, not as they were sent.
  if (auto st = s.LoadSlidesFromDB(); !st) {
    return core::AbortLogged(c, 500, "Error loading fresh slides from DB", "error", st.error());
  }
  c.JSON(200, J(s));
}

void GetAllSlideshowsForFB_HTTP(http::Context& c) {
  if (!accounts::getVolunteerObjectForRequst(c)) return;
  auto list = GetAllSlideshowsForFB_DB(core::RequestFoodbankID(c));
  if (!list) return core::AbortLogged(c, 500, "Error getting slideshows for foodbank", "error", list.error());
  // Slides are loaded one slideshow at a time. The first failure ends the request with 500, so the
  // client never gets a list with some slideshows unfilled.
  for (auto& s : *list) {
    if (auto st = s.LoadSlidesFromDB(); !st) {
      return core::AbortLogged(c, 500, "Error populating slides for slideshow", "slideshow_id", s.ID, "error",
                               st.error());
    }
  }
  c.JSON(200, J(*list));
}

// The slideshow to change is named by the ID in the body. The stored row decides who owns it, and
// only then is the body's version validated and written.
void handleUpdateSlideshow_HTTP(http::Context& c) {
  if (!accounts::getVolunteerObjectForRequst(c)) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto body = c.BindJSON<SlideShow>();
  if (!body) return core::AbortLogged(c, 400, "Error getting slideshow from json", "error", body.error());
  SlideShow s = std::move(*body);
  auto stored = GetSlideShowDB(s.ID);
  // ErrNoRows is let through here, so that a missing slideshow and one of another food bank get
  // the same 404 below.
  if (!stored && stored.error() != database::ErrNoRows) {
    return core::AbortLogged(c, 500, "Error getting slideshow", "error", stored.error());
  }
  if (!stored || stored->FoodbankID != fbID) {
    return core::AbortLogged(c, 404, logging::Level::Warn,
                             "Slideshow update for a slideshow the selected foodbank does not own", "slideshow_id",
                             s.ID, "selected_foodbank_id", fbID);
  }
  // Set before verify and UpdateSlideShow, so both work with the stored owner and not with a value
  // from the body.
  s.FoodbankID = stored->FoodbankID;
  // The reason for the refusal goes to the client as plain text, so the messages verify returns
  // are visible to users.
  if (auto st = s.verify(); !st) {
    logging::Warn(c.Ctx(), "Slideshow is not valid", "error", st.error());
    c.String(400, fmt::format("slideshow is not valid. {}\n", st.error().message));
    c.Abort();
    return;
  }
  s.Updated = base::NowUnix();
  // On success this holds the picture paths of slides the update removed, which are no longer
  // needed in storage.
  auto removed = s.UpdateSlideShow();
  if (!removed) {
    // Renaming to a name already in use shows up as a duplicate key and is a 409, not a server
    // error.
    if (isDuplicateKey(removed.error())) return answerError(c, 409, ErrSlideshowNameTaken.message);
    return core::AbortLogged(c, 500, "Error updating slideshow", "error", removed.error());
  }
  // Comes after the successful update: deleting first would lose the pictures of slides that a
  // failed update keeps.
  deleteOrphanSlideObjects(c, *removed);
  if (auto st = s.LoadSlidesFromDB(); !st) {
    return core::AbortLogged(c, 500, "Error loading slides from DB", "error", st.error());
  }
  c.JSON(200, J(s));
}

// Deletes the rows first and the pictures after. The answer is 204 even when the pictures could
// not be removed, since the slideshow itself is gone.
void handleDeleteSlideshow_HTTP(http::Context& c) {
  if (!accounts::getVolunteerObjectForRequst(c)) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "sID");
  if (!id) return core::AbortLogged(c, 400, "Error getting slideshow ID path param as int", "error", id.error());
  auto s = GetSlideShowDB(*id);
  if (!s && s.error() != database::ErrNoRows) {
    return core::AbortLogged(c, 500, "Error getting slideshow", "error", s.error());
  }
  // A slideshow of another food bank looks the same to the client as one that does not exist.
  if (!s || s->FoodbankID != fbID) return c.AbortWithStatus(404);
  auto removed = s->DeleteSlideshow();
  if (!removed) return core::AbortLogged(c, 500, "Error deleting slideshow", "error", removed.error());
  deleteOrphanSlideObjects(c, *removed);
  c.Status(204);
}

// Places a live queue slide at the given position or at the end, and answers 201 with the whole
// reloaded slideshow.
void handleAddLiveQueueSlide_HTTP(http::Context& c) {
  if (!accounts::getVolunteerObjectForRequst(c)) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  // The path segment is called "name" but carries the slideshow's id here; the raw text is kept
  // for the log.
  const std::string raw = c.Param("name");
  auto id = core::parseDecimalInt64(raw);
  if (!id || *id <= 0) {
    logging::Warn(c.Ctx(), "Invalid slideshow id for live queue slide", "raw", raw);
    return answerError(c, 400, "invalid slideshow id");
  }
  auto req = c.BindJSON<liveQueueSlideRequest>();
  if (!req) {
    logging::Error(c.Ctx(), "Error reading live queue slide request", "error", req.error());
    return answerError(c, 400, "invalid request");
  }
  // Both bounds are allowed: 5 and 300 pass, 4 and 301 are refused.
  if (req->DurationSeconds < 5 || req->DurationSeconds > 300) {
    return answerError(c, 400, "duration must be between 5 and 300 seconds");
  }
  auto s = GetSlideShowDB(*id);
  if (!s) {
    logging::Error(c.Ctx(), "Error loading slideshow for live queue slide", "slideshow_id", *id, "error", s.error());
    return answerError(c, 404, "slideshow not found");
  }
  if (s->FoodbankID != fbID) {
    return core::AbortLogged(c, 403, logging::Level::Warn, "Live queue slide requested for another foodbank's slideshow",
                             "slideshow_foodbank_id", s->FoodbankID, "selected_foodbank_id", fbID);
  }
  int pos = 0;
  // Zero or more is used as sent. A missing, null or negative position means the end: with pos -1,
  // NextSlidePosition_DB supplies the value.
  if (req->Pos && *req->Pos >= 0) {
    pos = *req->Pos;
  } else {
    auto next = NextSlidePosition_DB(*id);
    if (!next) {
      return core::AbortLogged(c, 500, "Error finding end position for live queue slide", "slideshow_id", *id, "error",
                               next.error());
    }
    pos = *next;
  }
  if (auto st = InsertLiveQueueSlide_DB(*id, fbID, pos, req->DurationSeconds); !st) {
    return core::AbortLogged(c, 500, "Error inserting live queue slide", "slideshow_id", *id, "error", st.error());
  }
  // The slideshow was read before the insert, so it has to be reloaded for the answer to contain
  // the new slide.
  answerReloaded(c, 201, *s, "Error reloading slideshow after live queue insert");
}

// ---- slide pictures ------------------------------------------------------------------------------

base::Result<bool> VerifyVolunteerHasPermissionToModifySlide(http::Context& c, int64_t slideID, int64_t fbID) {
  // Placement is checked first: a slide outside the food bank's slideshows gives false without any
  // permission lookup. An error means the question could not be decided, which callers must keep
  // apart from a plain false.
  auto placed = VerifySlideBelongsToFB(slideID, fbID);
  if (!placed) return base::Fail(placed.error());
  if (!*placed) return false;
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return base::Fail("Volunteer object is nil");
  auto group = vol->getPermissionGroupAsPtr(fbID);
  if (!group) return base::Fail(group.error());
  // Either permission is enough, but both are looked up, so a failed second lookup is an error
  // even when the first one said yes.
  auto create = accounts::checkPermission_DB(vol->ID, *group, fbID, accounts::PERMISSION_CREATE_SLIDESHOW);
  if (!create) return base::Fail(create.error());
  auto update = accounts::checkPermission_DB(vol->ID, *group, fbID, accounts::PERMISSION_UPDATE_SLIDESHOW);
  if (!update) return base::Fail(update.error());
  return *create || *update;
}

namespace {

// Returns its own copy of the bytes in the "file" field. A missing field and unreadable data both
// come back as errors, which the caller answers with 400.
base::Result<std::string> readUploadedSlideFile(http::Context& c) {
  auto file = c.FormFile("file");
  if (!file) return base::Fail(file.error());
  auto data = (*file)->Data();
  if (!data) return base::Fail(data.error());
  return std::string(*data);
}

// Each stored picture gets a key of its own, so a replacement never overwrites an object that a
// transaction which does not commit still points at.
base::Result<std::string> freshSlideKey(int64_t slideID) {
  uint8_t buf[8];
  if (auto st = base::RandomBytes(buf, sizeof buf); !st) return base::Fail(st.error());
  std::string suffix;
  // Two digits per byte keep the suffix at 16 characters: byte 10 becomes "0a", not "a". Slide 42
  // gets a key such as slides/42-0a1b2c3d4e5f6071.png.
  for (uint8_t b : buf) suffix += fmt::format("{:02x}", b);
  return fmt::format("slides/{}-{}.png", slideID, suffix);
}

// Deletes one object and only logs a failure, because its callers have already settled the outcome
// of the request.
void removeObject(http::Context& c, const std::string& key) {
  if (auto st = AWSHelpers::DeleteFileFromS3(key); !st) {
    logging::Warn(c.Ctx(), "Replaced slide image but failed to delete the old object", "path", key, "error", st.error());
  }
}

}  // namespace

// Replaces a slide's picture. If several slideshows share the slide, only the one named by
// slideshowID changes: it gets a new slide row. The database work runs in one transaction, while
// the storage upload cannot be rolled back and is undone by Cleanup instead. The old picture is
// deleted last, after the commit.
void HandleNewSlideUploaded(http::Context& c) {
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto slideID = core::getPathParamAsInt64(c, "id");
  if (!slideID) return core::AbortLogged(c, 400, "Error casting slide id", "error", slideID.error());
  // Stays empty when the query value is absent or blank. It is required only for a shared slide,
  // but whenever given it must be a slideshow that uses the slide.
  std::optional<int64_t> named;
  if (auto q = c.Query("slideshowID"); q && !q->empty()) {
    auto v = core::parseDecimalInt64(*q);
    if (!v || *v < 1) return answerError(c, 400, "invalid slideshowID");
    named = *v;
  }
  auto allowed = VerifyVolunteerHasPermissionToModifySlide(c, *slideID, fbID);
  // A check that failed to run is 424; a check that ran and said no is 401.
  if (!allowed) return core::AbortLogged(c, 424, "Error verifying user can modify slide", "error", allowed.error());
  if (!*allowed) {
    return core::AbortLogged(c, 401, logging::Level::Warn, "Volunteer does not have permission to modify slide",
                             "username", vol->UserName, "slide_id", *slideID);
  }
  auto slide = GetSlide_DB(*slideID);
  if (!slide) {
    return core::AbortLogged(c, 500, "Error loading slide for image replace", "slide_id", *slideID, "error",
                             slide.error());
  }
  // Tested before the upload is read, so slide kinds without a picture are refused early.
  if (!slide->HasImage()) return answerError(c, 400, "this slide has no image");
  auto bytes = readUploadedSlideFile(c);
  if (!bytes) return core::AbortLogged(c, 400, "Error getting uploaded file", "error", bytes.error());
  // The hash covers the bytes as uploaded, not the PNG they are converted to below.
  const std::string hash = calculateSHA256ForSlide(*bytes);

  auto tx = database::GetTx();
  if (!tx) return core::AbortLogged(c, 500, "Error getting transaction", "error", tx.error());
  std::optional<std::string> uploadedKey;  // deleted again unless the transaction commits
  bool committed = false;
  // Runs on each return from here on. It holds references, so it sees a key stored later, and it
  // is declared after tx and uploadedKey, so it is destroyed before them. When nothing was
  // committed it rolls back first and then removes the new object.
  struct Cleanup {
    http::Context& c;
    database::Tx& tx;
    std::optional<std::string>& key;
    bool& committed;
    ~Cleanup() {
      if (committed) return;
      (void)tx.Rollback();
      if (key) removeObject(c, *key);
    }
  } cleanup{c, *tx, uploadedKey, committed};

  // Read inside the transaction that also makes the change; the result decides between changing
  // the slide in place and copying it.
  auto using_ = slideshowsUsingSlide_TX(*slideID, fbID, *tx);
  if (!using_) return core::AbortLogged(c, 500, "Error reading slideshows that use slide", "error", using_.error());
  if (named && std::find(using_->begin(), using_->end(), *named) == using_->end()) {
    return answerError(c, 404, ErrSlideNotInSlideshow.message);
  }
  SlideShowSlide target = *slide;
  // By the time of the loop below this has at most one id: two or more users either return early
  // or narrow it to the named slideshow.
  std::vector<int64_t> touched = *using_;
  bool copied = false;
  // Copy on write. Say slide 7 is in slideshows 3 and 5 and slideshowID is 5: a new row, say 12,
  // is inserted, slideshow 5 is pointed at it, and slideshow 3 keeps slide 7 with its old picture.
  if (using_->size() >= 2) {
    if (!named) return answerError(c, 409, "this slide is shared by more than one slideshow; slideshowID is required");
    // The row starts without a picture path; updateSlideImage_TX fills it in later in the same
    // transaction.
    SlideShowSlide copy{.Kind = std::string(kKindImage), .Format = "png"};
    if (auto st = copy.insertSlideRow_TX(*tx); !st) {
      return core::AbortLogged(c, 500, "Error creating copy-on-write slide", "error", st.error());
    }
    if (auto st = repointSlideJoin_TX(*named, *slideID, copy.ID, fbID, *tx); !st) {
      return core::AbortLogged(c, 500, "Error repointing slideshow at copy-on-write slide", "error", st.error());
    }
    target = copy;
    touched = {*named};
    copied = true;
  }
  // Built from the target's id, so a copied slide's picture is filed under the new row and not the
  // shared one.
  auto key = freshSlideKey(target.ID);
  if (!key) return core::AbortLogged(c, 500, "Error converting and uploading slide", "slide_id", target.ID, "error", key.error());
  // Converting before uploading means a file that is not a usable picture leaves nothing in
  // storage.
  auto png = AWSHelpers::ConvertImage(*bytes);
  if (!png) {
    return core::AbortLogged(c, 500, "Error converting and uploading slide", "slide_id", target.ID, "error", png.error());
  }
  if (auto st = AWSHelpers::UploadFileToS3(*png, *key); !st) {
    return core::AbortLogged(c, 500, "Error converting and uploading slide", "slide_id", target.ID, "error", st.error());
  }
  // From here until the commit, leaving the function deletes the uploaded object.
  uploadedKey = *key;
  if (auto st = updateSlideImage_TX(target.ID, fbID, *key, hash, "png", *tx); !st) {
    return core::AbortLogged(c, 500, "Error updating slide image", "slide_id", target.ID, "hash", hash, "error",
                             st.error());
  }
  const int64_t now = base::NowUnix();
  // Gives the affected slideshow a new time in the same transaction, so picture and timestamp
  // change together or not at all.
  for (int64_t ss : touched) {
    if (auto st = touchSlideshow_TX(ss, fbID, now, *tx); !st) {
      return core::AbortLogged(c, 500, "Error updating slideshows that use this slide", "error", st.error());
    }
  }
  // A failed commit returns with committed still false, so Cleanup removes the new picture.
  if (auto st = tx->Commit(); !st) return core::AbortLogged(c, 500, "Error commiting change to slide", "error", st.error());
  // Must follow the commit directly: otherwise Cleanup would delete the picture the slide now
  // points at.
  committed = true;
  // After a copy the old picture still belongs to the original slide and must stay. An empty path
  // means the slide had no stored picture yet.
  if (!copied && !slide->ImgPath.empty() && slide->ImgPath != *key) removeObject(c, slide->ImgPath);
  // For a copied slide this is the new row's id, not the one in the request path, so the client
  // has to continue with the returned id.
  c.JSON(202, J{{"slide_id", target.ID}});
}

// Checks that the slide is placed in a slideshow of the selected food bank before loading it, then
// relays the stored bytes.
void HandleDownloadSlideShowSlideByAdmin_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto id = core::getPathParamAsInt64(c, "id");
  if (!id) return core::AbortLogged(c, 400, "Error converting id to int", "error", id.error());
  auto placed = VerifySlideBelongsToFB(*id, fbID);
  if (!placed) return core::AbortLogged(c, 500, "Error verifying slide and fb are realted", "error", placed.error());
  if (!*placed) {
    return core::AbortLogged(c, 401, logging::Level::Warn, "Foodbank is not authorized to access slide", "foodbank_id",
                             fbID, "slide_id", *id);
  }
  auto slide = GetSlide_DB(*id);
  if (!slide) return core::AbortLogged(c, 500, "Unable to find slide with ID", "slide_id", *id, "error", slide.error());
  // A slide without a picture is a valid slide, so it gets an empty 204 and not an error.
  if (!slide->HasImage()) return c.AbortWithStatus(204);
  auto bytes = AWSHelpers::DownloadSlideFromS3(slide->ImgPath);
  if (!bytes) return core::AbortLogged(c, 503, "Failed to get slide from S3", "error", bytes.error());
  // The stored bytes are whatever was uploaded: labelled an image, never run as a page.
  core::setUploadedFileHeaders(c);
  c.Data(200, slide->ContentType(), *bytes);
}

// Loads both sides, checks that they belong together, completes the slides and their hashes, and
// only then updates the display's slideshow.
void SetActiveSlideShowOnClient_HTTP(http::Context& c) {
  const int64_t fbID = core::RequestFoodbankID(c);
  auto sID = core::getPathParamAsInt64(c, "sID");
  if (!sID) return core::AbortLogged(c, 400, "Error converting slideshow id to number", "error", sID.error());
  auto cID = core::getPathParamAsInt64(c, "cID");
  if (!cID) return core::AbortLogged(c, 400, "Error converting client id to number", "error", cID.error());
  auto client = GetSlideshowClientViaID(*cID);
  auto s = GetSlideShowDB(*sID);
  if (!client) return core::AbortLogged(c, 500, "Error getting slideshow client via ID", "error", client.error());
  if (!s) return core::AbortLogged(c, 500, "Error getting slideshow via ID", "error", s.error());
  // Both must belong to the selected food bank. Slideshow and display of food bank 4 are still
  // refused while food bank 9 is selected.
  if (s->FoodbankID != client->FoodbankID || s->FoodbankID != fbID) {
    return core::AbortLogged(c, 403, logging::Level::Warn, "Attempt to show slideshow from wrong foodbank on client",
                             "slideshow_foodbank_id", s->FoodbankID, "client_foodbank_id", client->FoodbankID);
  }
  // The slides have to be loaded before the next step, which computes hashes for those that lack
  // one.
  if (auto st = s->LoadSlidesFromDB(); !st) {
    return core::AbortLogged(c, 500, "Error loading slideshow slides from DB", "error", st.error());
  }
  if (auto st = s->CalcualteSlideHashesIfNotPresent(); !st) {
    return core::AbortLogged(c, 500, "Error calculating slide hashes", "error", st.error());
  }
  // Gets the slideshow with slides and hashes complete; a failure here is reported as 424, apart
  // from the 500 of the loading steps.
  if (auto st = UpdateSlideshowOnClient(*client, *s); !st) {
    return core::AbortLogged(c, 424, "Error updating slideshow on client", "error", st.error());
  }
  c.Status(202);
}

}  // namespace slideshows
