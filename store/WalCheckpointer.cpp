#include "store/WalCheckpointer.h"

#include <sqlite3.h>

#include <cstring>

#include "platform/core/threads.h"

namespace {

// The thread's connection to the writer's file, in write-ahead-log mode and synced as the writer
// is, or null. A fresh connection finds the log only once it has read the file.
sqlite3* openBeside(sqlite3* writer) {
  const char* path = sqlite3_db_filename(writer, "main");
  if (path == nullptr || *path == '\0') return nullptr;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(path, &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    return nullptr;
  }
  sqlite3_stmt* mode = nullptr;
  bool wal = sqlite3_exec(conn, "PRAGMA synchronous=FULL; SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                          nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(conn, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
             sqlite3_step(mode) == SQLITE_ROW;
  wal = wal && std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal") == 0;
  sqlite3_finalize(mode);
  if (!wal) {
    sqlite3_close(conn);
    return nullptr;
  }
  return conn;
}

}  // namespace

WalCheckpointer::WalCheckpointer(sqlite3* writer, int duePages, int inlinePages)
    : m_writer(writer), m_duePages(duePages), m_inlinePages(inlinePages), m_conn(openBeside(writer)) {
  if (m_conn != nullptr) m_thread = ovl::platform::startThread([this] { loop(); });
  sqlite3_wal_hook(m_writer, &WalCheckpointer::onCommit, this);
}

WalCheckpointer::~WalCheckpointer() {
  // No commit reaches this object any more once the hook is gone: the writer's mutex is held while
  // the hook runs and while it is replaced.
  sqlite3_wal_autocheckpoint(m_writer, m_duePages);
  if (m_thread.joinable()) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_ending = true;
    }
    m_cond.notify_all();
    m_thread.join();
  }
  sqlite3_close(m_conn);
}

unsigned long WalCheckpointer::rounds() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_rounds;
}

unsigned long WalCheckpointer::inlineCheckpoints() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_inline;
}

int WalCheckpointer::onCommit(void* self, sqlite3* db, const char* schema, int pages) {
  auto* me = static_cast<WalCheckpointer*>(self);
  if (pages < me->m_duePages) return SQLITE_OK;
  if (!me->m_thread.joinable() || pages >= me->m_inlinePages) {
    me->checkpointInline(db, schema);
    return SQLITE_OK;
  }
  {
    std::lock_guard<std::mutex> hold(me->m_lock);
    me->m_due = true;
  }
  me->m_cond.notify_one();
  // The commit is made whatever a checkpoint does: nothing to report to its statement.
  return SQLITE_OK;
}

void WalCheckpointer::checkpointInline(sqlite3* db, const char* schema) {
  // After the thread's round: while the writer waits, nothing is added to the log, so this one
  // moves all of it and the next commit starts the log over.
  std::lock_guard<std::mutex> round(m_roundLock);
  checkpoint(db, schema);
  std::lock_guard<std::mutex> hold(m_lock);
  ++m_inline;
}

void WalCheckpointer::loop() {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    m_cond.wait(hold, [this] { return m_due || m_ending; });
    if (m_ending) return;
    m_due = false;
    hold.unlock();
    {
      std::lock_guard<std::mutex> round(m_roundLock);
      checkpoint(m_conn, "main");
    }
    hold.lock();
    ++m_rounds;
  }
}

void WalCheckpointer::checkpoint(sqlite3* conn, const char* schema) {
  const int rc = sqlite3_wal_checkpoint_v2(conn, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // Busy: another connection (the writer's own full checkpoint, a tool's) is checkpointing.
  if (rc == SQLITE_OK || (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) return;
  m_failures.report("checkpoint", rc, sqlite3_errmsg(conn), "PRAGMA wal_checkpoint(PASSIVE)");
}
