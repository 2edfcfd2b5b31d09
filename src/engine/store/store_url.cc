#include "engine/store/store_url.h"

namespace flowloom {
namespace {

constexpr std::string_view kSqlitePrefix = "sqlite:///";

Error invalid(const std::string& what) { return Error{"invalid store URL: " + what, ErrorCode::kInvalidRequest}; }

}  // namespace

Result<StoreUrl> parse_store_url(std::string_view url) {
  if (url.starts_with(kSqlitePrefix)) {
    std::string_view path = url.substr(kSqlitePrefix.size());
    if (path.empty() || path == "/") return invalid("a sqlite URL needs a file path: sqlite:///relative.db or "
                                                    "sqlite:////absolute/path.db");
    StoreUrl parsed{StoreUrl::Kind::kSqlite, std::string()};
    if (const std::size_t query = path.find('?'); query != std::string_view::npos) {
      const std::string_view setting = path.substr(query + 1);
      if (setting == "synchronous=full") {
        parsed.synchronous_full = true;
      } else if (setting != "synchronous=normal") {
        return invalid("a sqlite URL takes no query but `?synchronous=full` or `?synchronous=normal`");
      }
      path = path.substr(0, query);
    }
    if (path.find('\0') != std::string_view::npos) return invalid("the file path holds a NUL byte");
    parsed.location = std::string(path);
    return parsed;
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return StoreUrl{StoreUrl::Kind::kPostgresql, std::string(url)};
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
