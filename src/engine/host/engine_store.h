// Opening an engine's store from its URL, with the watch that hears other
// processes' commits to it and renews the engine's leases.
#ifndef FLOWLOOM_ENGINE_HOST_ENGINE_STORE_H_
#define FLOWLOOM_ENGINE_HOST_ENGINE_STORE_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/base/result.h"
#include "engine/store/durable_run.h"

namespace flowloom {

// Opens the store at `url` (store_url.h), making the file when it does not
// exist. `max_pages` bounds the store file (0: no bound of the engine's
// own): a store that reaches it fails its writes as a full disk would.
// Every failure names the store.
Result<std::shared_ptr<DurableStore>> open_durable_store(std::string_view url, int64_t max_pages = 0);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_HOST_ENGINE_STORE_H_
