/*
 * Wraps one libpq connection as a SqlSession, with statements prepared on first use and cached by
 * their text, batches sent in pipeline mode closed by one sync, and every failure turned into an
 * Error that names the store and records its SQLSTATE. Transaction state lives in three flags:
 * begin_pending_ is set by start_transaction() and cleared once BEGIN goes out with batch() or
 * exec(); commit_sent_ is set once a COMMIT may have reached the server and cleared when the
 * server refuses it; committed_ is set by a committing batch that succeeded. The free functions
 * read a URL with PQconninfoParse to name the store or say why it cannot be read, and they never
 * show its password.
 */
#include "engine/store/pg_connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace flowloom {
namespace {

// libpq's message on one line: its lines (and their indents) joined by
// single spaces.
std::string trimmed(const char* message) {
  std::string text;
  for (const char* c = message == nullptr ? "" : message; *c != '\0'; ++c) {
    const bool space = *c == '\n' || *c == '\t' || *c == ' ';
    if (space && (text.empty() || text.back() == ' ')) continue;
    text += space ? ' ' : *c;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // An empty or null message still yields some text.
  return text.empty() ? "unknown failure" : text;
}

// Reads one row of a result that it borrows: it is valid only while batch() holds the result, and
// batch() calls the reader before PQclear.
class PgRow final : public SqlRow {
 public:
  PgRow(const pg_result* result, int row) : result_(result), row_(row) {}
  std::string_view text(int column) const override {
    return {PQgetvalue(result_, row_, column), static_cast<std::size_t>(PQgetlength(result_, row_, column))};
  }
  // A NULL or non-numeric field reads as 0, because strtoll of the empty text libpq gives for NULL
  // is 0.
  int64_t integer(int column) const override { return std::strtoll(PQgetvalue(result_, row_, column), nullptr, 10); }
  bool null(int column) const override { return PQgetisnull(result_, row_, column) != 0; }

 private:
  const pg_result* result_;  // borrowed
  int row_;
};

}  // namespace

std::optional<std::string> pg_url_problem(const std::string& url) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
  if (options != nullptr) {
    PQconninfoFree(options);
    return std::nullopt;
  }
  // A parse failure that comes with no message is reported as out of memory.
  std::string problem = message == nullptr ? "out of memory" : trimmed(message);
  PQfreemem(message);
  // libpq quotes the part it could not read, which may be the password:
  // with user information (or a password=... setting) in the URL, nothing
  // it quotes is shown.
  std::vector<std::string> secrets;
  if (const std::size_t scheme = url.find("://"); scheme != std::string::npos) {
    const std::size_t start = scheme + 3;
    const std::size_t end = url.find_first_of("/?", start);
    const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
      secrets.push_back(authority.substr(0, at));
    }
  }
  if (const std::size_t key = url.find("password="); key != std::string::npos) {
    const std::size_t start = key + 9;
    // With no following space or '&', the length overflows to a huge value and substr takes the
    // rest of the URL.
    secrets.push_back(url.substr(start, url.find_first_of(" &", start) - start));
  }
  const bool secret = std::any_of(secrets.begin(), secrets.end(), [](const std::string& s) { return !s.empty(); });
  if (secret && problem.find('"') != std::string::npos) {
    // Everything from the first quote on is dropped: `invalid URI query parameter: "x"` becomes
    // "invalid URI query parameter" plus the note.
    problem = problem.substr(0, problem.find('"'));
    while (!problem.empty() && (problem.back() == ' ' || problem.back() == ':')) problem.pop_back();
    problem += " (the part it quoted is not shown: it may hold a password)";
  }
  return "invalid store URL: " + problem;
}

// The password option is never read, so the name cannot contain one; an unreadable URL gets the
// bare name.
std::string pg_store_name(const std::string& url) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
  PQfreemem(message);
  if (options == nullptr) return "store postgresql";
  std::string user, host, port, database;
  // libpq ends the option array with an entry whose keyword is null.
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "user") user = option->val;
    if (keyword == "host") host = option->val;
    if (keyword == "port") port = option->val;
    if (keyword == "dbname") database = option->val;
  }
  PQconninfoFree(options);
  std::string name = "store postgresql://";
  if (!user.empty()) name += user + "@";
  name += host;
  if (!port.empty()) name += ":" + port;
  return name + "/" + database;
}

