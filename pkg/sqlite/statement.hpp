// What the offline store and the events journal share of SQLite: prepared
// statements that finalize themselves and errors with SQLite's own texts.
//
// An error of a file SQLite finds damaged (SQLITE_CORRUPT, SQLITE_NOTADB)
// carries ErrDamaged in its chain, so that a store can set such a file aside;
// every other error is SQLite's message alone. Not thread-safe: a statement
// belongs to the thread that uses its connection.
//
//   Statement s(db, "SELECT value FROM meta WHERE key = ?1");
//   s.Bind(1, "journal");
//   auto row = s.Step();             // true: a row is there
//   if (row.ok() && *row) use(s.Text(0));
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "helvox/pkg/core/errors.hpp"

namespace tarsel::sqlite {

// In the chain of an error that SQLite reports for a damaged file.
inline const helvox::Error ErrDamaged = helvox::Error::New("the file is damaged");

// The error of result code `rc` on connection `db` (null: the code's text).
helvox::Error ErrorOf(sqlite3* db, int rc);

// One prepared statement, finalized with the object. A failed prepare or
// bind is kept and returned by the next Step.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // The error of the prepare or of a bind so far; none when all went well.
  helvox::Error Prepared() const;
  Statement& Bind(int i, int64_t v);
  Statement& Bind(int i, std::string_view text);
  Statement& BindBlob(int i, std::string_view bytes);
  Statement& BindNull(int i);
  // True while a row is there; false when the statement is done.
  helvox::Result<bool> Step();
  // Steps once, for a statement that returns no rows.
  helvox::Error Run();

  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::string_view Blob(int col) const;
  bool Null(int col) const;

 private:
  void Keep(int rc);
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs one or more statements that return no rows.
helvox::Error Exec(sqlite3* db, const char* sql);
// The first column of the first row of `sql`; 0 when there is no row.
helvox::Result<int64_t> QueryInt(sqlite3* db, const char* sql);

}  // namespace tarsel::sqlite
