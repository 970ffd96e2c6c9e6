// Storage of slideshows, slides and their joins. Writes run in transactions on the main pool and
// touch only joins and slides of the caller's food bank; reads use the read pool.
#include <algorithm>

#include "AWSHelpers/s3_helper.h"
#include "base/clock.h"
#include "database/rows.h"
#include "slideshows/slideshow.h"

namespace slideshows {

namespace {

// Code inside a transaction must query its Tx instead, or it would miss that transaction's own
// uncommitted writes.
base::Result<database::DB*> readDB() { return database::GetDB(/*readOnly=*/true); }

// Drops the row count, so a statement that matched nothing still succeeds. Where a missing row
// matters, call tx.Exec directly and look at rowsAffected, as repointSlideJoin_TX does.
base::Status execTx(database::Tx& tx, std::string_view sql, const database::Args& args) {
  auto r = tx.Exec(sql, args);
  if (!r) return base::Fail(r.error());
  return {};
}

// Rolls back unless committed.
struct TxGuard {
  database::Tx& tx;
  // Also runs after a successful Commit, which is why the result is dropped.
  ~TxGuard() { (void)tx.Rollback(); }
};

// A row means true and ErrNoRows means false. Other errors are passed on, so a failed query isn't
// taken for an absent row. The scanned value itself isn't used.
base::Result<bool> existsRow(std::string_view sql, const database::Args& args) {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  int64_t one = 0;
  auto rows = (*db)->Query(sql, args);
  if (!rows) return base::Fail(rows.error());
  database::Row row(std::move(*rows));
  auto st = row.Scan(one);
  if (!st) {
    if (st.error() == database::ErrNoRows) return false;
    return base::Fail(st.error());
  }
  return true;
}

}  // namespace

constexpr std::string_view kSelectSlideshow = "SELECT id, foodbankID, name, unixUpdated FROM slideshow WHERE id = ?";

// Fills only the slideshow's own fields; Slides stays empty until LoadSlidesFromDB. An unknown id
// comes back as the error of Scan.
base::Result<SlideShow> GetSlideShowDB(int64_t slideShowID) {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  SlideShow s;
  auto st = (*db)->QueryRow(kSelectSlideshow, slideShowID).Scan(s.ID, s.FoodbankID, s.Name, s.Updated);
  if (!st) return base::Fail(st.error());
  return s;
}

// Without ORDER BY, the order of the list is up to the database.
constexpr std::string_view kSelectSlideshowsOfFB = "SELECT id, foodbankID, name, unixUpdated FROM slideshow WHERE foodbankID = ?";

base::Result<std::vector<SlideShow>> GetAllSlideshowsForFB_DB(int64_t fbID) {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectSlideshowsOfFB, fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<SlideShow> {
    SlideShow s;
    if (auto st = r.Scan(s.ID, s.FoodbankID, s.Name, s.Updated); !st) return base::Fail(st.error());
    return s;
  });
}

// Position and duration come from the join; image, hash, kind and format come from the slide. One
// slide row can thus appear in several slideshows with its own place and time in each. The column
// order must match the Scan in scanJoinedSlide.
constexpr std::string_view kSelectJoinedSlides =
    "SELECT s.id, j.slideshow_id, j.slidePos, s.imgPath, j.slideTime, s.slideHash, s.kind, s.format "
    "FROM slideshow_slide_joins j JOIN slideshow_slides s ON s.id = j.slide_id "
    "WHERE j.slideshow_id = ? ORDER BY j.slidePos ASC";

namespace {
base::Result<SlideShowSlide> scanJoinedSlide(database::rowScanner& r) {
  SlideShowSlide s;
  // A NULL slideHash becomes an empty Hash, which CalcualteSlideHashesIfNotPresent takes as still
  // to be computed.
  std::optional<std::string> hash;
  if (auto st = r.Scan(s.ID, s.SlideshowID, s.SlidePos, s.ImgPath, s.Duration, hash, s.Kind, s.Format); !st) {
    return base::Fail(st.error());
  }
  s.Hash = hash.value_or("");
  return s;
}
}  // namespace