Result<std::unique_ptr<PgConnection>> PgConnection::connect(const std::string& url, const std::string& name) {
  // Later entries win: the URL's own settings override these defaults.
  // Keepalives and the user timeout make a connection to a server that
  // vanished fail within about 11 s (5 s idle, then 3 probes 2 s apart),
  // instead of the system's two hours.
  const char* keywords[] = {"connect_timeout",    "fallback_application_name", "keepalives", "keepalives_idle",
                            "keepalives_interval", "keepalives_count",         "tcp_user_timeout", "dbname",
                            nullptr};
  // Each value pairs with the keyword at its index; with expand_dbname set, libpq expands the URL
  // given as dbname into its own settings.
  const char* values[] = {"10", "flowloom", "1", "5", "2", "3", "11000", url.c_str(), nullptr};
  pg_conn* connection = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  // PQconnectdbParams returns null only when it cannot allocate the connection.
  if (connection == nullptr) return Error{name + ": out of memory", ErrorCode::kStoreFailed};
  if (PQstatus(connection) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it.
    Error error{name + ": cannot connect: " + trimmed(PQerrorMessage(connection))};
    PQfinish(connection);
    return error;
  }
  // The server's notices (a schema that exists already, ...) are not
  // errors: a library writes nothing of them to the host's stderr.
  PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<PgConnection>(new PgConnection(connection, name));
}

PgConnection::~PgConnection() { PQfinish(connection_); }

Error PgConnection::failure(const pg_result* result) {
  const char* state = result == nullptr ? nullptr : PQresultErrorField(result, PG_DIAG_SQLSTATE);
  last_state_ = state == nullptr ? std::string() : std::string(state);
  // A lost connection is reported as such, whatever the result says.
  if (broken()) return error("the connection was lost: " + trimmed(PQerrorMessage(connection_)));
  return error(trimmed(result == nullptr ? PQerrorMessage(connection_) : PQresultErrorMessage(result)));
}

