// Storage of the configuration: types, weekly windows, date overrides, settings and reminder rules.
#include <fmt/format.h>

#include "appointments/appointment_config.h"
#include "appointments/appointment_internal.h"
#include "database/database.h"
#include "foodbanks/foodbank.h"
#include "observability/logging/logging.h"

namespace appointments {

namespace {

// Plain reads take the read-only handle and single-statement writes take mainPool, while sequences
// that check and then write open a transaction with database::GetTx. Helpers that must see a
// caller's transaction take a database::querier instead of opening a handle. Rows are scoped by
// foodbankID, and a missing row is turned into a domain error before it reaches the caller.
base::Result<database::DB*> readPool() { return database::GetDB(/*readOnly=*/true); }
base::Result<database::DB*> mainPool() { return database::GetDB(/*readOnly=*/false); }

using detail::TxGuard;

// The order here is a contract with scanTypeColumns, which reads these 20 columns by position. A
// column added, dropped or moved here needs the same change in both of its Scan calls. The t.
// prefix means any query using the list must alias appointment_types as t.
constexpr std::string_view kTypeColumns =
    "t.id, t.foodbankID, t.name, t.description, t.colour, t.code_prefix, t.kind, t.uses_cart, t.visible_to_clients, "
    "t.duration_minutes, t.max_overlap, t.scheduling_mode, t.block_interval_minutes, t.min_notice_minutes, "
    "TIME_FORMAT(t.same_day_cutoff_time, '%H:%i'), t.max_advance_days, t.max_open_per_family, t.is_active, "
    "t.created_at, t.updated_at";

// The type columns and the two computed values.
constexpr std::string_view kSelectTypeWithCounts =
    "SELECT {}, "
    "(SELECT COUNT(*) FROM appointments a WHERE a.appointment_type_id = t.id AND a.foodbankID = t.foodbankID "
    " AND a.scheduled_at >= ? AND a.status IN ('scheduled', 'checked_in', 'serving')), "
    "EXISTS (SELECT 1 FROM appointment_hours h WHERE h.foodbankID = t.foodbankID AND h.appointment_type_id = t.id) "
    "FROM appointment_types t WHERE t.foodbankID = ? AND t.deleted_at IS NULL";

// Passing future as null selects the 20-column form, and anything else the 22-column form that
// ends with the two computed values. custom is dereferenced without a test of its own, so both
// pointers are given or both are null.
base::Status scanTypeColumns(database::rowScanner& row, AppointmentType& t, int64_t* future, bool* custom) {
  if (future != nullptr) {
    return row.Scan(t.ID, t.FoodbankID, t.Name, t.Description, t.Colour, t.CodePrefix, t.Kind, t.UsesCart,
                    t.VisibleToClients, t.DurationMinutes, t.MaxOverlap, t.SchedulingMode, t.BlockIntervalMinutes,
                    t.MinNoticeMinutes, t.SameDayCutoffTime, t.MaxAdvanceDays, t.MaxOpenPerFamily, t.IsActive,
                    t.CreatedAt, t.UpdatedAt, *future, *custom);
  }
  return row.Scan(t.ID, t.FoodbankID, t.Name, t.Description, t.Colour, t.CodePrefix, t.Kind, t.UsesCart,
                  t.VisibleToClients, t.DurationMinutes, t.MaxOverlap, t.SchedulingMode, t.BlockIntervalMinutes,
                  t.MinNoticeMinutes, t.SameDayCutoffTime, t.MaxAdvanceDays, t.MaxOpenPerFamily, t.IsActive,
                  t.CreatedAt, t.UpdatedAt);
}

// Goes with kSelectTypeWithCounts, whose last two columns are the upcoming count and the
// custom-hours flag. They are read into locals first and then copied to the type's fields.
base::Result<AppointmentType> scanAppointmentType(database::rowScanner& row) {
  AppointmentType t;
  int64_t future = 0;
  bool custom = false;
  if (auto st = scanTypeColumns(row, t, &future, &custom); !st) return base::Fail(st.error());
  t.FutureAppointmentCount = future;
  t.HasCustomHours = custom;
  return t;
}

}  // namespace

// Exposed to the booking engine: the bookable type without its computed values.
base::Result<AppointmentType> scanBookableType(database::rowScanner& row) {
  AppointmentType t;
  // The null pointers select the 20-column scan, so the query behind this row must select
  // kBookableTypeColumns and nothing after it.
  if (auto st = scanTypeColumns(row, t, nullptr, nullptr); !st) return base::Fail(st.error());
  return t;
}
// A const at namespace scope has internal linkage by default. This extern declaration comes first
// so that the definition below can be linked from other translation units.
extern const std::string_view kBookableTypeColumns;
const std::string_view kBookableTypeColumns = kTypeColumns;

// ---- Types ---------------------------------------------------------------------------------
base::Result<std::vector<AppointmentType>> getAppointmentTypes_DB(int64_t fbID, bool includeInactive) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  // The shared select ends inside its WHERE clause, so further conditions can be appended with AND
  // before the ORDER BY.
  const std::string sql = fmt::format(kSelectTypeWithCounts, kTypeColumns) +
                          (includeInactive ? "" : " AND t.is_active = 1") + " ORDER BY t.is_active DESC, t.name ASC";
  // The time comes before the food bank ID because the placeholder in the COUNT subquery stands
  // earlier in the text than the one in the outer WHERE.
  auto rows = (*db)->Query(sql, utcNow(), fbID);
  if (!rows) return base::Fail(rows.error());
  std::vector<AppointmentType> out;
  while (rows->Next()) {
    auto t = scanAppointmentType(*rows);
    if (!t) return base::Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

base::Result<AppointmentType> getAppointmentTypeByID_DB(int64_t fbID, int64_t typeID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  // The appended condition adds the third placeholder, so the type ID goes last. The foodbankID
  // filter stays in force, and the ID of another food bank's type gives no row.
  auto row = (*db)->QueryRow(fmt::format(kSelectTypeWithCounts, kTypeColumns) + " AND t.id = ?", utcNow(), fbID, typeID);
  auto t = scanAppointmentType(row);
  // No row means the type does not exist, belongs to another food bank or was deleted, and the
  // three look the same to the caller. Other errors pass through unchanged.
  if (!t && t.error() == database::ErrNoRows) return base::Fail(errAppointmentTypeNotFound);
  return t;
}

// Runs one query per distinct type, not per appointment: five appointments over two types cost two
// lookups. Each type ID met gets an entry, so callers must test the optional and not just the key.
std::map<int64_t, std::optional<AppointmentType>> loadTypesForAppointments(int64_t fbID,
                                                                           const std::vector<Appointment>& appts) {
  std::map<int64_t, std::optional<AppointmentType>> out;
  for (const auto& a : appts) {
    if (out.contains(a.AppointmentTypeID)) continue;
    auto t = getAppointmentTypeByID_DB(fbID, a.AppointmentTypeID);
    // A failed lookup is stored as nullopt whatever its cause, so a database error and a deleted
    // type look alike here. The stored entry also stops later appointments of the same type from
    // repeating the lookup.
    out[a.AppointmentTypeID] = t ? std::optional<AppointmentType>(std::move(*t)) : std::nullopt;
  }
  return out;
}

// Counts appointments of every status and date, unlike the upcoming count in the type select. The
// update and delete paths pass their transaction as q, so the count runs on the same connection as
// their row lock.
base::Result<int64_t> countAppointmentsForType_DB(database::querier& q, int64_t fbID, int64_t typeID) {
  int64_t n = 0;
  auto st = q.QueryRow("SELECT COUNT(*) FROM appointments WHERE foodbankID = ? AND appointment_type_id = ?", fbID, typeID)
                .Scan(n);
  if (!st) return base::Fail(st.error());
  return n;
}

// leaveOut removes one type from the count, so a caller can ask how many active types of the kind
// would remain without it.
base::Result<int64_t> countActiveTypesOfKind_DB(int64_t fbID, const std::string& kind, int64_t leaveOut) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  auto st = (*db)->QueryRow(
                     "SELECT COUNT(*) FROM appointment_types WHERE foodbankID = ? AND kind = ? AND is_active = 1 "
                     "AND deleted_at IS NULL AND id <> ?",
                     fbID, kind, leaveOut)
                .Scan(n);
  if (!st) return base::Fail(st.error());
  return n;
}

// Deleted types are included on purpose of the query's shape: there is no deleted_at filter, so a
// prefix stays taken after its type is deleted. Prefixes are upper-cased, so ab and AB count as
// one entry in the set.
base::Result<std::set<std::string, std::less<>>> usedAppointmentCodePrefixes(database::querier& q, int64_t fbID) {
  auto rows = q.Query("SELECT UPPER(code_prefix) FROM appointment_types WHERE foodbankID = ?", fbID);
  if (!rows) return base::Fail(rows.error());
  std::set<std::string, std::less<>> used;
  while (rows->Next()) {
    std::string p;
    if (auto st = rows->Scan(p); !st) return base::Fail(st.error());
    used.insert(std::move(p));
  }
  return used;
}

namespace {
// Nineteen columns and nineteen placeholders, bound by position in createAppointmentTypeOnce_DB.
// The prefix is bound from the value computed there, not from the caller's type.
constexpr std::string_view kInsertType =
    "INSERT INTO appointment_types (foodbankID, name, description, colour, code_prefix, kind, uses_cart, "
    "visible_to_clients, duration_minutes, max_overlap, scheduling_mode, block_interval_minutes, min_notice_minutes, "
    "same_day_cutoff_time, max_advance_days, max_open_per_family, is_active, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// One attempt at a creation: lock the food bank, read its used prefixes, pick the next and insert.
// t is changed only after the commit succeeds, so a failed attempt leaves it as it was and the
// caller can try again with the same object.
base::Status createAppointmentTypeOnce_DB(int64_t fbID, AppointmentType& t) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  // The early returns below issue no rollback themselves. Ending the transaction is left to the
  // guard, so it is set up before the first of them.
  TxGuard guard{*tx};
  int64_t locked = 0;
  // Creations of one food bank's types run one after the other under its row lock.
  if (auto st = tx->QueryRow("SELECT id FROM foodbank WHERE id = ? FOR UPDATE", fbID).Scan(locked); !st) return st;
  // This read has to follow the lock. Read earlier, two creations could see the same set and
  // choose the same prefix.
  auto used = usedAppointmentCodePrefixes(*tx, fbID);
  if (!used) return base::Fail(used.error());
  auto prefix = nextAppointmentCodePrefix(*used);
  if (!prefix) return base::Fail(prefix.error());
  const Time now = utcNow();
  auto r = tx->Exec(kInsertType, fbID, t.Name, t.Description, t.Colour, *prefix, t.Kind, t.UsesCart,
                    t.VisibleToClients, t.DurationMinutes, t.MaxOverlap, t.SchedulingMode, t.BlockIntervalMinutes,
                    t.MinNoticeMinutes, t.SameDayCutoffTime, t.MaxAdvanceDays, t.MaxOpenPerFamily, t.IsActive, now,
                    now);
  if (!r) return base::Fail(r.error());
  if (auto st = tx->Commit(); !st) return st;
  // The generated ID and the stored values are handed back through t, which spares the caller a
  // second read.
  t.ID = r->lastInsertId;
  t.FoodbankID = fbID;
  t.CodePrefix = *prefix;
  t.CreatedAt = now;
  t.UpdatedAt = now;
  return {};
}
}  // namespace