base::Status SlideShow::LoadSlidesFromDB() {
  // Emptied first, so a failed load leaves no slides rather than the old ones.
  Slides.clear();
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(kSelectJoinedSlides, ID);
  if (!rows) return base::Fail(rows.error());
  auto slides = database::ScanAll(*rows, scanJoinedSlide);
  if (!slides) return base::Fail(slides.error());
  Slides = std::move(*slides);
  return {};
}

// Reads on the caller's transaction, so it sees the joins as that transaction has changed them. As
// the hashes are blanked, an empty Hash in this result doesn't mean that none is stored.
base::Result<std::vector<SlideShowSlide>> loadJoinedSlides_TX(int64_t ssID, database::Tx& tx) {
  auto rows = tx.Query(kSelectJoinedSlides, ssID);
  if (!rows) return base::Fail(rows.error());
  auto slides = database::ScanAll(*rows, scanJoinedSlide);
  if (!slides) return base::Fail(slides.error());
  for (auto& s : *slides) s.Hash.clear();  // callers in a transaction do not use the hash
  return slides;
}

constexpr std::string_view kSelectSlide = "SELECT id, imgPath, slideHash, kind, format FROM slideshow_slides WHERE id = ?";

base::Result<SlideShowSlide> GetSlide_DB(int64_t slideID) {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  SlideShowSlide s;
  std::optional<std::string> hash;
  auto st = (*db)->QueryRow(kSelectSlide, slideID).Scan(s.ID, s.ImgPath, hash, s.Kind, s.Format);
  if (!st) return base::Fail(st.error());
  s.Hash = hash.value_or("");
  return s;
}

constexpr std::string_view kSlideshowNameTaken = "SELECT 1 FROM slideshow WHERE foodbankID = ? AND name = ? LIMIT 1";

// Gives an early answer only. A name taken between this check and the insert shows up as a
// duplicate key, which InsertSlideShowWithTransaction turns into ErrSlideshowNameTaken.
base::Result<bool> SlideshowNameTaken_DB(int64_t fbID, std::string_view name) {
  return existsRow(kSlideshowNameTaken, database::makeArgs(fbID, name));
}

// Ownership of a slide follows from its being joined to a slideshow of the food bank. A slide
// without joins therefore belongs to none.
constexpr std::string_view kSlideBelongsToFB =
    "SELECT 1 FROM slideshow_slide_joins j JOIN slideshow s ON s.id = j.slideshow_id "
    "WHERE j.slide_id = ? AND s.foodbankID = ? LIMIT 1";

base::Result<bool> VerifySlideBelongsToFB(int64_t slideID, int64_t fbID) {
  return existsRow(kSlideBelongsToFB, database::makeArgs(slideID, fbID));
}

// The link is the food bank that the slideshow and the client share, so it is enough that the
// slide is in one of that food bank's slideshows.
constexpr std::string_view kSlideAndClientRelated =
    "SELECT 1 FROM slideshow_slide_joins j JOIN slideshow s ON s.id = j.slideshow_id "
    "JOIN SlideShowClients c ON c.FoodbankID = s.foodbankID WHERE j.slide_id = ? AND c.id = ? LIMIT 1";

base::Result<bool> VerifySlideAndClientAreRelated(int64_t slideID, int64_t clientID) {
  return existsRow(kSlideAndClientRelated, database::makeArgs(slideID, clientID));
}

// MAX + 1 rather than a count, so gaps don't lead to a position already in use: positions 0, 1 and
// 5 give 6. An empty slideshow has a NULL maximum, which COALESCE turns into 0.
constexpr std::string_view kNextSlidePosition =
    "SELECT COALESCE(MAX(slidePos) + 1, 0) FROM slideshow_slide_joins WHERE slideshow_id = ?";

base::Result<int> NextSlidePosition_DB(int64_t ssID) {
  auto db = readDB();
  if (!db) return base::Fail(db.error());
  int pos = 0;
  if (auto st = (*db)->QueryRow(kNextSlidePosition, ssID).Scan(pos); !st) return base::Fail(st.error());
  return pos;
}

constexpr std::string_view kSlideshowsUsingSlide =
    "SELECT j.slideshow_id FROM slideshow_slide_joins j JOIN slideshow s ON s.id = j.slideshow_id "
    "WHERE j.slide_id = ? AND s.foodbankID = ?";

