/*
 * Runs a body inside a savepoint named step: a failed body is rolled back to it unless the whole
 * transaction failed, and the savepoint is then released.
 */
#include "engine/store/sql_session.h"

namespace flowloom {

Result<Status> SqlSession::in_savepoint(const std::function<Status()>& body) {
  if (Status s = run({"SAVEPOINT step", {}}); !s) return std::move(s).take_error();
  Status outcome = body();
  if (!outcome && failed_whole()) return std::move(outcome).take_error();
  if (!outcome) {
    if (Status s = run({"ROLLBACK TO SAVEPOINT step", {}}); !s) return std::move(s).take_error();
  }
  if (Status s = run({"RELEASE SAVEPOINT step", {}}); !s) return std::move(s).take_error();
  return outcome;
}

}  // namespace flowloom