// Only a duplicate-key error is retried, up to three attempts in total. Each attempt opens a new
// transaction and reads the prefixes afresh, so it can choose a different one. Any other error
// returns at once, and a third duplicate is returned as it stands.
base::Status createAppointmentType_DB(int64_t fbID, AppointmentType& t) {
  base::Status st;
  for (int attempt = 0; attempt < 3; ++attempt) {
    st = createAppointmentTypeOnce_DB(fbID, t);
    if (st || !isDuplicateKeyError(st.error())) return st;
  }
  return st;
}

// Neither the code prefix nor the active flag is written here: the prefix is fixed at creation,
// and setAppointmentTypeActive_DB changes the flag. A caller's changes to those two fields in t
// are therefore not saved.
base::Status updateAppointmentType_DB(int64_t fbID, AppointmentType& t) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  TxGuard guard{*tx};
  std::string kind, prefix;
  // The row lock holds the stored kind steady between the comparison below and the update. The
  // query also tells a missing type apart before anything is written.
  auto st = tx->QueryRow("SELECT kind, code_prefix FROM appointment_types WHERE foodbankID = ? AND id = ? "
                         "AND deleted_at IS NULL FOR UPDATE",
                         fbID, t.ID)
                .Scan(kind, prefix);
  if (!st) return st.error() == database::ErrNoRows ? base::Fail(errAppointmentTypeNotFound) : st;
  // A type may change its kind only while it has no appointments at all, and past or cancelled
  // ones count too. The count is skipped when the kind stays the same, so ordinary edits do not
  // pay for it.
  if (t.Kind != kind) {
    auto n = countAppointmentsForType_DB(*tx, fbID, t.ID);
    if (!n) return base::Fail(n.error());
    if (*n > 0) return base::Fail(errAppointmentTypeKindImmutable);
  }
  const Time now = utcNow();
  auto r = tx->Exec(
      "UPDATE appointment_types SET name = ?, description = ?, colour = ?, kind = ?, uses_cart = ?, "
      "visible_to_clients = ?, duration_minutes = ?, max_overlap = ?, scheduling_mode = ?, block_interval_minutes = ?, "
      "min_notice_minutes = ?, same_day_cutoff_time = ?, max_advance_days = ?, max_open_per_family = ?, updated_at = ? "
      "WHERE foodbankID = ? AND id = ? AND deleted_at IS NULL",
      t.Name, t.Description, t.Colour, t.Kind, t.UsesCart, t.VisibleToClients, t.DurationMinutes, t.MaxOverlap,
      t.SchedulingMode, t.BlockIntervalMinutes, t.MinNoticeMinutes, t.SameDayCutoffTime, t.MaxAdvanceDays,
      t.MaxOpenPerFamily, now, fbID, t.ID);
  if (!r) return base::Fail(r.error());
  if (auto c = tx->Commit(); !c) return c;
  // Overwrites whatever prefix the caller sent with the stored one, so t matches the row after the
  // call.
  t.CodePrefix = prefix;
  t.UpdatedAt = now;
  return {};
}

