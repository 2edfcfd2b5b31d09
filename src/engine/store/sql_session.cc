#include "engine/store/sql_session.h"

namespace flowloom {

Result<Status> SqlSession::in_savepoint(const std::function<Status()>& body) {
  if (Status s = run({"SAVEPOINT step", {}}); !s) return Error{std::move(s).error()};
  Status outcome = body();
  if (!outcome && failed_whole()) return Error{std::move(outcome).error()};
  if (!outcome) {
    if (Status s = run({"ROLLBACK TO SAVEPOINT step", {}}); !s) return Error{std::move(s).error()};
  }
  if (Status s = run({"RELEASE SAVEPOINT step", {}}); !s) return Error{std::move(s).error()};
  return outcome;
}

}  // namespace flowloom
