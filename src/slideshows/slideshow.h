/*
 * Models a slideshow as a list of slides ordered by position, and declares the steps that check,
 * compare, store and share it. SlideShow::verify puts an edited list in order and refuses clashing
 * positions, while calculateChangeInSlides splits such a list against the stored one into removed,
 * added and changed slides. Functions that take a Tx& work in a transaction the caller owns, so
 * their writes last only if the caller commits. Failures come back as base::Status or
 * base::Result, and the Err constants give the expected ones a fixed message and code.
 */
#pragma once
// Slideshows of image and live-queue slides, their storage, and the sharing of slide rows between
// slideshows of one food bank.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "database/database.h"

namespace slideshows {

inline const base::Error ErrSlideshowNameTaken{"a slideshow with that name already exists", "slideshow.name_taken"};
inline const base::Error ErrSlideNotInSlideshow{"slide is not part of that slideshow", "slideshow.slide_not_in"};
inline const base::Error ErrSlideNotCopyable{"live queue slides cannot be copied", "slideshow.not_copyable"};

// MySQL's error number for a duplicate entry in a unique key. isDuplicateKey compares an error's
// code with it, so a clash can be told from other database failures.
inline constexpr int kMySQLDuplicateKey = 1062;
bool isDuplicateKey(const base::Error& e);

inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindLiveQueue = "live_queue";

// One slide as it appears in a slideshow. An ID of 0 means it has no stored row to match yet, and
// calculateChangeInSlides treats it as new.
struct SlideShowSlide {
  int64_t ID = 0;
  int SlidePos = 0;
  int Duration = 0;
  std::string ImgPath;  // never in JSON
  int64_t SlideshowID = 0;
  std::string Hash;
  // May be empty, which counts as an image; read it through NormalisedKind() when the difference
  // matters.
  std::string Kind;
  std::string Format;  // never in JSON

  std::string NormalisedKind() const { return Kind.empty() ? std::string(kKindImage) : Kind; }
  // Goes through NormalisedKind(), so a slide with an empty kind has an image and one of kind
  // "live_queue" has none.
  bool HasImage() const { return NormalisedKind() == kKindImage; }
  // Anything other than exactly "webp", an empty format included, is served as PNG.
  std::string ContentType() const { return Format == "webp" ? "image/webp" : "image/png"; }
  // Compares only what an edit of the list can alter, plus the path. Slides that differ just in
  // hash, kind, format or slideshow ID are equal, so such a difference alone never puts a slide
  // among the changed ones.
  bool equals(const SlideShowSlide& o) const {
    return ID == o.ID && SlidePos == o.SlidePos && Duration == o.Duration && ImgPath == o.ImgPath;
  }
  base::Status CalculateHash(int64_t fbID, database::Tx& tx);
  base::Status InsertSlide(int64_t ssID, database::Tx& tx);
  base::Status insertSlideRow_TX(database::Tx& tx);
  base::Status UpdateSlide(int64_t ssID, int64_t fbID, database::Tx& tx) const;
};
void to_json(nlohmann::ordered_json& j, const SlideShowSlide& s);
void from_json(const nlohmann::ordered_json& j, SlideShowSlide& s);

// A slideshow with its slides. The list may be empty, for instance when the JSON had none, and
// verify() refuses it in that state.
struct SlideShow {
  int64_t ID = 0;
  int64_t FoodbankID = 0;
  std::string Name;
  int64_t Updated = 0;
  std::vector<SlideShowSlide> Slides;