base::Status setAppointmentTypeActive_DB(int64_t fbID, int64_t typeID, bool active) {
  auto db = mainPool();
  if (!db) return base::Fail(db.error());
  // The update runs before the existence test. That order does no harm for an unknown or deleted
  // type, because the WHERE clause then matches nothing.
  auto r = (*db)->Exec("UPDATE appointment_types SET is_active = ?, updated_at = ? WHERE foodbankID = ? AND id = ? "
                       "AND deleted_at IS NULL",
                       active, utcNow(), fbID, typeID);
  if (!r) return base::Fail(r.error());
  int64_t n = 0;
  // Affected rows are 0 when the value did not change, so existence is read on its own.
  auto st = (*db)->QueryRow("SELECT COUNT(*) FROM appointment_types WHERE foodbankID = ? AND id = ? AND deleted_at IS NULL",
                            fbID, typeID)
                .Scan(n);
  if (!st) return st;
  if (n == 0) return base::Fail(errAppointmentTypeNotFound);
  return {};
}

// The type row itself stays and is marked deleted, while its own windows and date overrides are
// removed for good. Keeping the row also keeps its code prefix in usedAppointmentCodePrefixes, so
// a later type is not given the same one.
base::Status deleteAppointmentType_DB(int64_t fbID, int64_t typeID) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  TxGuard guard{*tx};
  int64_t id = 0;
  auto st = tx->QueryRow("SELECT id FROM appointment_types WHERE foodbankID = ? AND id = ? AND deleted_at IS NULL "
                         "FOR UPDATE",
                         fbID, typeID)
                .Scan(id);
  if (!st) return st.error() == database::ErrNoRows ? base::Fail(errAppointmentTypeNotFound) : st;
  auto n = countAppointmentsForType_DB(*tx, fbID, typeID);
  if (!n) return base::Fail(n.error());
  // One appointment of any status or date is enough to refuse. Turning the type inactive remains
  // possible in that case.
  if (*n > 0) return base::Fail(errAppointmentTypeHasAppointments);
  // Both statements take the same two parameters in the same order, which lets one loop run them.
  // They match a type ID, so the food bank's default rows, whose type is NULL, are untouched.
  for (std::string_view sql : {"DELETE FROM appointment_hours WHERE foodbankID = ? AND appointment_type_id = ?",
                               "DELETE FROM appointment_holidays WHERE foodbankID = ? AND appointment_type_id = ?"}) {
    if (auto r = tx->Exec(sql, fbID, typeID); !r) return base::Fail(r.error());
  }
  const Time now = utcNow();
  if (auto r = tx->Exec("UPDATE appointment_types SET deleted_at = ?, updated_at = ?, is_active = 0 "
                        "WHERE foodbankID = ? AND id = ?",
                        now, now, fbID, typeID);
      !r) {
    return base::Fail(r.error());
  }
  return tx->Commit();
}