base::Result<std::vector<int64_t>> slideshowsUsingSlide_TX(int64_t slideID, int64_t fbID, database::Tx& tx) {
  auto rows = tx.Query(kSlideshowsUsingSlide, slideID, fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [](database::rowScanner& r) -> base::Result<int64_t> {
    int64_t id = 0;
    if (auto st = r.Scan(id); !st) return base::Fail(st.error());
    return id;
  });
}

constexpr std::string_view kInsertSlideshow = "INSERT INTO slideshow (foodbankID, name, unixUpdated) VALUES (?, ?, ?)";

base::Status SlideShow::InsertSlideShowWithTransaction(database::Tx& tx) {
  auto r = tx.Exec(kInsertSlideshow, FoodbankID, Name, Updated);
  if (!r) {
    if (isDuplicateKey(r.error())) return base::Fail(ErrSlideshowNameTaken);
    return base::Fail(r.error());
  }
  // Must be set before the slides go in, since their joins refer to it.
  ID = r->lastInsertId;
  for (auto& s : Slides) {
    if (auto st = s.InsertSlide(ID, tx); !st) return st;
  }
  return {};
}

// Creates a new slide row each time, and does so first because the join needs its ID. To show an
// existing slide in another slideshow, use joinSlide_TX alone.
base::Status SlideShowSlide::InsertSlide(int64_t ssID, database::Tx& tx) {
  if (auto st = insertSlideRow_TX(tx); !st) return st;
  SlideshowID = ssID;
  return joinSlide_TX(ssID, ID, SlidePos, Duration, tx);
}

constexpr std::string_view kInsertSlideRow =
    "INSERT INTO slideshow_slides (imgPath, slideHash, kind, format, serverID) VALUES (?, ?, ?, ?, -1)";

base::Status SlideShowSlide::insertSlideRow_TX(database::Tx& tx) {
  if (Format.empty()) Format = "png";
  std::optional<std::string> hash;
  // An empty hash is stored as NULL, so the column tells an unknown hash from a known one.
  if (!Hash.empty()) hash = Hash;
  auto r = tx.Exec(kInsertSlideRow, ImgPath, hash, NormalisedKind(), Format);
  if (!r) return base::Fail(r.error());
  ID = r->lastInsertId;
  return {};
}

constexpr std::string_view kJoinSlide =
    "INSERT INTO slideshow_slide_joins (slideshow_id, slide_id, slidePos, slideTime) VALUES (?, ?, ?, ?)";

base::Status joinSlide_TX(int64_t ssID, int64_t slideID, int pos, int duration, database::Tx& tx) {
  return execTx(tx, kJoinSlide, database::makeArgs(ssID, slideID, pos, duration));
}

// Removes only the join; the slide row stays until deleteOrphanSlides_TX finds it unused. The
// subquery makes a slideshow of another food bank match no row, which execTx reports as success.
constexpr std::string_view kUnjoinSlide =
    "DELETE FROM slideshow_slide_joins WHERE slideshow_id = ? AND slide_id = ? "
    "AND slideshow_id IN (SELECT id FROM slideshow WHERE foodbankID = ?)";

base::Status unjoinSlide_TX(int64_t ssID, int64_t slideID, int64_t fbID, database::Tx& tx) {
  return execTx(tx, kUnjoinSlide, database::makeArgs(ssID, slideID, fbID));
}

constexpr std::string_view kUpdateJoin =
    "UPDATE slideshow_slide_joins SET slidePos = ?, slideTime = ? WHERE slideshow_id = ? AND slide_id = ? "
    "AND slideshow_id IN (SELECT id FROM slideshow WHERE foodbankID = ?)";

// Writes only the join, so another slideshow with the same slide keeps its own position and
// duration.
base::Status SlideShowSlide::UpdateSlide(int64_t ssID, int64_t fbID, database::Tx& tx) const {
  return execTx(tx, kUpdateJoin, database::makeArgs(SlidePos, Duration, ssID, ID, fbID));
}

