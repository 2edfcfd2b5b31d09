// SqliteChannels: a SQLite store's channels inside one of its transactions
// (the caller's): what a wait's check counts and takes.
// Thread safety: used under the store's lock, within its transaction.
#ifndef FLOWLOOM_ENGINE_STORE_SQLITE_CHANNELS_H_
#define FLOWLOOM_ENGINE_STORE_SQLITE_CHANNELS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/store/run_store.h"
#include "engine/store/sqlite_database.h"

namespace flowloom {

class SqliteChannels final : public StoredChannels {
 public:
  explicit SqliteChannels(SqliteDatabase& database) : database_(database) {}

  // Both queries run in the caller's transaction. An unknown channel answers an empty optional; a
  // known channel with no values answers 0. The channels table tells the two apart.
  Result<std::optional<uint64_t>> count(std::string_view channel) override {
    auto known = database_.prepare("SELECT 1 FROM channels WHERE name = ?1");
    if (!known) return std::move(known).take_error();
    Result<bool> found = known->bind(1, channel).step();
    if (!found) return std::move(found).take_error();
    if (!*found) return std::optional<uint64_t>();
    auto count = database_.prepare("SELECT count(*) FROM channel_values WHERE channel = ?1");
    if (!count) return std::move(count).take_error();
    Result<bool> row = count->bind(1, channel).step();
    if (!row) return std::move(row).take_error();
    // count(*) always yields exactly one row, so the step's true/false answer is not looked at.
    return std::optional<uint64_t>(static_cast<uint64_t>(count->column_int(0)));
  }

  // Takes up to n of the channel's oldest values, in seq order, and deletes them. Because both
  // happen in the caller's transaction, a failure later in it rolls back the read and the delete
  // together.
  Result<std::vector<Value>> take(std::string_view channel, uint64_t n) override {
    auto oldest =
        database_.prepare("SELECT seq, value FROM channel_values WHERE channel = ?1 ORDER BY seq LIMIT ?2");
    if (!oldest) return std::move(oldest).take_error();
    oldest->bind(1, channel).bind(2, static_cast<int64_t>(n));
    std::vector<Value> values;
    int64_t last = 0;
    for (;;) {
      Result<bool> row = oldest->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      last = oldest->column_int(0);
      values.push_back(Value{last, oldest->column_text(1)});
    }
    // Removes every value of the channel up to the last seq read; these are exactly the rows read,
    // since they were the lowest. With n of 0 or an empty channel, last stays 0.
    auto remove = database_.prepare("DELETE FROM channel_values WHERE channel = ?1 AND seq <= ?2");
    if (!remove) return std::move(remove).take_error();
    if (Status s = remove->bind(1, channel).bind(2, last).run(); !s) return std::move(s).take_error();
    return values;
  }

 private:
  SqliteDatabase& database_;
};


}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_STORE_SQLITE_CHANNELS_H_