// ---- Windows -------------------------------------------------------------------------------
namespace {
// Times are cut to hours and minutes, so a stored 09:00:00 is read as 09:00.
// replaceAppointmentHours_DB adds the seconds back when it writes.
constexpr std::string_view kSelectHours =
    "SELECT id, appointment_type_id, day_of_week, TIME_FORMAT(start_time, '%H:%i'), TIME_FORMAT(end_time, '%H:%i') "
    "FROM appointment_hours WHERE foodbankID = ?";

// typeID is optional because the column is NULL for the food bank's default windows.
base::Status scanWindow(database::rowScanner& row, AppointmentHoursWindow& w, std::optional<int64_t>& typeID) {
  return row.Scan(w.ID, typeID, w.DayOfWeek, w.StartTime, w.EndTime);
}
}  // namespace

base::Result<AppointmentHours> getAppointmentHours_DB(int64_t fbID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(std::string(kSelectHours) + " ORDER BY day_of_week, start_time", fbID);
  if (!rows) return base::Fail(rows.error());
  AppointmentHours out;
  while (rows->Next()) {
    AppointmentHoursWindow w;
    std::optional<int64_t> typeID;
    if (auto st = scanWindow(*rows, w, typeID); !st) return base::Fail(st.error());
    // A NULL type puts the window in Default. A type without windows of its own gets no entry in
    // PerType, which is how a reader of the result can tell that the defaults apply to it.
    if (typeID) {
      out.PerType[*typeID].push_back(std::move(w));
    } else {
      out.Default.push_back(std::move(w));
    }
  }
  return out;
}

// An empty typeID asks for the default windows, not for the windows of every type. Nothing is
// merged here: a type without rows gives an empty list, and ResolveHoursForType applies the
// fallback.
base::Result<std::vector<AppointmentHoursWindow>> getAppointmentHoursForScope_DB(database::querier& q, int64_t fbID,
                                                                                 std::optional<int64_t> typeID) {
  // The two scopes need different SQL, since in SQL a comparison with = NULL is never true and the
  // default rows must be found with IS NULL.
  auto rows = typeID ? q.Query(std::string(kSelectHours) + " AND appointment_type_id = ? ORDER BY day_of_week, start_time",
                               fbID, *typeID)
                     : q.Query(std::string(kSelectHours) + " AND appointment_type_id IS NULL ORDER BY day_of_week, start_time",
                               fbID);
  if (!rows) return base::Fail(rows.error());
  std::vector<AppointmentHoursWindow> out;
  while (rows->Next()) {
    AppointmentHoursWindow w;
    std::optional<int64_t> t;
    if (auto st = scanWindow(*rows, w, t); !st) return base::Fail(st.error());
    out.push_back(std::move(w));
  }
  return out;
}

// Replaces the whole week of one scope, so windows must hold each window to keep, not just the
// changed ones. An empty list clears the scope: a type then falls back to the default windows, and
// clearing the default scope leaves such types without hours.
base::Status replaceAppointmentHours_DB(int64_t fbID, std::optional<int64_t> typeID,
                                        const std::vector<AppointmentHoursWindow>& windows) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  TxGuard guard{*tx};
  // The windows of every scope of a food bank lie in one range of the scope index, so its
  // replacements run one after the other under its row lock: two at once would each take gap locks
  // on the range they empty and then wait on the other's to insert, a deadlock.
  if (auto st = foodbanks::lockFoodbankRow_TX(*tx, fbID); !st) return st;
  auto del = typeID ? tx->Exec("DELETE FROM appointment_hours WHERE foodbankID = ? AND appointment_type_id = ?", fbID,
                               *typeID)
                    : tx->Exec("DELETE FROM appointment_hours WHERE foodbankID = ? AND appointment_type_id IS NULL", fbID);
  if (!del) return base::Fail(del.error());
  for (const auto& w : windows) {
    // The optional typeID is bound as it is, so an empty one is stored as NULL and marks a default
    // window. Times must arrive as hours and minutes: 09:30 becomes 09:30:00, and a value that
    // already had seconds would be malformed.
    auto r = tx->Exec("INSERT INTO appointment_hours (foodbankID, appointment_type_id, day_of_week, start_time, "
                      "end_time) VALUES (?, ?, ?, ?, ?)",
                      fbID, typeID, w.DayOfWeek, w.StartTime + ":00", w.EndTime + ":00");
    if (!r) return base::Fail(r.error());
  }
  return tx->Commit();
}

