/*
 * Turns SQLite's result codes into errors and marks those of a damaged file. A Statement keeps the
 * first failure of its prepare or binds, and Step returns it instead of running, so a chain of
 * binds needs no checks in between. The column getters read the row of the last Step that returned
 * true.
 */
#include "pkg/sqlite/statement.hpp"

namespace tarsel::sqlite {

using helvox::Error;
using helvox::Result;

namespace {

bool IsDamage(int rc) {
  // Extended codes keep the primary code in their low byte: SQLITE_CORRUPT_VTAB, 267, gives 267 &
  // 0xff = 11, which is SQLITE_CORRUPT.
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

Error Marked(int rc, Error err) {
  return IsDamage(rc) ? helvox::Errorf("%w: %w", ErrDamaged, err) : err;
}

}  // namespace

Error ErrorOf(sqlite3* db, int rc) {
  const char* text = db ? sqlite3_errmsg(db) : nullptr;
  return Marked(rc, Error::New(std::string(text ? text : sqlite3_errstr(rc))));
}

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
  rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::Prepared() const { return rc_ == SQLITE_OK ? Error() : ErrorOf(db_, rc_); }

Statement& Statement::Bind(int i, int64_t v) {
  Keep(sqlite3_bind_int64(stmt_, i, v));
  return *this;
}

Statement& Statement::Bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT has SQLite copy the text at once, so the caller's buffer may go before Step.
  Keep(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::BindBlob(int i, std::string_view bytes) {
  Keep(sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()),
                         SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::BindNull(int i) {
  Keep(sqlite3_bind_null(stmt_, i));
  return *this;
}

Result<bool> Statement::Step() {
  if (rc_ != SQLITE_OK) return ErrorOf(db_, rc_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return ErrorOf(db_, rc);
}

Error Statement::Run() { return Step().error(); }

int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::Text(int col) const {
  // Asked for before the length, since reading a number as text converts it and changes the byte
  // count.
  const auto* p = sqlite3_column_text(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, col))
           : std::string();
}

std::string_view Statement::Blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  // Points into SQLite's own memory, good until the next Step or the end of the statement; copy
  // what has to last longer.
  return p ? std::string_view(p, sqlite3_column_bytes(stmt_, col)) : std::string_view();
}

bool Statement::Null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

void Statement::Keep(int rc) {
  if (rc != SQLITE_OK && rc_ == SQLITE_OK) rc_ = rc;
}

Error Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error err = Error::New(message ? message : sqlite3_errstr(rc));
  // The message has to go back through sqlite3_free, which takes null too.
  sqlite3_free(message);
  return Marked(rc, err);
}

Result<int64_t> QueryInt(sqlite3* db, const char* sql) {
  Statement s(db, sql);
  auto row = s.Step();
  if (!row.ok()) return row.error();
  return *row ? s.Int(0) : 0;
}

}  // namespace tarsel::sqlite
