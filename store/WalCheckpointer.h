// Moves a connection's write-ahead log into its database file on a thread and a connection of its
// own, so that a commit waits for its own sync only and not for a checkpoint's writes and syncs of
// the database file (an upload pass commits a delete after every message). The checkpoints are
// synced as the connection's own would be: a log is only ever started over once the file holds it.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "store/CSQLite.h"

struct sqlite3;

class WalCheckpointer {
 public:
  // Log pages after a commit from which a checkpoint is due (SQLite's own automatic checkpoint
  // counts the same pages), and from which the committing thread checkpoints by itself, after the
  // thread's round under way: a thread that cannot keep up with the writes must not let the log
  // grow without bound.
  static constexpr int kDuePages = 100;
  static constexpr int kInlinePages = 1000;

  // Takes over writer's automatic checkpoints. The thread's connection opens writer's file; when it
  // cannot, writer checkpoints by itself at kDuePages, as before.
  explicit WalCheckpointer(sqlite3* writer, int duePages = kDuePages, int inlinePages = kInlinePages);
  // Gives writer its automatic checkpoints back, then ends the thread and closes its connection.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Whether the thread runs (its connection opened).
  bool threaded() const { return m_thread.joinable(); }
  // Rounds of the thread that have ended, and checkpoints the writer ran by itself.
  unsigned long rounds() const;
  unsigned long inlineCheckpoints() const;

 private:
  static int onCommit(void* self, sqlite3* db, const char* schema, int pages);
  void checkpointInline(sqlite3* db, const char* schema);
  void loop();
  // One passive checkpoint on conn; failures other than a checkpoint already under way are logged.
  void checkpoint(sqlite3* conn, const char* schema);

  sqlite3* const m_writer;
  const int m_duePages, m_inlinePages;
  sqlite3* m_conn = nullptr;  // the thread's; used only on it once it runs
  SqliteFailureLog m_failures;
  std::mutex m_roundLock;  // held around every checkpoint of either connection
  mutable std::mutex m_lock;
  std::condition_variable m_cond;
  bool m_due = false, m_ending = false;       // guarded by m_lock
  unsigned long m_rounds = 0, m_inline = 0;   // guarded by m_lock
  std::thread m_thread;
};