// weekday must use the same numbering as the stored day_of_week, because the two are compared
// directly. An empty result means there are no hours on that day and is not an error.
base::Result<std::vector<AppointmentHoursWindow>> ResolveHoursForType(int64_t fbID, int64_t typeID, int weekday) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  auto own = getAppointmentHoursForScope_DB(**db, fbID, typeID);
  if (!own) return base::Fail(own.error());
  auto defaults = getAppointmentHoursForScope_DB(**db, fbID, std::nullopt);
  if (!defaults) return base::Fail(defaults.error());
  // The choice is made for the whole week, not per day. If a type has one window on day 1 and the
  // defaults cover days 1 and 2, asking for day 2 gives an empty list: the type's own set is not
  // empty, so the defaults are ignored.
  const auto& set = own->empty() ? *defaults : *own;
  std::vector<AppointmentHoursWindow> out;
  for (const auto& w : set) {
    if (w.DayOfWeek == weekday) out.push_back(w);
  }
  return out;
}

// ---- Date overrides ------------------------------------------------------------------------
namespace {
// scanHoliday reads these seven columns by position. The date is formatted as year, month and day
// text, and the two custom times lose their seconds.
constexpr std::string_view kSelectHoliday =
    "SELECT id, appointment_type_id, DATE_FORMAT(override_date, '%Y-%m-%d'), is_closed, "
    "TIME_FORMAT(custom_start_time, '%H:%i'), TIME_FORMAT(custom_end_time, '%H:%i'), note FROM appointment_holidays "
    "WHERE foodbankID = ?";

base::Result<AppointmentHoliday> scanHoliday(database::rowScanner& row) {
  AppointmentHoliday h;
  auto st = row.Scan(h.ID, h.AppointmentTypeID, h.OverrideDate, h.IsClosed, h.CustomStartTime, h.CustomEndTime, h.Note);
  if (!st) return base::Fail(st.error());
  return h;
}

// An absent time stays absent and is stored as NULL, while 13:15 becomes 13:15:00.
std::optional<std::string> withSeconds(const std::optional<std::string>& t) {
  return t ? std::optional<std::string>(*t + ":00") : std::nullopt;
}
}  // namespace

base::Result<std::vector<AppointmentHoliday>> getAppointmentHolidays_DB(int64_t fbID, const std::string& from,
                                                                        const std::string& to) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  // BETWEEN includes both end dates. IS NOT NULL evaluates to 0 for the override of the whole food
  // bank and 1 for a type's own, so on each date the general one comes first.
  auto rows = (*db)->Query(std::string(kSelectHoliday) +
                               " AND override_date BETWEEN ? AND ? ORDER BY override_date, appointment_type_id IS NOT NULL, "
                               "appointment_type_id",
                           fbID, from, to);
  if (!rows) return base::Fail(rows.error());
  std::vector<AppointmentHoliday> out;
  while (rows->Next()) {
    auto h = scanHoliday(*rows);
    if (!h) return base::Fail(h.error());
    out.push_back(std::move(*h));
  }
  return out;
}

base::Result<AppointmentHoliday> getAppointmentHolidayByID_DB(int64_t fbID, int64_t id) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(std::string(kSelectHoliday) + " AND id = ?", fbID, id);
  auto h = scanHoliday(row);
  // An override of another food bank is reported as not found too, since the query filters on both
  // IDs.
  if (!h && h.error() == database::ErrNoRows) return base::Fail(errAppointmentHolidayNotFound);
  return h;
}

// A scope is one date together with either a type or, when typeID is empty, the whole food bank.
// The two do not collide: a general override and a type's own may share a date, and
// ResolveDateOverride picks between them.
base::Result<bool> holidayScopeTaken_DB(database::querier& q, int64_t fbID, std::optional<int64_t> typeID,
                                        const std::string& date, int64_t leaveOut) {
  auto rows = typeID ? q.Query("SELECT id FROM appointment_holidays WHERE foodbankID = ? AND override_date = ? AND id <> ? "
                               "AND appointment_type_id = ? LIMIT 1",
                               fbID, date, leaveOut, *typeID)
                     : q.Query("SELECT id FROM appointment_holidays WHERE foodbankID = ? AND override_date = ? AND id <> ? "
                               "AND appointment_type_id IS NULL LIMIT 1",
                               fbID, date, leaveOut);
  if (!rows) return base::Fail(rows.error());
  // One row is enough to answer, so the result is simply whether there is a first row.
  return rows->Next();
}

