// The schema every store writes: one layout (tables, columns, keys and
// indexes; see each store's text of it) and one version number, kept in the
// database itself (SQLite: PRAGMA user_version; PostgreSQL: the table
// flowloom.schema_version).
#ifndef FLOWLOOM_ENGINE_STORE_STORE_SCHEMA_H_
#define FLOWLOOM_ENGINE_STORE_STORE_SCHEMA_H_

#include <cstdint>

#include "engine/base/result.h"

namespace flowloom {

// The version this library writes, and the newest it reads.
inline constexpr int64_t kSchemaVersion = 5;

// What a store does with the version it finds in a database (0: none yet):
// makes the schema, uses it, or upgrades it in place (from
// `oldest_upgradable` on). Refuses a newer version, and an older one it
// cannot upgrade, with a message that the caller prefixes with the store's
// name.
enum class SchemaStep { kMake, kUse, kUpgrade };
Result<SchemaStep> schema_step(int64_t found, int64_t oldest_upgradable);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_STORE_SCHEMA_H_