// From the highest position down, so that no two joins of the slideshow pass through one position.
constexpr std::string_view kShiftSlidePositions =
    "UPDATE slideshow_slide_joins SET slidePos = slidePos + ? WHERE slideshow_id = ? AND slidePos >= ? "
    "AND slideshow_id IN (SELECT id FROM slideshow WHERE id = ? AND foodbankID = ?) ORDER BY slidePos DESC";

// Opens a gap of count positions at pos. With slides at 0 to 3, pos 1 and count 2, slide 3 moves
// to 5, then 2 to 4 and 1 to 3, which leaves 1 and 2 free. In ascending order, 1 would land on 3
// while that is still taken.
base::Status shiftSlidePositions_TX(int64_t ssID, int64_t fbID, int pos, int count, database::Tx& tx) {
  return execTx(tx, kShiftSlidePositions, database::makeArgs(count, ssID, pos, ssID, fbID));
}

// This lock and the shared one of lockSlidesForShare_TX exclude each other, so a copy or clone
// can't join the slide between the check for joins and the delete.
constexpr std::string_view kLockSlideForDelete = "SELECT imgPath, kind FROM slideshow_slides WHERE id = ? FOR UPDATE";
constexpr std::string_view kDeleteOrphanSlide =
    "DELETE FROM slideshow_slides WHERE id = ? AND NOT EXISTS (SELECT 1 FROM slideshow_slide_joins WHERE slide_id = ?)";

// Returns the image keys of the slides it really deleted; the stored images themselves are not
// touched here. The caller must remove its joins beforehand, or the slides still count as used. An
// id that is already gone, or listed a second time, is skipped.
base::Result<std::vector<std::string>> deleteOrphanSlides_TX(const std::vector<int64_t>& ids, database::Tx& tx) {
  std::vector<std::string> keys;
  for (int64_t id : ids) {
    std::string path, kind;
    auto st = tx.QueryRow(kLockSlideForDelete, id).Scan(path, kind);
    if (!st) {
      if (st.error() == database::ErrNoRows) continue;
      return base::Fail(st.error());
    }
    auto r = tx.Exec(kDeleteOrphanSlide, id, id);
    if (!r) return base::Fail(r.error());
    const SlideShowSlide probe{.Kind = kind};
    // A slide still joined elsewhere gives rowsAffected 0 and keeps its image. Kinds without an
    // image and empty paths add no key.
    if (r->rowsAffected > 0 && probe.HasImage() && !path.empty()) keys.push_back(path);
  }
  return keys;
}

constexpr std::string_view kUpdateSlideImage =
    "UPDATE slideshow_slides SET imgPath = ?, slideHash = ?, format = ? WHERE id = ? AND id IN "
    "(SELECT j.slide_id FROM slideshow_slide_joins j JOIN slideshow s ON s.id = j.slideshow_id WHERE s.foodbankID = ?)";

// Changes the shared slide row, so the new image appears in each slideshow joined to it. To change
// one slideshow alone, insert another slide and use repointSlideJoin_TX.
base::Status updateSlideImage_TX(int64_t slideID, int64_t fbID, std::string_view path, std::string_view hash,
                                 std::string_view format, database::Tx& tx) {
  return execTx(tx, kUpdateSlideImage, database::makeArgs(path, hash, format, slideID, fbID));
}

constexpr std::string_view kUpdateSlideHash =
    "UPDATE slideshow_slides SET slideHash = ? WHERE id = ? AND id IN "
    "(SELECT j.slide_id FROM slideshow_slide_joins j JOIN slideshow s ON s.id = j.slideshow_id WHERE s.foodbankID = ?)";

base::Status updateSlideHash(int64_t slideID, int64_t fbID, std::string_view hash, database::Tx& tx) {
  return execTx(tx, kUpdateSlideHash, database::makeArgs(hash, slideID, fbID));
}

constexpr std::string_view kRepointSlideJoin =
    "UPDATE slideshow_slide_joins SET slide_id = ? WHERE slideshow_id = ? AND slide_id = ? "
    "AND slideshow_id IN (SELECT id FROM slideshow WHERE foodbankID = ?)";