base::Status createAppointmentHoliday_DB(int64_t fbID, AppointmentHoliday& h) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  TxGuard guard{*tx};
  // A new override has no ID yet, so 0 is passed as the one to leave out.
  auto taken = holidayScopeTaken_DB(*tx, fbID, h.AppointmentTypeID, h.OverrideDate, 0);
  if (!taken) return base::Fail(taken.error());
  if (*taken) return base::Fail(errAppointmentHolidayDuplicate);
  auto r = tx->Exec("INSERT INTO appointment_holidays (foodbankID, appointment_type_id, override_date, is_closed, "
                    "custom_start_time, custom_end_time, note) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    fbID, h.AppointmentTypeID, h.OverrideDate, h.IsClosed, withSeconds(h.CustomStartTime),
                    withSeconds(h.CustomEndTime), h.Note);
  // Two creations racing past the scope test meet the unique key.
  if (!r) return isDuplicateKeyError(r.error()) ? base::Fail(errAppointmentHolidayDuplicate) : base::Fail(r.error());
  if (auto st = tx->Commit(); !st) return st;
  // The ID is set only after the commit, so a failed creation does not leave one in h.
  h.ID = r->lastInsertId;
  return {};
}

base::Status updateAppointmentHoliday_DB(int64_t fbID, const AppointmentHoliday& h) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  TxGuard guard{*tx};
  int64_t id = 0;
  // Locking the row first settles whether the override exists. The affected-row count of the
  // update could not tell that, as it may be 0 for a row saved with the same values.
  auto st = tx->QueryRow("SELECT id FROM appointment_holidays WHERE foodbankID = ? AND id = ? FOR UPDATE", fbID, h.ID)
                .Scan(id);
  if (!st) return st.error() == database::ErrNoRows ? base::Fail(errAppointmentHolidayNotFound) : st;
  // The override's own ID is left out. Otherwise saving a new note on an unchanged date would find
  // the row itself and be refused as a duplicate.
  auto taken = holidayScopeTaken_DB(*tx, fbID, h.AppointmentTypeID, h.OverrideDate, h.ID);
  if (!taken) return base::Fail(taken.error());
  if (*taken) return base::Fail(errAppointmentHolidayDuplicate);
  auto r = tx->Exec("UPDATE appointment_holidays SET appointment_type_id = ?, override_date = ?, is_closed = ?, "
                    "custom_start_time = ?, custom_end_time = ?, note = ? WHERE foodbankID = ? AND id = ?",
                    h.AppointmentTypeID, h.OverrideDate, h.IsClosed, withSeconds(h.CustomStartTime),
                    withSeconds(h.CustomEndTime), h.Note, fbID, h.ID);
  if (!r) return isDuplicateKeyError(r.error()) ? base::Fail(errAppointmentHolidayDuplicate) : base::Fail(r.error());
  return tx->Commit();
}

base::Status deleteAppointmentHoliday_DB(int64_t fbID, int64_t id) {
  auto db = mainPool();
  if (!db) return base::Fail(db.error());
  auto r = (*db)->Exec("DELETE FROM appointment_holidays WHERE foodbankID = ? AND id = ?", fbID, id);
  if (!r) return base::Fail(r.error());
  // A delete counts the rows it removed, so 0 reliably means that nothing matched and no separate
  // existence query is needed.
  if (r->rowsAffected == 0) return base::Fail(errAppointmentHolidayNotFound);
  return {};
}

// Returns the one override that applies to a type on a date, or an empty optional when the normal
// weekly hours stand. An empty result is not an error.
base::Result<std::optional<AppointmentHoliday>> ResolveDateOverride(int64_t fbID, int64_t typeID,
                                                                    const std::string& date) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(std::string(kSelectHoliday) +
                               " AND override_date = ? AND (appointment_type_id IS NULL OR appointment_type_id = ?)",
                           fbID, date, typeID);
  if (!rows) return base::Fail(rows.error());
  std::optional<AppointmentHoliday> whole, own;
  while (rows->Next()) {
    auto h = scanHoliday(*rows);
    if (!h) return base::Fail(h.error());
    if (h->AppointmentTypeID) {
      own = std::move(*h);
    } else {
      whole = std::move(*h);
    }
  }
  // The type's own override replaces the general one entirely and no fields are combined. If the
  // food bank is closed that day but the type has its own entry for 10:00 to 12:00, the type's
  // entry is returned and the closure does not apply.
  return own ? own : whole;
}

// Inactive types count towards the maximum, deleted ones do not.
base::Result<int64_t> maxAdvanceDaysForFB_DB(int64_t fbID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  // MAX over no rows still returns one row, holding NULL, so the value is optional and ErrNoRows
  // is not the case to handle. The fallback of 365 applies only to that NULL, and a stored maximum
  // of 0 is returned as 0.
  std::optional<int64_t> n;
  auto st = (*db)->QueryRow("SELECT MAX(max_advance_days) FROM appointment_types WHERE foodbankID = ? AND deleted_at IS NULL",
                            fbID)
                .Scan(n);
  if (!st) return base::Fail(st.error());
  return n.value_or(365);
}

// ---- Settings ------------------------------------------------------------------------------
base::Result<AppointmentSettings> getAppointmentSettings_DB(int64_t fbID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  AppointmentSettings s = defaultAppointmentSettings();
  auto st = (*db)->QueryRow("SELECT guest_retention_days, pickup_appointment_mode, delivery_appointment_mode, "
                            "ordering_gate_enabled, ordering_gate_days, packing_lead_days, guest_booking_enabled "
                            "FROM foodbank_appointment_settings WHERE foodbankID = ?",
                            fbID)
                .Scan(s.GuestRetentionDays, s.PickupAppointmentMode, s.DeliveryAppointmentMode, s.OrderingGateEnabled,
                      s.OrderingGateDays, s.PackingLeadDays, s.GuestBookingEnabled);
  if (!st) {
    // A food bank that never saved settings has no row, and that is a normal state. The defaults
    // are built anew here, so the result does not depend on what the failed Scan did to s.
    if (st.error() == database::ErrNoRows) return defaultAppointmentSettings();
    return base::Fail(st.error());
  }
  return s;
}