  base::Status LoadSlidesFromDB();
  // Must leave the new row's number in ID: CommitSlideJob_DB calls this inside its own transaction
  // and then stores that ID on the conversion job, so both are committed together or not at all.
  base::Status InsertSlideShowWithTransaction(database::Tx& tx);
  base::Status InsertSlideShow();
  base::Result<std::vector<std::string>> UpdateSlideShow();
  base::Result<std::vector<std::string>> DeleteSlideshow();
  base::Status CalcualteSlideHashesIfNotPresent();
  // Not a pure check: it sorts Slides by position, which is why it is not const.
  base::Status verify();
};
void to_json(nlohmann::ordered_json& j, const SlideShow& s);
void from_json(const nlohmann::ordered_json& j, SlideShow& s);

// The lower-case hexadecimal SHA-256 of the bytes.
std::string calculateSHA256ForSlide(std::string_view bytes);

// Holds copies, so the lists stay valid after the vectors they were worked out from are gone.
// Slides in added and changed already carry the kind and path settled during the comparison.
struct SlideChanges {
  std::vector<SlideShowSlide> removed, added, changed;
};
SlideChanges calculateChangeInSlides(const std::vector<SlideShowSlide>& stored, std::vector<SlideShowSlide>& requested);

// ---- reads (read pool) ----
base::Result<SlideShow> GetSlideShowDB(int64_t slideShowID);
base::Result<std::vector<SlideShow>> GetAllSlideshowsForFB_DB(int64_t fbID);
base::Result<SlideShowSlide> GetSlide_DB(int64_t slideID);
base::Result<bool> SlideshowNameTaken_DB(int64_t fbID, std::string_view name);
base::Result<bool> VerifySlideBelongsToFB(int64_t slideID, int64_t fbID);
base::Result<bool> VerifySlideAndClientAreRelated(int64_t slideID, int64_t clientID);
base::Result<int> NextSlidePosition_DB(int64_t ssID);

// ---- inside the caller's transaction (main pool) ----
base::Result<std::vector<SlideShowSlide>> loadJoinedSlides_TX(int64_t ssID, database::Tx& tx);
base::Result<std::vector<int64_t>> slideshowsUsingSlide_TX(int64_t slideID, int64_t fbID, database::Tx& tx);
base::Status joinSlide_TX(int64_t ssID, int64_t slideID, int pos, int duration, database::Tx& tx);
base::Status unjoinSlide_TX(int64_t ssID, int64_t slideID, int64_t fbID, database::Tx& tx);
base::Status shiftSlidePositions_TX(int64_t ssID, int64_t fbID, int pos, int count, database::Tx& tx);
base::Result<std::vector<std::string>> deleteOrphanSlides_TX(const std::vector<int64_t>& ids, database::Tx& tx);
base::Status updateSlideImage_TX(int64_t slideID, int64_t fbID, std::string_view path, std::string_view hash,
                                 std::string_view format, database::Tx& tx);
base::Status updateSlideHash(int64_t slideID, int64_t fbID, std::string_view hash, database::Tx& tx);
base::Status repointSlideJoin_TX(int64_t ssID, int64_t oldSlideID, int64_t newSlideID, int64_t fbID, database::Tx& tx);
base::Status touchSlideshow_TX(int64_t ssID, int64_t fbID, int64_t unixTime, database::Tx& tx);

// ---- transactions of their own ----
base::Status InsertLiveQueueSlide_DB(int64_t ssID, int64_t fbID, int pos, int duration);

// ---- sharing ----
struct SlidesAlreadyInSlideshowError {
  std::vector<int64_t> SlideIDs;
  std::string Error() const { return "some slides are already in the target slideshow"; }
};
// Carries only the message and code; the IDs concerned travel beside it in a
// SlidesAlreadyInSlideshowError.
inline const base::Error ErrSlidesAlreadyInSlideshow{"some slides are already in the target slideshow",
                                                     "slideshow.already_in"};
base::Result<SlideShow> CloneSlideshow_DB(int64_t sourceID, int64_t fbID, std::string_view name);
// The landing position; with ErrSlidesAlreadyInSlideshow, duplicates holds the ids already there.
base::Result<int> CopySlidesToSlideshow_DB(int64_t fbID, int64_t sourceID, int64_t targetID,
                                           const std::vector<int64_t>& slideIDs, int pos,
                                           SlidesAlreadyInSlideshowError* duplicates);
base::Status lockSlidesForShare_TX(const std::vector<int64_t>& slideIDs, database::Tx& tx);

// Names of 1 to 60 characters (code points) after trimming.
inline constexpr size_t slideshowNameMaxChars = 60;
// The trimmed name, or none when it is empty or too long.
std::optional<std::string> validSlideshowName(std::string_view raw);

}  // namespace slideshows
