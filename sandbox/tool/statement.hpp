// A prepared SQLite statement, finalised on scope exit (or, for one its owner keeps, reset): what
// the store and the snapshots read and write the state database with.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "core/src/bytes.hpp"

namespace tarvik::tool {

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
  // A statement prepared once and kept by its owner (Store::cached, the explorer's index): reset
  // and its bindings cleared here and on scope exit rather than finalised, so that it keeps no
  // read open between uses.
  explicit Statement(sqlite3_stmt* kept) : stmt_(kept), ok_(kept != nullptr), owned_(false) { release(); }
  // A kept statement whose bindings stay from one run to the next (SQLite keeps them across a
  // reset), for an owner that binds every parameter anew before each run (the call log's inserts
  // of many rows): no clearing of them all in between. Reset on scope exit, not cleared.
  enum KeepBindings { kKeepBindings };
  Statement(sqlite3_stmt* kept, KeepBindings) : stmt_(kept), ok_(kept != nullptr), owned_(false), clear_(false) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { owned_ ? static_cast<void>(sqlite3_finalize(stmt_)) : release(); }
  bool ok() const { return ok_; }

  Statement& bind(int index, std::int64_t value) {
    ok_ = ok_ && sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
    return *this;
  }
  Statement& bind(int index, const std::string& text) {
    ok_ = ok_ &&
          sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Statement& bind_blob(int index, const void* data, std::size_t size) {
    // A zero-length blob must still be a blob, not NULL.
    ok_ = ok_ &&
          sqlite3_bind_blob(stmt_, index, size == 0 ? "" : data, static_cast<int>(size), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Statement& bind_blob(int index, const Bytes& bytes) { return bind_blob(index, bytes.data(), bytes.size()); }
  // Bound without a copy (the saving of each call binds a few): the bytes must stay as they are
  // until the statement has run.
  Statement& bind_uncopied(int index, const std::string& text) {
    ok_ =
        ok_ && sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) == SQLITE_OK;
    return *this;
  }
  Statement& bind_null(int index) {
    ok_ = ok_ && sqlite3_bind_null(stmt_, index) == SQLITE_OK;
    return *this;
  }
  Statement& bind_blob_uncopied(int index, const void* data, std::size_t size) {
    ok_ = ok_ &&
          sqlite3_bind_blob(stmt_, index, size == 0 ? "" : data, static_cast<int>(size), SQLITE_STATIC) == SQLITE_OK;
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  bool run() { return step() == SQLITE_DONE; }

  std::int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  bool is_blob(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_BLOB; }
  bool is_null(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string text(int column) {
    auto* at = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return at == nullptr ? std::string()
                         : std::string(at, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  Bytes blob(int column) {
    auto* at = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    return at == nullptr ? Bytes() : Bytes(at, at + sqlite3_column_bytes(stmt_, column));
  }

 private:
  void release() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    if (clear_) sqlite3_clear_bindings(stmt_);
  }

  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
  bool owned_ = true;
  bool clear_ = true;
};

}  // namespace tarvik::tool
