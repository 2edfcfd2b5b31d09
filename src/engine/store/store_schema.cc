/*
 * Maps the version found in a database to a step. With kSchemaVersion 5 and oldest_upgradable 2: 0
 * gives make, 5 gives use, 6 is refused as newer, 1 is refused as an earlier development version,
 * and 3 gives upgrade.
 */
#include "engine/store/store_schema.h"

#include <string>

namespace flowloom {

Result<SchemaStep> schema_step(int64_t found, int64_t oldest_upgradable) {
  // Checked first, so 0 always means make, even though it is below oldest_upgradable.
  if (found == 0) return SchemaStep::kMake;
  if (found == kSchemaVersion) return SchemaStep::kUse;
  if (found > kSchemaVersion) {
    return Error{"written by a newer version of this library (schema " + std::to_string(found) +
                     "; this one reads up to " + std::to_string(kSchemaVersion) + ")",
                 ErrorCode::kStoreFailed};
  }
  if (found < oldest_upgradable) {
    // Development builds that kept no runs a user made.
    return Error{"written by an earlier development version of this library (schema " + std::to_string(found) +
                     "), which this one does not read",
                 ErrorCode::kStoreFailed};
  }
  return SchemaStep::kUpgrade;
}

}  // namespace flowloom
