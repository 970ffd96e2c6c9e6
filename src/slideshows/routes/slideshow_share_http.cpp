// Cloning a slideshow and copying slides between slideshows of one food bank: both share the
// slide rows instead of copying pictures.
#include <set>

#include "accounts/permission_check.h"
#include "accounts/records/volunteer.h"
#include "core/abort.h"
#include "core/request_params.h"
#include "core/request_state.h"
#include "observability/logging/logging.h"
#include "slideshows/routes/answer.h"
#include "slideshows/routes/routes.h"
#include "slideshows/slideshow.h"

namespace slideshows {

namespace {

using J = nlohmann::ordered_json;

struct cloneSlideshowRequest {
  std::string Name;
};
// The 1024 limit only bounds the field while binding. The real rule of 1 to 60 characters is
// applied by validSlideshowName in the handler.
void from_json(const J& j, cloneSlideshowRequest& r) { r.Name = http::textField(j, "name", http::varchar(1024)); }

// The source slideshow and slides to copy; the target is in the path. An id left at 0 or an empty
// list is refused by the handler.
struct copySlidesRequest {
  int64_t SourceSlideshowID = 0;
  std::vector<int64_t> SlideIDs;
  // Empty means the client chose no position; the handler then passes -1.
  std::optional<int> Position;
};
void from_json(const J& j, copySlidesRequest& r) {
  r.SourceSlideshowID = http::intField<int64_t>(j, "source_slideshow_id");
  if (auto it = http::bindimpl::findField(j, "slide_ids"); it != j.end() && !it->is_null()) {
    // Checked before the loop, since iterating an object would otherwise walk its values as if
    // they were ids.
    if (!it->is_array()) http::refuseField("slide_ids", "must be a list");
    for (const auto& v : *it) r.SlideIDs.push_back(http::intValue<int64_t>(v, "slide_ids"));
  }
  // An explicit null counts as no position, the same as leaving the field out.
  if (auto it = http::bindimpl::findField(j, "position"); it != j.end() && !it->is_null()) {
    r.Position = http::intValue<int>(*it, "position");
  }
}

// The slideshow id carried by the shared ":name" segment; none when it is not a positive integer.
std::optional<int64_t> slideshowIDParam(http::Context& c) {
  // Text that is not a number, 0 and negative numbers all give none, which both handlers turn into
  // a 400.
  auto id = core::parseDecimalInt64(c.Param("name"));
  if (!id || *id < 1) return std::nullopt;
  return *id;
}

}  // namespace

// Makes a new slideshow in the selected food bank from the one in the path, under a name the
// client must supply. CloneSlideshow_DB does the work, and its errors choose the status.
void handleCloneSlideshow_HTTP(http::Context& c) {
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto source = slideshowIDParam(c);
  if (!source) return answerError(c, 400, "invalid slideshow id");
  auto req = c.BindJSON<cloneSlideshowRequest>();
  if (!req) return answerError(c, 400, "invalid request");
  // The checked result, not the raw text from the request, is what gets stored.
  auto name = validSlideshowName(req->Name);
  if (!name) return answerError(c, 400, "slideshow name must be 1 to 60 characters");
  auto clone = CloneSlideshow_DB(*source, fbID, *name);
  if (!clone) {
    // No rows means the source was not found for this food bank, a 404; a name already in use is a
    // 409.
    if (clone.error() == database::ErrNoRows) return answerError(c, 404, "slideshow not found");
    if (clone.error() == ErrSlideshowNameTaken) return answerError(c, 409, ErrSlideshowNameTaken.message);
    return core::AbortLogged(c, 500, "Error cloning slideshow", "slideshow_id", *source, "foodbank_id", fbID, "error",
                             clone.error());
  }
  // The clone already exists at this point, so a 500 from here does not mean that nothing was
  // created.
  if (auto st = clone->LoadSlidesFromDB(); !st) {
    return core::AbortLogged(c, 500, "Error loading cloned slideshow", "slideshow_id", clone->ID, "error", st.error());
  }
  logging::Info(c.Ctx(), "Slideshow cloned", "source_slideshow_id", *source, "slideshow_id", clone->ID, "foodbank_id",
                fbID, "volunteer_id", vol->ID);
  c.JSON(201, J(*clone));
}

// Refuses malformed requests before the database is involved, lets CopySlidesToSlideshow_DB place
// the slides, then answers with the landing position and the reloaded target.
void handleCopySlides_HTTP(http::Context& c) {
  auto vol = accounts::getVolunteerObjectForRequst(c);
  if (!vol) return;
  const int64_t fbID = core::RequestFoodbankID(c);
  auto target = slideshowIDParam(c);
  if (!target) return answerError(c, 400, "invalid slideshow id");
  auto req = c.BindJSON<copySlidesRequest>();
  if (!req) return answerError(c, 400, "invalid request");
  // From 1 to 200 slides are accepted per request; a list of 201 gets the same message as an empty
  // one.
  if (req->SourceSlideshowID <= 0 || req->SlideIDs.empty() || req->SlideIDs.size() > 200) {
    return answerError(c, 400, "choose a source slideshow and at least one slide");
  }
  if (req->SourceSlideshowID == *target) return answerError(c, 400, "slides are already in this slideshow");
  // The set finds repeats while the list keeps the client's order. For 4, 9, 4 the second 4 fails
  // to insert and the whole request is refused, not just the repeat.
  std::set<int64_t> seen;
  for (int64_t id : req->SlideIDs) {
    if (id < 1 || !seen.insert(id).second) return answerError(c, 400, "each slide may be listed once");
  }
  // Filled in by the copy when slides are already in the target, so that the answer can name them;
  // it is read only for that error.
  SlidesAlreadyInSlideshowError dup;
  auto landing = CopySlidesToSlideshow_DB(fbID, req->SourceSlideshowID, *target, req->SlideIDs,
                                          req->Position.value_or(-1), &dup);
  if (!landing) {
    if (landing.error() == ErrSlidesAlreadyInSlideshow) {
      // The ids go along with the message so that the client can show which slides clash.
      return c.AbortWithStatusJSON(409, J{{"error", dup.Error()}, {"slide_ids", dup.SlideIDs}});
    }
    if (landing.error() == ErrSlideNotCopyable) return answerError(c, 400, ErrSlideNotCopyable.message);
    if (landing.error() == database::ErrNoRows) return answerError(c, 404, "slideshow or slide not found");
    return core::AbortLogged(c, 500, "Error copying slides", "target_slideshow_id", *target, "source_slideshow_id",
                             req->SourceSlideshowID, "foodbank_id", fbID, "error", landing.error());
  }
  // Loaded only after the copy, so the answer describes the target with the new slides in it.
  auto s = GetSlideShowDB(*target);
  if (!s) {
    return core::AbortLogged(c, 500, "Error loading slideshow after copy", "slideshow_id", *target, "error", s.error());
  }
  if (auto st = s->LoadSlidesFromDB(); !st) {
    return core::AbortLogged(c, 500, "Error loading slideshow after copy", "slideshow_id", *target, "error", st.error());
  }
  logging::Info(c.Ctx(), "Slides copied between slideshows", "source_slideshow_id", req->SourceSlideshowID,
                "target_slideshow_id", *target, "slides", static_cast<int64_t>(req->SlideIDs.size()), "position",
                *landing, "foodbank_id", fbID, "volunteer_id", vol->ID);
  // Position is where the slides landed, which the client cannot know when it sent none.
  c.JSON(200, J{{"position", *landing}, {"slideshow", J(*s)}});
}

}  // namespace slideshows
