// Worker counts from environment variables.
#ifndef FLOWLOOM_ENGINE_RUNTIME_POOL_SIZE_H_
#define FLOWLOOM_ENGINE_RUNTIME_POOL_SIZE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace flowloom {

// Parses a pool size value: Unicode white space trimmed, one optional "+",
// then decimal digits fitting in 64 bits. Anything else gives nullopt.
std::optional<uint64_t> parse_pool_size(std::string_view value);

// The most threads a pool starts: larger sizes are read as this.
inline constexpr uint64_t kMaximumPoolSize = 1024;

// Worker count for `variable`: the parsed value, or `fallback` when the
// variable is unset, not UTF-8 or invalid; never less than `minimum`, never
// more than kMaximumPoolSize.
uint64_t pool_size_from_env(const char* variable, uint64_t fallback, uint64_t minimum = 1);

// Default worker count: available processors raised to at least 2, or
// `unknown` when the count cannot be determined.
uint64_t default_pool_size(uint64_t unknown);

}  // namespace flowloom

#endif  // FLOWLOOM_ENGINE_RUNTIME_POOL_SIZE_H_
