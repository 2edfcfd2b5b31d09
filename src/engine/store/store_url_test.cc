#include "engine/store/store_url.h"

#include <gtest/gtest.h>

namespace flowloom {
namespace {

TEST(StoreUrl, ReadsTheTwoKindsAndRefusesTheRestByName) {
  struct Case {
    const char* url;
    const char* location;  // null: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"sqlite:///runs.db", "runs.db", nullptr},
      {"sqlite:///data/runs.db", "data/runs.db", nullptr},
      {"sqlite:////var/lib/app/runs.db", "/var/lib/app/runs.db", nullptr},
      {"postgresql://app:secret@db.example/runs", "postgresql://app:secret@db.example/runs", nullptr},
      {"sqlite:///", nullptr,
       "invalid store URL: a sqlite URL needs a file path: sqlite:///relative.db or sqlite:////absolute/path.db"},
      {"sqlite:////", nullptr,
       "invalid store URL: a sqlite URL needs a file path: sqlite:///relative.db or sqlite:////absolute/path.db"},
      {"sqlite://runs.db", nullptr,
       "invalid store URL: a sqlite URL starts with sqlite:/// (three slashes, then the path)"},
      {"sqlite:///runs.db?mode=ro", nullptr,
       "invalid store URL: a sqlite URL takes no query but `?synchronous=full` or `?synchronous=normal`, "
       "`retention=<seconds>` and `history=off`"},
      {"postgresql://db/runs?history=off&retention=5", "postgresql://db/runs", nullptr},
      {"sqlite:///runs.db?history=no", nullptr, "invalid store URL: `history` must be `on` or `off`"},
      {"sqlite:///runs.db?retention=86400&synchronous=full", "runs.db", nullptr},
      {"postgresql://app:secret@db/runs?retention=60&sslmode=require", "postgresql://app:secret@db/runs?sslmode=require",
       nullptr},
      {"postgresql://app:secret@db/runs?retention=60", "postgresql://app:secret@db/runs", nullptr},
      {"sqlite:///runs.db?retention=0", nullptr, "invalid store URL: `retention` must be a positive number of seconds"},
      {"postgresql://app:secret@db/runs?retention=soon", nullptr,
       "invalid store URL: `retention` must be a positive number of seconds"},
      {"sqlite:///runs.db?synchronous=normal", "runs.db", nullptr},
      {"runs.db", nullptr,
       "invalid store URL: it has no scheme; use sqlite:///relative.db, sqlite:////absolute/path.db or "
       "postgresql://..."},
      {"mysql://app:secret@db/runs", nullptr, "invalid store URL: unknown scheme `mysql` (sqlite or postgresql)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<StoreUrl> url = parse_store_url(c.url);
    if (c.location == nullptr) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), c.error);
      EXPECT_EQ(url.error().find("secret"), std::string::npos);
    } else {
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(url->location, c.location);
    }
  }
  EXPECT_EQ(parse_store_url("postgresql://h/db")->kind, StoreUrl::Kind::kPostgresql);
  EXPECT_EQ(parse_store_url("sqlite:///a.db")->kind, StoreUrl::Kind::kSqlite);
  EXPECT_FALSE(parse_store_url("sqlite:///a.db")->synchronous_full);
  EXPECT_TRUE(parse_store_url("sqlite:////x/a.db?synchronous=full")->synchronous_full);
  EXPECT_EQ(parse_store_url("sqlite:////x/a.db?synchronous=full")->location, "/x/a.db");
  EXPECT_EQ(parse_store_url("sqlite:///a.db?retention=1.5")->retention_ms, 1500);
  EXPECT_EQ(parse_store_url("sqlite:///a.db")->retention_ms, 0);
  EXPECT_TRUE(parse_store_url("sqlite:///a.db")->history);
  EXPECT_FALSE(parse_store_url("sqlite:///a.db?synchronous=full&history=off")->history);
}

}  // namespace
}  // namespace flowloom