// Swaps the slide in one slideshow while its position and duration stay. If no join matches, also
// because the slideshow is another food bank's, the caller gets ErrSlideNotInSlideshow. The old
// slide may be left without joins; removing it takes a separate call of deleteOrphanSlides_TX.
base::Status repointSlideJoin_TX(int64_t ssID, int64_t oldSlideID, int64_t newSlideID, int64_t fbID, database::Tx& tx) {
  auto r = tx.Exec(kRepointSlideJoin, newSlideID, ssID, oldSlideID, fbID);
  if (!r) return base::Fail(r.error());
  if (r->rowsAffected == 0) return base::Fail(ErrSlideNotInSlideshow);
  return {};
}

constexpr std::string_view kTouchSlideshow = "UPDATE slideshow SET unixUpdated = ? WHERE id = ? AND foodbankID = ?";

base::Status touchSlideshow_TX(int64_t ssID, int64_t fbID, int64_t unixTime, database::Tx& tx) {
  return execTx(tx, kTouchSlideshow, database::makeArgs(unixTime, ssID, fbID));
}

// The download runs inside the caller's transaction, so locks already taken are held for as long
// as it lasts. A failed download leaves Hash unchanged.
base::Status SlideShowSlide::CalculateHash(int64_t fbID, database::Tx& tx) {
  auto bytes = AWSHelpers::DownloadSlideFromS3(ImgPath);
  if (!bytes) return base::Fail(bytes.error());
  Hash = calculateSHA256ForSlide(*bytes);
  return updateSlideHash(ID, fbID, Hash, tx);
}

base::Status SlideShow::InsertSlideShow() {
  return database::InTx(nullptr, [&](database::Tx& tx) { return InsertSlideShowWithTransaction(tx); });
}

constexpr std::string_view kRenameSlideshow = "UPDATE slideshow SET name = ?, unixUpdated = ? WHERE id = ? AND foodbankID = ?";

// Works from the difference between the stored slides and Slides, so Slides must hold the wanted
// list before the call. The result is the image keys of removed slides that no slideshow uses any
// more, handed out only if the transaction succeeded.
base::Result<std::vector<std::string>> SlideShow::UpdateSlideShow() {
  std::vector<std::string> keys;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // The rename takes the slideshow's row lock first, so concurrent edits apply one after the other.
    if (auto s = execTx(tx, kRenameSlideshow, database::makeArgs(Name, Updated, ID, FoodbankID)); !s) return s;
    auto stored = loadJoinedSlides_TX(ID, tx);
    if (!stored) return base::Fail(stored.error());
    auto change = calculateChangeInSlides(*stored, Slides);
    std::vector<int64_t> removedIDs;
    // Removals go first, which frees their positions for the moves and inserts that follow.
    for (const auto& s : change.removed) {
      if (auto u = unjoinSlide_TX(ID, s.ID, FoodbankID, tx); !u) return u;
      removedIDs.push_back(s.ID);
    }
    // Highest new position first: the list is sorted by position.
    for (auto it = change.changed.rbegin(); it != change.changed.rend(); ++it) {
      if (auto u = it->UpdateSlide(ID, FoodbankID, tx); !u) return u;
    }
    for (auto& s : change.added) {
      if (auto u = s.InsertSlide(ID, tx); !u) return u;
    }
    auto deleted = deleteOrphanSlides_TX(removedIDs, tx);
    if (!deleted) return base::Fail(deleted.error());
    keys = std::move(*deleted);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return keys;
}

constexpr std::string_view kDeleteJoinsOfSlideshow =
    "DELETE FROM slideshow_slide_joins WHERE slideshow_id IN (SELECT id FROM slideshow WHERE id = ? AND foodbankID = ?)";
constexpr std::string_view kDeleteSlideshow = "DELETE FROM slideshow WHERE id = ? AND foodbankID = ?";
constexpr std::string_view kLockSlideshowForDelete = "SELECT 1 FROM slideshow WHERE id = ? AND foodbankID = ? FOR UPDATE";