// Inserts the first time and updates afterwards in a single statement, so callers need not know
// whether a row exists. created_at is missing from the update list, which keeps the time of the
// first save. A new setting has to be added to the column list, the values and the update list.
base::Status upsertAppointmentSettings_DB(int64_t fbID, const AppointmentSettings& s) {
  auto db = mainPool();
  if (!db) return base::Fail(db.error());
  const Time now = utcNow();
  auto r = (*db)->Exec(
      "INSERT INTO foodbank_appointment_settings (foodbankID, guest_retention_days, pickup_appointment_mode, "
      "delivery_appointment_mode, ordering_gate_enabled, ordering_gate_days, packing_lead_days, guest_booking_enabled, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE "
      "guest_retention_days = VALUES(guest_retention_days), pickup_appointment_mode = VALUES(pickup_appointment_mode), "
      "delivery_appointment_mode = VALUES(delivery_appointment_mode), ordering_gate_enabled = "
      "VALUES(ordering_gate_enabled), ordering_gate_days = VALUES(ordering_gate_days), packing_lead_days = "
      "VALUES(packing_lead_days), guest_booking_enabled = VALUES(guest_booking_enabled), updated_at = VALUES(updated_at)",
      fbID, s.GuestRetentionDays, s.PickupAppointmentMode, s.DeliveryAppointmentMode, GateEnabled(&s), GateDays(&s),
      s.PackingLeadDays, GuestBookingOn(&s), now, now);
  if (!r) return base::Fail(r.error());
  return {};
}

// The counts come back together with an optional error, which the caller must test first: after a
// failure part-way through the rows the counts may be incomplete.
std::pair<ActiveTypeCounts, std::optional<base::Error>> CountActiveFulfillmentTypes(int64_t fbID) {
  ActiveTypeCounts c;
  auto db = readPool();
  if (!db) return {c, db.error()};
  auto rows = (*db)->Query("SELECT kind, COUNT(*) FROM appointment_types WHERE foodbankID = ? AND is_active = 1 AND "
                           "deleted_at IS NULL AND kind IN ('order_pickup', 'delivery') GROUP BY kind",
                           fbID);
  if (!rows) return {c, rows.error()};
  // GROUP BY gives no row for a kind without active types, so that count keeps its initial value.
  // The IN list admits two kinds, which is what lets the assignment below treat anything other
  // than order_pickup as delivery.
  while (rows->Next()) {
    std::string kind;
    int64_t n = 0;
    if (auto st = rows->Scan(kind, n); !st) return {c, st.error()};
    (kind == "order_pickup" ? c.Pickup : c.Delivery) = n;
  }
  return {c, std::nullopt};
}

// ---- Reminder rules ------------------------------------------------------------------------
namespace {
constexpr std::string_view kSelectRule =
    "SELECT id, offset_hours, email_enabled, sms_enabled, is_active, created_at, updated_at FROM "
    "appointment_reminder_rules WHERE foodbankID = ?";

base::Result<AppointmentReminderRule> scanReminderRule(database::rowScanner& row) {
  AppointmentReminderRule r;
  auto st = row.Scan(r.ID, r.OffsetHours, r.EmailEnabled, r.SMSEnabled, r.IsActive, r.CreatedAt, r.UpdatedAt);
  if (!st) return base::Fail(st.error());
  return r;
}

// where is pasted into the SQL text, so it must be a fixed fragment from the code and never carry
// input. It needs its own leading space and AND, as in the call that selects active rules. Rules
// with the largest offset come first: 48 hours before 24.
base::Result<std::vector<AppointmentReminderRule>> queryRules(std::string_view where, int64_t fbID) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  auto rows = (*db)->Query(std::string(kSelectRule) + std::string(where) + " ORDER BY offset_hours DESC", fbID);
  if (!rows) return base::Fail(rows.error());
  std::vector<AppointmentReminderRule> out;
  while (rows->Next()) {
    auto r = scanReminderRule(*rows);
    if (!r) return base::Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}
}  // namespace

base::Result<std::vector<AppointmentReminderRule>> getAppointmentReminderRules_DB(int64_t fbID) {
  return queryRules("", fbID);
}

base::Result<AppointmentReminderRule> getAppointmentReminderRuleByID_DB(int64_t fbID, int64_t id) {
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  auto row = (*db)->QueryRow(std::string(kSelectRule) + " AND id = ?", fbID, id);
  auto r = scanReminderRule(row);
  if (!r && r.error() == database::ErrNoRows) return base::Fail(errReminderRuleNotFound);
  return r;
}

// With leaveOut set to a rule's ID, the result is the number of other active rules. Creation
// passes 0 because the new rule has no ID yet.
base::Result<int64_t> countActiveReminderRules_DB(database::querier& q, int64_t fbID, int64_t leaveOut) {
  int64_t n = 0;
  auto st = q.QueryRow("SELECT COUNT(*) FROM appointment_reminder_rules WHERE foodbankID = ? AND is_active = 1 AND id <> ?",
                       fbID, leaveOut)
                .Scan(n);
  if (!st) return base::Fail(st.error());
  return n;
}

