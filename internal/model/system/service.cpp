/*
 * Reads and writes the services table, turning rows into Service values and refusing bad names
 * before they reach the database.
 */
#include "internal/model/system/service.h"

#include "vask/errors/error.h"

namespace sundrel::model {

namespace db = vask::database;

namespace {
// Reads columns by position, so both SELECTs below must keep the order id, name, enable.
Service Load(const db::Row& row) { return {row.Get<Uuid>(0), row.Get<std::string>(1), row.Get<bool>(2)}; }
}  // namespace

Service GetService(db::Executor& ex, const Uuid& id) {
  auto row = ex.QueryRow("SELECT id, name, enable FROM services WHERE id = $1", {id.String()});
  if (!row) throw db::RecordNotFound();
  return Load(*row);
}

std::vector<Service> FindServices(db::Executor& ex) {
  std::vector<Service> out;
  for (const db::Row& row : ex.Query("SELECT id, name, enable FROM services ORDER BY name")) out.push_back(Load(row));
  return out;
}

void SaveService(db::Executor& ex, Service& s) {
  // size() counts bytes, not characters: 32 pass, 33 throw.
  if (s.name.empty() || s.name.size() > 32) throw vask::errors::Invalid(fmt::format("invalid service name {:?}", s.name));
  // The caller's object receives the new id.
  if (s.id.IsNil()) s.id = Uuid::NewRandom();
  ex.Exec(
      "INSERT INTO services (id, name, enable) VALUES ($1, $2, $3) "
      "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, enable = EXCLUDED.enable",
      {s.id.String(), s.name, s.enable});
}

}  // namespace sundrel::model
