// Storage of the server-details records and their address rows.
#include <chrono>
#include <map>
#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/random.h"
#include "core/server_details.h"
#include "database/database.h"
#include "database/rows.h"
#include "observability/logging/logging.h"

namespace core {
namespace {

constexpr std::string_view kSelectInterfacesByServerID =
    "SELECT id, serverID, ipAddress, port FROM serverInterfaces WHERE serverID = ?";

base::Result<std::vector<ServerInterfaces>> loadInterfaces(database::DB& db, int64_t serverID) {
  auto rows = db.Query(kSelectInterfacesByServerID, serverID);
  if (!rows) return base::Fail(rows.error());
  return database::ScanAll(*rows, [&](database::rowScanner& row) -> base::Result<ServerInterfaces> {
    ServerInterfaces i;
    if (auto st = row.Scan(i.ID, i.ServerID, i.IPAddress, i.Port); !st) return base::Fail(st.error());
    return i;
  });
}

std::string newServerName() {
  const auto now = std::chrono::floor<std::chrono::seconds>(base::Now());
  return fmt::format("New Server: {:%Y-%m-%d %H:%M:%S} UTC\n", now);
}

}  // namespace

constexpr std::string_view kSelectServerDetailsByID = "SELECT name, token FROM ServerDetails WHERE id = ?";

base::Result<ServerDetails> getServerDetailsByID_DB(int64_t id) {
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  ServerDetails d;
  d.ID = id;
  if (auto st = (*db)->QueryRow(kSelectServerDetailsByID, id).Scan(d.Name, d.Token); !st) return base::Fail(st.error());
  auto interfaces = loadInterfaces(**db, id);
  if (!interfaces) return base::Fail(interfaces.error());
  d.Interfaces = std::move(*interfaces);
  return d;
}

constexpr std::string_view kSelectServerDetailsByInstanceID =
    "SELECT id, name, token FROM ServerDetails WHERE instanceID = ?";

base::Result<ServerDetails> getServerDetailsByInstanceID_DB(std::string_view instanceID) {
  // Records made from the local file have no instance id; an empty one never names a record.
  if (instanceID.empty()) return base::Fail(database::ErrNoRows);
  auto db = database::GetDB(/*readOnly=*/true);
  if (!db) return base::Fail(db.error());
  ServerDetails d;
  d.EC2Instance = std::string(instanceID);
  if (auto st = (*db)->QueryRow(kSelectServerDetailsByInstanceID, instanceID).Scan(d.ID, d.Name, d.Token); !st) {
    return base::Fail(st.error());
  }
  auto interfaces = loadInterfaces(**db, d.ID);
  if (!interfaces) return base::Fail(interfaces.error());
  d.Interfaces = std::move(*interfaces);
  return d;
}

constexpr std::string_view kInsertServerDetails = "INSERT INTO ServerDetails (name, token, instanceID) VALUES (?, ?, ?)";
constexpr std::string_view kInsertServerInterface =
    "INSERT INTO serverInterfaces (serverID, ipAddress, port) VALUES (?, ?, ?)";

base::Result<int64_t> ServerDetails::InsertNewDetails() {
  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  std::string name = Name.empty() ? newServerName() : Name;
  auto token = base::NewRandomUUID();
  if (!token) return base::Fail(token.error());

  auto inserted = tx->Exec(kInsertServerDetails, name, *token, EC2Instance);
  if (!inserted) return base::Fail(inserted.error());
  const int64_t id = inserted->lastInsertId;
  for (const ServerInterfaces& i : Interfaces) {
    if (auto r = tx->Exec(kInsertServerInterface, id, i.IPAddress, i.Port); !r) return base::Fail(r.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  Name = std::move(name);
  Token = std::move(*token);
  return id;
}

constexpr std::string_view kUpdateServerDetails =
    "UPDATE ServerDetails SET name = ?, token = ?, instanceID = ? WHERE id = ?";
constexpr std::string_view kDeleteServerInterfaces = "DELETE FROM serverInterfaces WHERE serverID = ?";
constexpr std::string_view kUpdateServerInterface =
    "UPDATE serverInterfaces SET ipAddress = ?, port = ? WHERE id = ? AND serverID = ?";

base::Status ServerDetails::UpdateServerDetails() {
  auto stored = getServerDetailsByID_DB(ID);
  if (!stored && stored.error().Is(database::ErrNoRows.kind)) {
    logging::Plain().Print("Failed to find server by id, looking by instance ID");
    stored = getServerDetailsByInstanceID_DB(EC2Instance);
  }
  if (!stored) return base::Fail(stored.error());

  auto tx = database::GetTx();
  if (!tx) return base::Fail(tx.error());
  std::string token = Token;
  if (token.empty()) {
    auto fresh = base::NewRandomUUID();
    if (!fresh) return base::Fail(fresh.error());
    token = std::move(*fresh);
  }
  if (auto r = tx->Exec(kUpdateServerDetails, Name, token, EC2Instance, ID); !r) return base::Fail(r.error());

  // State per id of the list: -1 unchanged, +1 changed, 0 no stored row (a new address).
  std::map<int64_t, int> state;
  std::map<int64_t, const ServerInterfaces*> firstWithID;
  for (const ServerInterfaces& i : Interfaces) {
    state.emplace(i.ID, 0);
    firstWithID.emplace(i.ID, &i);
  }
  for (const ServerInterfaces& row : stored->Interfaces) {
    auto it = state.find(row.ID);
    if (it == state.end()) continue;
    const ServerInterfaces& listed = *firstWithID.at(row.ID);
    it->second += (listed.IPAddress == row.IPAddress && listed.Port == row.Port) ? -1 : 1;
  }

  // Rows whose id the list does not name go; the placeholders follow the list, the values are bound.
  std::string deleteSQL(kDeleteServerInterfaces);
  database::Args deleteArgs = database::makeArgs(ID);
  if (!state.empty()) {
    deleteSQL += " AND id NOT IN (";
    bool first = true;
    for (const auto& [id, _] : state) {
      deleteSQL += first ? "?" : ", ?";
      first = false;
      deleteArgs.emplace_back(id);
    }
    deleteSQL += ")";
  }
  if (auto r = tx->Exec(deleteSQL, deleteArgs); !r) return base::Fail(r.error());

  for (const ServerInterfaces& i : Interfaces) {
    const int s = state.at(i.ID);
    if (s == -1) continue;
    if (s == 0) {
      if (auto r = tx->Exec(kInsertServerInterface, ID, i.IPAddress, i.Port); !r) return base::Fail(r.error());
    } else if (s == 1) {
      if (auto r = tx->Exec(kUpdateServerInterface, i.IPAddress, i.Port, i.ID, ID); !r) return base::Fail(r.error());
    } else {
      logging::Plain().Print(fmt::format("Unexpected interface update state! {}\n", s));
    }
  }
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  Token = std::move(token);
  return {};
}

}  // namespace core