base::Status createAppointmentReminderRule_DB(int64_t fbID, AppointmentReminderRule& r) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  TxGuard guard{*tx};
  // The limit concerns active rules, so an inactive one can be added whatever the count. With 9
  // active rules a tenth is accepted, and with 10 the next is refused.
  if (r.IsActive) {
    auto n = countActiveReminderRules_DB(*tx, fbID, 0);
    if (!n) return base::Fail(n.error());
    if (*n >= 10) return base::Fail(errReminderRuleLimit);
  }
  const Time now = utcNow();
  auto res = tx->Exec("INSERT INTO appointment_reminder_rules (foodbankID, offset_hours, email_enabled, sms_enabled, "
                      "is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      fbID, r.OffsetHours, r.EmailEnabled, r.SMSEnabled, r.IsActive, now, now);
  // A duplicate key is reported as a rule that already exists, while other failures keep their own
  // error.
  if (!res) return isDuplicateKeyError(res.error()) ? base::Fail(errReminderRuleDuplicate) : base::Fail(res.error());
  if (auto st = tx->Commit(); !st) return st;
  r.ID = res->lastInsertId;
  r.CreatedAt = now;
  r.UpdatedAt = now;
  return {};
}

base::Status updateAppointmentReminderRule_DB(int64_t fbID, AppointmentReminderRule& r) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  TxGuard guard{*tx};
  Time created{};
  // Locks the rule and proves that it belongs to this food bank. The creation time is fetched
  // along the way to complete r after the commit.
  auto st = tx->QueryRow("SELECT created_at FROM appointment_reminder_rules WHERE foodbankID = ? AND id = ? FOR UPDATE",
                         fbID, r.ID)
                .Scan(created);
  if (!st) return st.error() == database::ErrNoRows ? base::Fail(errReminderRuleNotFound) : st;
  if (r.IsActive) {
    // The rule itself is left out of the count, so one of ten active rules can still be edited: it
    // sees 9 others. Switching on an inactive rule while 10 others are active is refused.
    auto n = countActiveReminderRules_DB(*tx, fbID, r.ID);
    if (!n) return base::Fail(n.error());
    if (*n >= 10) return base::Fail(errReminderRuleLimit);
  }
  const Time now = utcNow();
  auto res = tx->Exec("UPDATE appointment_reminder_rules SET offset_hours = ?, email_enabled = ?, sms_enabled = ?, "
                      "is_active = ?, updated_at = ? WHERE foodbankID = ? AND id = ?",
                      r.OffsetHours, r.EmailEnabled, r.SMSEnabled, r.IsActive, now, fbID, r.ID);
  if (!res) return isDuplicateKeyError(res.error()) ? base::Fail(errReminderRuleDuplicate) : base::Fail(res.error());
  if (auto c = tx->Commit(); !c) return c;
  r.CreatedAt = created;
  r.UpdatedAt = now;
  return {};
}

// A rule is removed only while no row of appointment_reminders refers to it. One that is referred
// to can still be made inactive through updateAppointmentReminderRule_DB.
base::Status deleteAppointmentReminderRule_DB(int64_t fbID, int64_t id) {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  TxGuard guard{*tx};
  int64_t found = 0;
  auto st = tx->QueryRow("SELECT id FROM appointment_reminder_rules WHERE foodbankID = ? AND id = ? FOR UPDATE", fbID, id)
                .Scan(found);
  if (!st) return st.error() == database::ErrNoRows ? base::Fail(errReminderRuleNotFound) : st;
  int64_t sent = 0;
  // This count filters on the rule ID alone. The locked read above has already tied that ID to the
  // food bank, so it has to come first.
  if (auto c = tx->QueryRow("SELECT COUNT(*) FROM appointment_reminders WHERE reminder_rule_id = ?", id).Scan(sent); !c) {
    return c;
  }
  if (sent > 0) return base::Fail(errReminderRuleReferenced);
  if (auto r = tx->Exec("DELETE FROM appointment_reminder_rules WHERE foodbankID = ? AND id = ?", fbID, id); !r) {
    return base::Fail(r.error());
  }
  return tx->Commit();
}

// The text names the source of the rules, custom or default, and the list holds the rules to
// apply. The list can be empty, so callers should not take the word custom as a promise that there
// is a rule.
base::Result<std::pair<std::string, std::vector<AppointmentReminderRule>>> ResolveEffectiveReminderRules(
    int64_t fbID) {
  auto active = queryRules(" AND is_active = 1", fbID);
  if (!active) return base::Fail(active.error());
  if (!active->empty()) return std::pair{std::string("custom"), std::move(*active)};
  auto db = readPool();
  if (!db) return base::Fail(db.error());
  int64_t n = 0;
  // Reached only when no rule is active. Counting the inactive ones as well separates a food bank
  // that switched its rules off from one that never had any.
  if (auto st = (*db)->QueryRow("SELECT COUNT(*) FROM appointment_reminder_rules WHERE foodbankID = ?", fbID).Scan(n);
      !st) {
    return base::Fail(st.error());
  }
  // No rules at all gives the built-in defaults. Two rules that are both inactive give custom with
  // an empty list, so turning the last rule off does not bring the defaults back, whereas deleting
  // the last one does.
  if (n == 0) return std::pair{std::string("default"), defaultReminderRules()};
  return std::pair{std::string("custom"), std::vector<AppointmentReminderRule>{}};
}

}  // namespace appointments
