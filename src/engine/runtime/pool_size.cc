/*
 * Turns environment variables into pool thread counts: parse_pool_size() reads a value,
 * pool_size_from_env() falls back and clamps it, and default_pool_size() supplies the
 * processor-based fallback.
 */
#include "engine/runtime/pool_size.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "engine/base/per_process.h"
#include "engine/base/utf8_text.h"

namespace flowloom {
namespace {

constexpr uint64_t kMinimumDefaultPoolSize = 2;

}  // namespace

std::optional<uint64_t> parse_pool_size(std::string_view value) {
  if (!is_valid_utf8(value)) return std::nullopt;
  std::string_view digits = trim_unicode_white_space(value);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t result = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: result * 10 + digit fits in 64 bits only when result <= (kMax -
    // digit) / 10, so a value too large gives nullopt.
    if (result > (kMax - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  return result;
}

uint64_t pool_size_from_env(const char* variable, uint64_t fallback, uint64_t minimum) {
  const char* raw = std::getenv(variable);
  const std::optional<uint64_t> parsed =
      raw == nullptr ? std::nullopt : parse_pool_size(raw);
  // Clamped after the fallback is applied: "0" gives max(0, 1) = 1 with the default minimum, and
  // 5000 gives 1024.
  return std::min(std::max(parsed.value_or(fallback), minimum), kMaximumPoolSize);
}

uint64_t default_pool_size(uint64_t unknown) {
  const uint64_t processors = available_processor_count();
  if (processors == 0) return unknown;
  return std::max(processors, kMinimumDefaultPoolSize);
}

}  // namespace flowloom
