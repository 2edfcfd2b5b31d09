// EngineStore: an engine's store, opened from its URL, with the thread that
// hears other processes' commits to it and renews the engine's leases.
//
// Ownership: shared by the Engine values of one engine; the runs hold the
// DurableStore itself. Destruction stops the watch thread first.
// Thread safety: immutable once opened.
#ifndef FLOWLOOM_ENGINE_HOST_ENGINE_STORE_H_
#define FLOWLOOM_ENGINE_HOST_ENGINE_STORE_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/base/result.h"
#include "engine/store/durable_run.h"
#include "engine/store/store_watch.h"

namespace flowloom {

class EngineStore {
 public:
  // Opens the store at `url` (store_url.h), making the file when it does not
  // exist. Every failure names the store.
  // `max_pages` bounds the store file (0: no bound of the engine's own): a
  // store that reaches it fails its writes as a full disk would.
  static Result<std::shared_ptr<EngineStore>> open(std::string_view url, int64_t max_pages = 0);

  const std::shared_ptr<DurableStore>& durable() const { return durable_; }

  EngineStore(std::shared_ptr<DurableStore> durable) : durable_(std::move(durable)) {}
  ~EngineStore() { watch_.reset(); }
  EngineStore(const EngineStore&) = delete;
  EngineStore& operator=(const EngineStore&) = delete;

 private:
  std::shared_ptr<DurableStore> durable_;
  std::unique_ptr<StoreWatch> watch_;
};

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_HOST_ENGINE_STORE_H_
