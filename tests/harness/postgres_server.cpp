/*
 * Sets up a private PostgreSQL cluster and drives it wholly through the installed command-line
 * tools. The constructor makes the folder, picks a port, runs initdb and then start; a step that
 * fails ends it early with m_error set and m_running false. Each tool goes through runTool, which
 * forks, drops root rights, and collects the output in one file in the cluster's folder that the
 * next call overwrites. The port and folder stay fixed for the object's life, so stop and start
 * can be repeated on the same data.
 */
#include "tests/harness/postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ovltest {

namespace fs = std::filesystem;

namespace {

// The folder is given to the same pair of ids that runTool switches to; the two must agree, or the
// tools could not enter it.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::string PostgresServer::binDir() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
    if (fs::exists(e.path() / "bin" / "pg_ctl")) found.push_back((e.path() / "bin").string());
  // The paths are compared as text: with 14 and 16 installed, 16 is taken.
  std::sort(found.begin(), found.end());
  return found.empty() ? std::string() : found.back();
}

// Besides the tool's own exit status, 126 means the child could not enter the folder or drop its
// rights, 127 that the program did not start, and -1 that the fork failed or a signal ended the
// tool.
int PostgresServer::runTool(const std::string& tool, const std::vector<std::string>& args, std::string* out) {
  const std::string program = binDir() + "/" + tool;
  const std::string outFile = m_dir + "/tool.out";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // The folder is the server user's: it needs to be in it, and a root shell's folder may be closed to it.
    if (::chdir(m_dir.c_str()) != 0) ::_exit(126);
    // The order matters: after setuid the process would no longer have the right to change its
    // groups.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0))
      ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = -1;
  // A signal can interrupt the wait, which is then simply repeated.
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = slurp(outFile);
  if (pid < 0 || !WIFEXITED(status)) return -1;
  // Only a failure writes m_error; a later success does not clear it.
  if (WEXITSTATUS(status) != 0) m_error = tool + " failed: " + slurp(outFile);
  return WEXITSTATUS(status);
}

PostgresServer::PostgresServer(bool durable) : m_durable(durable) {
  if (binDir().empty()) {
    m_error = "no PostgreSQL under /usr/lib/postgresql";
    return;
  }
  char tmpl[] = "/tmp/ovl-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    m_error = "no folder for the cluster";
    return;
  }
  m_dir = tmpl;
  // mkdtemp leaves a folder only root can enter, and initdb refuses to run as root.
  if (::geteuid() == 0 && ::chown(m_dir.c_str(), kNobody, kNoGroup) != 0) {
    m_error = "cannot give the folder to nobody";
    return;
  }
  m_port = freeLoopbackPort();
  if (runTool("initdb", {"-D", m_dir + "/data", "-U", "ovl", "--auth=trust", "-E", "UTF8", "--locale=C", "--no-sync"}) !=
      0)
    return;
  start();
}

bool PostgresServer::start() {
  // -k puts the Unix socket into the cluster's own folder, where the server's user may write. With
  // -w pg_ctl returns only when the server is ready or 60 seconds have passed.
  std::string options = "-p " + std::to_string(m_port) + " -k " + m_dir +
                        " -c listen_addresses=127.0.0.1 -c max_connections=300";
  if (!m_durable) options += " -c fsync=off -c full_page_writes=off";
  m_running = runTool("pg_ctl", {"-D", m_dir + "/data", "-l", m_dir + "/server.log", "-w", "-t", "60", "-o", options,
                                 "start"}) == 0;
  return m_running;
}

bool PostgresServer::stop() {
  if (!m_running) return true;
  // If pg_ctl fails, m_running stays true, so the destructor tries once more.
  m_running = runTool("pg_ctl", {"-D", m_dir + "/data", "-w", "-t", "60", "-m", "fast", "stop"}) != 0;
  return !m_running;
}

PostgresServer::~PostgresServer() {
  // The server has to end first, as it still writes into the folder being removed.
  stop();
  if (!m_dir.empty()) {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
}

std::string PostgresServer::url(const std::string& database) const {
  return "postgresql://ovl@127.0.0.1:" + std::to_string(m_port) + "/" + database;
}

std::string PostgresServer::psql(const std::string& database, const std::string& sql) {
  std::string out;
  // -X ignores the user's psqlrc, and -A -t leave bare rows, so "select 1" gives "1" and a
  // newline. Standard error lands in the same file, so notices show up in the result too.
  if (runTool("psql", {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", url(database), "-c", sql}, &out) != 0)
    return {};
  return out;
}

std::string PostgresServer::createDatabase(const std::string& name) {
  if (!m_running) return {};
  std::string out;
  if (runTool("createdb", {"-h", "127.0.0.1", "-p", std::to_string(m_port), "-U", "ovl", name}, &out) != 0) return {};
  return url(name);
}

}  // namespace ovltest