base::Result<std::vector<std::string>> SlideShow::DeleteSlideshow() {
  std::vector<std::string> keys;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // The slideshow's row first, as every other writer of it takes it: a clone of this slideshow
    // then either finishes before the deletion or finds no source, and the two never deadlock.
    int64_t one = 0;
    if (auto s = tx.QueryRow(kLockSlideshowForDelete, ID, FoodbankID).Scan(one); !s) {
      if (s.error() == database::ErrNoRows) return {};  // deleted meanwhile
      return base::Fail(s.error());
    }
    // Read before the joins are deleted, since afterwards nothing would tell which slides the
    // slideshow had.
    auto slides = loadJoinedSlides_TX(ID, tx);
    if (!slides) return base::Fail(slides.error());
    if (auto s = execTx(tx, kDeleteJoinsOfSlideshow, database::makeArgs(ID, FoodbankID)); !s) return s;
    if (auto s = execTx(tx, kDeleteSlideshow, database::makeArgs(ID, FoodbankID)); !s) return s;
    std::vector<int64_t> ids;
    for (const auto& s : *slides) ids.push_back(s.ID);
    // The joins are gone by now, so slides used only here count as unused, while those that a
    // clone or another slideshow still shows survive.
    auto deleted = deleteOrphanSlides_TX(ids, tx);
    if (!deleted) return base::Fail(deleted.error());
    keys = std::move(*deleted);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return keys;
}

// With slides at 0, 1 and 2 and pos 1, the old 1 and 2 become 2 and 3 and the new slide takes 1. A
// pos past the end shifts nothing and is stored as given. The slide gets a row of its own, with no
// image path and a NULL hash.
base::Status InsertLiveQueueSlide_DB(int64_t ssID, int64_t fbID, int pos, int duration) {
  return database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // The touch takes the slideshow's row lock first, as its other writers do, so two inserts into
    // one slideshow follow each other; after the shift it deadlocked with the other's shift.
    if (auto s = touchSlideshow_TX(ssID, fbID, base::NowUnix(), tx); !s) return s;
    if (auto s = shiftSlidePositions_TX(ssID, fbID, pos, 1, tx); !s) return s;
    SlideShowSlide slide{.SlidePos = pos, .Duration = duration, .Kind = std::string(kKindLiveQueue), .Format = "png"};
    return slide.InsertSlide(ssID, tx);
  });
}

// Slides must be loaded beforehand. The hashes are stored in one transaction: the first failure
// returns early and the guard rolls back those already written.
base::Status SlideShow::CalcualteSlideHashesIfNotPresent() {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  TxGuard guard{*tx};
  for (auto& s : Slides) {
    if (!s.HasImage() || !s.Hash.empty()) continue;
    if (auto st = s.CalculateHash(FoodbankID, *tx); !st) return st;
  }
  return tx->Commit();
}

// ---- sharing -------------------------------------------------------------------------------------

constexpr std::string_view kLockSlideForShare = "SELECT 1 FROM slideshow_slides WHERE id = ? LOCK IN SHARE MODE";

// The locks last until the transaction ends and make a concurrent deleteOrphanSlides_TX wait; it
// then finds the new joins and keeps the slides. A slide that is already deleted gives ErrNoRows
// here, so no join to a missing row is written.
base::Status lockSlidesForShare_TX(const std::vector<int64_t>& slideIDs, database::Tx& tx) {
  for (int64_t id : slideIDs) {
    int64_t one = 0;
    if (auto st = tx.QueryRow(kLockSlideForShare, id).Scan(one); !st) return base::Fail(st.error());
  }
  return {};
}

constexpr std::string_view kLockSlideshowShared =
    "SELECT 1 FROM slideshow WHERE id = ? AND foodbankID = ? LOCK IN SHARE MODE";
constexpr std::string_view kLockSlideshowExclusive = "SELECT 1 FROM slideshow WHERE id = ? AND foodbankID = ? FOR UPDATE";
constexpr std::string_view kCloneJoins =
    "INSERT INTO slideshow_slide_joins (slideshow_id, slide_id, slidePos, slideTime) "
    "SELECT ?, slide_id, slidePos, slideTime FROM slideshow_slide_joins WHERE slideshow_id = ?";

