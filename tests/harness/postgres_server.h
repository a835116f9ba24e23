// A PostgreSQL server of its own for a test or a benchmark: a cluster made by initdb in a fresh
// folder, run by pg_ctl on a free port of 127.0.0.1 by an unprivileged user (nobody, when this
// process is root), with trust for local connections of user "ovl". Stopped, and its folder
// removed, when the object goes.
#pragma once
#include <string>
#include <vector>

namespace ovltest {

class PostgresServer {
 public:
  // durable false turns fsync off: quicker, and a crash of the server itself is no case here.
  explicit PostgresServer(bool durable = false);
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Whether the server runs; error says why not.
  bool ok() const { return m_running; }
  const std::string& error() const { return m_error; }
  int port() const { return m_port; }
  // A database of its own, created empty; its connection URL, empty when it cannot be had.
  std::string createDatabase(const std::string& name);
  std::string url(const std::string& database) const;
  // Runs SQL through psql in a database; its output, empty on failure (error then says why).
  std::string psql(const std::string& database, const std::string& sql);
  // Stops (fast: connections are cut) and starts the server again on the same port.
  bool stop();
  bool start();

  // The folder of the PostgreSQL programs installed here, empty when there are none.
  static std::string binDir();

 private:
  // Runs a PostgreSQL program as the server's user; its exit status, its output in out.
  int runTool(const std::string& tool, const std::vector<std::string>& args, std::string* out = nullptr);

  std::string m_dir, m_error;
  int m_port = 0;
  bool m_running = false;
  bool m_durable;
};

}  // namespace ovltest
