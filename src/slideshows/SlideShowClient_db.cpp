// Storage of lobby displays (table SlideShowClients).
#include "database/rows.h"
#include "slideshows/SlideShowClient.h"
#include "slideshows/slideshow.h"

namespace slideshows {

namespace {

// Turns rows of the display table into SlideShowClient values and writes such values back. The
// lookups add a WHERE clause to this shared column list, and scanClient fills the fields by
// position, so the list and the Scan arguments must change together. Text columns that are NULL
// arrive as empty strings. Plain lookups use the read-only handle, while inserts, deletes and the
// second look after a duplicate key use the writable one. Creating a display ties these together:
// insert first, and on a duplicate key return the row that is already stored.
constexpr std::string_view kClientColumns =
    "SELECT id, COALESCE(Name, ''), COALESCE(Token, ''), COALESCE(MQTTUser, ''), COALESCE(MQTTPass, ''), FoodbankID, "
    "Online, Version FROM SlideShowClients ";

base::Result<SlideShowClient> scanClient(database::rowScanner& r) {
  SlideShowClient c;
  int64_t online = 0;
  if (auto st = r.Scan(c.ID, c.Name, c.Token, c.User, c.Pass, c.FoodbankID, online, c.Version); !st) {
    return base::Fail(st.error());
  }
  // Any positive number reads as online, 0 or less as offline; AddToDB writes 1 or 0.
  c.Online = online > 0;
  return c;
}

base::Result<SlideShowClient> readOne(std::string_view where, const database::Args& args) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(std::string(kClientColumns) + std::string(where), args);
  if (!rows) return base::Fail(rows.error());
  // No match becomes ErrNoRows, which callers compare against to tell an absent display from a
  // failed query. HandleSlideShowNewToken_HTTP, for one, creates a display on this error alone.
  if (!rows->Next()) return base::Fail(database::ErrNoRows);
  return scanClient(*rows);
}

}  // namespace

// The token is a bearer credential: it matches exactly, case and trailing blanks included.
const std::string kWhereToken = "WHERE " + database::exactEquals("Token") + " LIMIT 1";

base::Result<SlideShowClient> GetSlideShowCientViaToken_DB(std::string_view token) {
  return readOne(kWhereToken, database::exactArg(token));
}

base::Result<SlideShowClient> GetSlideShowClientViaFBAndName(std::string_view name, int64_t fbID) {
  return readOne("WHERE FoodbankID = ? AND Name = ? LIMIT 1", database::makeArgs(fbID, name));
}

// The query does not look at the food bank, so a caller acting for one must compare FoodbankID
// itself, as DeleteSlideshowClient_HTTP does.
base::Result<SlideShowClient> GetSlideshowClientViaID(int64_t id) {
  return readOne("WHERE id = ?", database::makeArgs(id));
}

// The main pool: a display made a moment ago by a concurrent request must be found.
base::Result<SlideShowClient> readByNameFromMain(std::string_view name, int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(std::string(kClientColumns) + "WHERE FoodbankID = ? AND Name = ? LIMIT 1", fbID, name);
  if (!rows) return base::Fail(rows.error());
  if (!rows->Next()) return base::Fail(database::ErrNoRows);
  return scanClient(*rows);
}

base::Result<std::vector<SlideShowClient>> GetSlideShowClientsForFB_DB(int64_t fbID) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  // There is no ORDER BY, so callers cannot count on the order of the displays.
  auto rows = (*db)->Query(std::string(kClientColumns) + "WHERE FoodbankID = ?", fbID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, scanClient);
}

constexpr std::string_view kInsertClient =
    "INSERT INTO SlideShowClients (Name, Token, MQTTUser, MQTTPass, FoodbankID, Online, Version) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

base::Status SlideShowClient::AddToDB() {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kInsertClient, Name, Token, User, Pass, FoodbankID, Online ? 1 : 0, Version);
  if (!r) return base::Fail(r.error());
  // The id comes from the insert, so ID is set only once the row is stored; after a failure it
  // keeps its former value.
  ID = r->lastInsertId;
  return {};
}

constexpr std::string_view kDeleteClient = "DELETE FROM SlideShowClients WHERE id = ?";

base::Status SlideShowClient::DeleteFromDB() const {
  auto db = database::GetDB(/*readOnly=*/false);
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec(kDeleteClient, ID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Of two requests adding "Lobby" to one food bank at once, the one whose insert meets the
// duplicate key drops the display it made and returns the stored one, so both callers hand out the
// same token.
base::Result<SlideShowClient> addNewSlideShowClient(std::string_view name, int64_t fbID) {
  auto made = NewSlideShowClient(name, fbID);
  if (!made) return made;
  auto st = made->AddToDB();
  if (st) return made;
  // Another request stored the same name first: every screen of one name shares its token.
  if (isDuplicateKey(st.error())) return readByNameFromMain(name, fbID);
  return base::Fail(st.error());
}

}  // namespace slideshows