// The clone points at the same slide rows as the source and copies only the joins. A later
// updateSlideImage_TX on such a slide therefore shows in both, while positions and durations can
// differ from then on.
base::Result<SlideShow> CloneSlideshow_DB(int64_t sourceID, int64_t fbID, std::string_view name) {
  SlideShow clone{.FoodbankID = fbID, .Name = std::string(name), .Updated = base::NowUnix()};
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    int64_t one = 0;
    if (auto s = tx.QueryRow(kLockSlideshowShared, sourceID, fbID).Scan(one); !s) return base::Fail(s.error());
    auto slides = loadJoinedSlides_TX(sourceID, tx);
    if (!slides) return base::Fail(slides.error());
    std::vector<int64_t> ids;
    for (const auto& s : *slides) ids.push_back(s.ID);
    if (auto s = lockSlidesForShare_TX(ids, tx); !s) return s;
    // clone.Slides is empty, so this writes just the slideshow row and sets clone.ID for the
    // joins. With slides in it, new slide rows would be created instead of shared.
    if (auto s = clone.InsertSlideShowWithTransaction(tx); !s) return s;
    return execTx(tx, kCloneJoins, database::makeArgs(clone.ID, sourceID));
  });
  if (!st) return base::Fail(st.error());
  return clone;
}

// Joins the slides to the target without copying their rows and returns the position of the first.
// A pos outside 0 to the target's slide count appends: with 4 slides, both -1 and 7 land at 4.
// duplicates may be null and is filled only when ErrSlidesAlreadyInSlideshow is returned.
base::Result<int> CopySlidesToSlideshow_DB(int64_t fbID, int64_t sourceID, int64_t targetID,
                                           const std::vector<int64_t>& slideIDs, int pos,
                                           SlidesAlreadyInSlideshowError* duplicates) {
  int landing = 0;
  auto st = database::InTx(nullptr, [&](database::Tx& tx) -> base::Status {
    // Lower id first, so that copies in both directions between two slideshows lock alike.
    for (int64_t id : {std::min(sourceID, targetID), std::max(sourceID, targetID)}) {
      int64_t one = 0;
      if (auto s = tx.QueryRow(kLockSlideshowExclusive, id, fbID).Scan(one); !s) return base::Fail(s.error());
    }
    auto source = loadJoinedSlides_TX(sourceID, tx);
    if (!source) return base::Fail(source.error());
    auto target = loadJoinedSlides_TX(targetID, tx);
    if (!target) return base::Fail(target.error());
    std::vector<int64_t> dup;
    std::vector<int> durations;
    // All slides are checked before anything is written. One that is missing from the source or
    // has no image ends the copy at once, while duplicates are gathered so that the caller learns
    // of all of them.
    for (int64_t id : slideIDs) {
      auto it = std::find_if(source->begin(), source->end(), [&](const SlideShowSlide& s) { return s.ID == id; });
      if (it == source->end()) return base::Fail(database::ErrNoRows);
      if (!it->HasImage()) return base::Fail(ErrSlideNotCopyable);
      durations.push_back(it->Duration);
      if (std::any_of(target->begin(), target->end(), [&](const SlideShowSlide& s) { return s.ID == id; })) {
        dup.push_back(id);
      }
    }
    if (!dup.empty()) {
      if (duplicates != nullptr) duplicates->SlideIDs = dup;
      return base::Fail(ErrSlidesAlreadyInSlideshow);
    }
    const int count = static_cast<int>(target->size());
    landing = (pos >= 0 && pos <= count) ? pos : count;
    if (auto s = lockSlidesForShare_TX(slideIDs, tx); !s) return s;
    if (auto s = shiftSlidePositions_TX(targetID, fbID, landing, static_cast<int>(slideIDs.size()), tx); !s) return s;
    // durations runs parallel to slideIDs. With landing 2 and three slides, the shift has moved
    // the old 2 and later up by 3, and the new ones take 2, 3 and 4.
    for (size_t i = 0; i < slideIDs.size(); ++i) {
      if (auto s = joinSlide_TX(targetID, slideIDs[i], landing + static_cast<int>(i), durations[i], tx); !s) return s;
    }
    return touchSlideshow_TX(targetID, fbID, base::NowUnix(), tx);
  });
  if (!st) return base::Fail(st.error());
  return landing;
}

}  // namespace slideshows
