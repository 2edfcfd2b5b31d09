#include "engine/store/store_url.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace flowloom {
namespace {

constexpr std::string_view kSqlitePrefix = "sqlite:///";

Error invalid(const std::string& what) { return Error{"invalid store URL: " + what, ErrorCode::kInvalidRequest}; }

}  // namespace

// Takes the engine's own settings, `retention=<seconds>` and
// `history=on|off`, out of `query` (settings joined by '&') into `parsed`,
// leaving the others.
Status take_engine_settings(std::string& query, StoreUrl& parsed) {
  std::string kept;
  std::size_t from = 0;
  while (from <= query.size()) {
    const std::size_t end = std::min(query.find('&', from), query.size());
    const std::string setting = query.substr(from, end - from);
    from = end + 1;
    if (setting == "history=off" || setting == "history=on") {
      parsed.history = setting == "history=on";
      continue;
    }
    if (setting.starts_with("history=")) return invalid("`history` must be `on` or `off`");
    if (!setting.starts_with("retention=")) {
      if (!setting.empty()) kept += (kept.empty() ? "" : "&") + setting;
      continue;
    }
    const std::string value = setting.substr(std::string_view("retention=").size());
    char* rest = nullptr;
    const double seconds = value.empty() ? -1 : std::strtod(value.c_str(), &rest);
    if (seconds <= 0 || !std::isfinite(seconds) || *rest != '\0' || seconds > 1e10) {
      return invalid("`retention` must be a positive number of seconds");
    }
    parsed.retention_ms = static_cast<int64_t>(std::ceil(seconds * 1000));
  }
  query = kept;
  return Status::success();
}

Result<StoreUrl> parse_store_url(std::string_view url) {
  StoreUrl parsed;
  std::string query;
  std::string base(url);
  if (const std::size_t mark = base.find('?'); mark != std::string::npos) {
    query = base.substr(mark + 1);
    base.resize(mark);
  }
  if (Status s = take_engine_settings(query, parsed); !s) return std::move(s).take_error();
  url = base;
  if (url.starts_with(kSqlitePrefix)) {
    std::string_view path = url.substr(kSqlitePrefix.size());
    if (path.empty() || path == "/") return invalid("a sqlite URL needs a file path: sqlite:///relative.db or "
                                                    "sqlite:////absolute/path.db");
    if (query == "synchronous=full") {
      parsed.synchronous_full = true;
    } else if (!query.empty() && query != "synchronous=normal") {
      return invalid("a sqlite URL takes no query but `?synchronous=full` or `?synchronous=normal`, "
                     "`retention=<seconds>` and `history=off`");
    }
    if (path.find('\0') != std::string_view::npos) return invalid("the file path holds a NUL byte");
    parsed.location = std::string(path);
    return parsed;
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    parsed.kind = StoreUrl::Kind::kPostgresql;
    parsed.location = base + (query.empty() ? "" : "?" + query);
    return parsed;
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) {
    return invalid("it has no scheme; use sqlite:///relative.db, sqlite:////absolute/path.db or postgresql://...");
  }
  if (url.substr(0, colon) == "sqlite") {
    return invalid("a sqlite URL starts with sqlite:/// (three slashes, then the path)");
  }
  return invalid("unknown scheme `" + std::string(url.substr(0, colon)) + "` (sqlite or postgresql)");
}

}  // namespace flowloom