Result<const std::string*> PgConnection::prepared(std::string_view sql) {
  // The cache is keyed by the text as given, before any ?N is rewritten.
  auto found = prepared_.find(sql);
  if (found != prepared_.end()) return &found->second;
  std::string text(sql);
  for (std::size_t at = text.find('?'); at != std::string::npos; at = text.find('?', at + 1)) {
    // Only a '?' followed by a digit becomes '$': "a = ?1 AND b = ?2" becomes "a = $1 AND b = $2".
    if (at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9') text[at] = '$';
  }
  // Names s0, s1, ... come from the cache size; entries are never removed, so a name is never
  // reused on this connection.
  std::string statement = "s" + std::to_string(prepared_.size());
  pg_result* made = PQprepare(connection_, statement.c_str(), text.c_str(), 0, nullptr);
  // A failed prepare adds nothing to the cache, so the next call tries again under the same name.
  if (made == nullptr || PQresultStatus(made) != PGRES_COMMAND_OK) {
    Error error = failure(made);
    PQclear(made);
    return error;
  }
  PQclear(made);
  return &prepared_.emplace(std::string(sql), std::move(statement)).first->second;
}

void PgConnection::start_transaction() {
  // Nothing is sent yet: BEGIN waits for the first batch() or exec().
  begin_pending_ = true;
  committed_ = false;
  commit_sent_ = false;
}

Status PgConnection::commit() {
  // Set before sending, since a connection lost during COMMIT leaves the outcome unknown.
  commit_sent_ = true;
  Status committed = exec("COMMIT");
  // A failure with a SQLSTATE came from the server, which did not commit.
  if (!committed && !last_state_.empty()) commit_sent_ = false;  // the server's refusal: not committed
  return committed;
}

Status PgConnection::batch(std::span<const SqlStatement> given, const RowReader& read, Ending ending) {
  static const SqlStatement kBegin{"BEGIN", {}};
  static const SqlStatement kCommit{"COMMIT", {}};
  const bool commits = ending == Ending::kCommits;
  // Alone, a committing batch is its own transaction: no BEGIN, no COMMIT.
  const bool begin = begin_pending_ && !commits;
  // COMMIT is added only when BEGIN has already gone out and the server reports an open
  // transaction. After start_transaction(), a first plain batch sends BEGIN plus its statements,
  // and a later committing batch sends its statements plus COMMIT.
  const bool commit = commits && !begin_pending_ && !idle();
  std::vector<const SqlStatement*> statements;
  statements.reserve(given.size() + 2);
  if (begin) statements.push_back(&kBegin);
  for (const SqlStatement& statement : given) statements.push_back(&statement);
  if (commit) statements.push_back(&kCommit);
  // Answer i belongs to given statement i - skipped.
  const std::size_t skipped = begin ? 1 : 0;  // answers before the given ones'

  // Every parameter as text, NUL-terminated, in one buffer.
  std::vector<const std::string*> names;
  std::vector<std::size_t> offsets;  // npos: NULL
  std::string texts;
  for (const SqlStatement* statement : statements) {
    // Every statement, BEGIN and COMMIT included, is prepared here, before pipeline mode is
    // entered, so the prepares run as separate round trips and not inside the pipeline.
    Result<const std::string*> name = prepared(statement->sql);
    if (!name) return std::move(name).take_error();
    names.push_back(*name);
    for (const SqlValue& param : statement->params) {
      if (param.kind() == SqlValue::Kind::kNull) {
        offsets.push_back(std::string::npos);
        continue;
      }
      offsets.push_back(texts.size());
      // All parameters go as text; integers are written in decimal.
      texts += param.kind() == SqlValue::Kind::kInteger ? std::to_string(param.integer()) : std::string(param.text());
      texts += '\0';
    }
  }
  std::vector<const char*> values;
  values.reserve(offsets.size());
  // Pointers are taken only once `texts` is complete, since appending to it earlier could move its
  // buffer.
  for (std::size_t offset : offsets) values.push_back(offset == std::string::npos ? nullptr : texts.data() + offset);

  if (PQenterPipelineMode(connection_) != 1) return failure(nullptr);
  // From here, BEGIN counts as sent, even if a later send fails.
  begin_pending_ = false;
  // Parameter values are laid out in statement order, so each statement takes the next `count` of
  // them.
  const char* const* next = values.data();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const int count = static_cast<int>(statements[i]->params.size());
    if (PQsendQueryPrepared(connection_, names[i]->c_str(), count, next, nullptr, nullptr, 0) != 1) {
      Error error = failure(nullptr);
      (void)PQexitPipelineMode(connection_);
      return error;
    }
    next += count;
  }
  if (commits) commit_sent_ = true;  // from here on the server may commit it
  // The sync closes the pipeline; an implicit transaction commits at the sync.
  if (PQpipelineSync(connection_) != 1) {
    Error error = failure(nullptr);
    (void)PQexitPipelineMode(connection_);
    return error;
  }
  Status outcome = Status::success();
  // Each statement's answer is followed by a null; the sync's comes last.
  for (std::size_t i = 0; i <= statements.size(); ++i) {
    pg_result* result = PQgetResult(connection_);
    if (result == nullptr) {  // the connection was lost
      // Only the first failure is kept as the outcome.
      if (outcome) outcome = failure(nullptr);
      break;
    }
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_PIPELINE_SYNC) {
      PQclear(result);
      break;
    }
    // PGRES_PIPELINE_ABORTED marks statements the server skipped after an earlier error in this
    // pipeline, so they add no failure of their own.
    const bool fine = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_PIPELINE_ABORTED;
    if (!fine && outcome) {
      outcome = failure(result);
      // The server's own error (it has a SQLSTATE; a lost connection's has
      // none) ended the transaction before it could commit.
      if (!last_state_.empty()) commit_sent_ = false;
    }
    // Rows reach the reader with their index among the given statements; the answers to BEGIN and
    // COMMIT are never passed on.
    if (status == PGRES_TUPLES_OK && read && i >= skipped && i - skipped < given.size()) {
      for (int row = 0; row < PQntuples(result); ++row) read(i - skipped, PgRow(result, row));
    }
    PQclear(result);
    // Reads the null that ends this statement's answer, so the next PQgetResult returns the next
    // statement's answer.
    if (pg_result* end = PQgetResult(connection_); end != nullptr) PQclear(end);
  }
  (void)PQexitPipelineMode(connection_);
  // On failure, last_state_ keeps the SQLSTATE and committed_ is left unchanged.
  if (!outcome) return outcome;
  last_state_.clear();
  committed_ = commits;
  return outcome;
}

Status PgConnection::exec(const char* sql) {
  // A pending BEGIN goes in the same message (the simple protocol runs the
  // statements of one text in order).
  const std::string text = std::exchange(begin_pending_, false) ? std::string("BEGIN;") + sql : std::string(sql);
  pg_result* result = PQexec(connection_, text.c_str());
  // A null result is treated as a fatal error, which failure() reports through the connection's
  // own message.
  const ExecStatusType status = result == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    Error error = failure(result);
    PQclear(result);
    return error;
  }
  PQclear(result);
  last_state_.clear();
  return Status::success();
}

bool PgConnection::broken() const { return PQstatus(connection_) != CONNECTION_OK; }

bool PgConnection::idle() const { return PQtransactionStatus(connection_) == PQTRANS_IDLE; }

int PgConnection::socket() const { return PQsocket(connection_); }

// Also false when reading succeeded but the connection has since broken.
bool PgConnection::consume_input() { return PQconsumeInput(connection_) == 1 && !broken(); }

std::optional<std::string> PgConnection::next_notification() {
  PGnotify* notification = PQnotifies(connection_);
  if (notification == nullptr) return std::nullopt;
  // The payload is copied before PQfreemem frees the notification and its strings.
  std::string payload = notification->extra == nullptr ? std::string() : std::string(notification->extra);
  PQfreemem(notification);
  return payload;
}

}  // namespace flowloom
