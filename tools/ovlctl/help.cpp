#include "tools/ovlctl/help.h"

#include <map>
#include <vector>

namespace ovlctl {

namespace {

// The usage text has to start with "usage: ovlctl " and end its first line with a newline: that
// line is cut out and shown again in the group's list of commands.
struct Command {
  const char* name;
  const char* usage;
};

// A group without commands takes its arguments directly, as status and version do; its help then
// has no "Commands:" part.
struct Group {
  const char* name;
  const char* usage;  // the group's own lines, printed before its commands
  std::vector<Command> commands;
  // helpAsked steps over these to find the command word. A flag missing here would be taken for
  // the command, and help after it would not be found.
  std::vector<const char*> leadingFlags;  // options that may stand before the command word
};

// Printed at the end of fullUsage only; groups and commands that use the statuses in a special way
// say so in their own text.
const char* kExitStatuses =
    "Exit status: 0 success; 1 not there or not in that state (a missing value, S_FALSE from the\n"
    "service, a service that is not running); 2 usage errors and failures.\n";

const std::vector<Group>& groups() {
  static const std::vector<Group> g = {
      {"status",
       "usage: ovlctl status [--json]\n"
       "The service at a glance: whether it runs (state, pid, since when), or else a plain COM local\n"
       "server of it; its loopback port; its data folder, database and log (and whether they exist); the\n"
       "statistics server it uploads to, its last successful post, its last failed request (a post, a\n"
       "strategy fetch or a probe, with the HTTP status or the error, and when) and the requests that\n"
       "failed since its start; the rows the table bound deleted; and the events and actions waiting to\n"
       "be uploaded per application (name and version), with the oldest and newest time stamp.\n"
       "--json prints the same as one JSON object (times in seconds since 1970, null where there is\n"
       "nothing). The database is readable by root only: run it as root to see what is waiting.\n"
       "Exit status 1 when neither the service nor a local server of it runs.\n",
       {},
       {}},
      {"port",
       "usage: ovlctl port\n"
       "Prints the loopback port of the running service (HKLM\\SOFTWARE\\Hollicore\\ZEL\\3.0 \"port\"),\n"
       "after checking that root listens there: a port the value names once the service is gone may be\n"
       "anyone's. Exit status 1 when no port is published or nothing listens there, 2 when the listener\n"
       "is not root's.\n",
       {},
       {}},
      {"reg",
       "usage: ovlctl reg query|set|delete KEY ...\n"
       "KEY: HKLM, HKCU or HKCR (or HKEY_LOCAL_MACHINE, ...) and its subkeys, separated by \\ or /;\n"
       "quote a key written with backslashes ('HKLM\\SOFTWARE\\Hollicore'), or the shell takes them.\n",
       {{"query",
         "usage: ovlctl reg query KEY [NAME]\n"
         "Without NAME one line per value (NAME, TYPE, DATA separated by tabs; \"(default)\" for the\n"
         "default value); with NAME the value's data alone (REG_MULTI_SZ: one item a line). NAME '' is\n"
         "the default value. Exit status 1 when the key or value does not exist.\n"},
        {"set",
         "usage: ovlctl reg set KEY NAME TYPE DATA\n"
         "TYPE: REG_SZ REG_EXPAND_SZ REG_DWORD (decimal or 0x hex) REG_MULTI_SZ (ITEM...) REG_BINARY\n"
         "(hex digits). The key is created when missing.\n"},
        {"delete",
         "usage: ovlctl reg delete KEY [NAME]\n"
         "Deletes the value NAME, or without NAME the key with its subtree.\n"}},
       {}},
      {"cipher",
       "usage: ovlctl cipher encrypt|decrypt [--key KEY] [--] TEXT|HEX|-\n",
       {{"encrypt",
         "usage: ovlctl cipher encrypt [--key KEY] [--] TEXT|-\n"
         "Prints the cipher text of TEXT (\"-\": standard input, byte for byte) as uppercase hexadecimal.\n"
         "KEY: up to 16 characters (default: the built-in key).\n"},
        {"decrypt",
         "usage: ovlctl cipher decrypt [--key KEY] [--] HEX|-\n"
         "Prints the plain text of a cipher text (whole 16-byte blocks in uppercase hexadecimal; \"-\":\n"
         "standard input, white space around it ignored). KEY: up to 16 characters (default: the\n"
         "built-in key).\n"}},
       {}},
      {"version",
       "usage: ovlctl version [--] FILE\n"
       "Prints the file's four-part version; exit status 1 when it has none.\n",
       {},
       {}},
      {"trace",
       "usage: ovlctl trace [--dispatch] COMMAND ARGUMENTS\n"
       "Calls the trace interface of the service (activation starts it when it is registered and not\n"
       "running). --dispatch, before the command (or alone after its arguments), calls through\n"
       "GetIDsOfNames and Invoke as a script client does. The arguments after the command are data, sent\n"
       "as they are (an action named \"-h\" too).\n"
       "What the interface answers S_OK to and keeps nothing of: a handle it never gave out (or of an\n"
       "application that stopped with event 4), an application the APP strategy does not collect, every\n"
       "log call and every filter call (which answers 0 and empty data). It answers S_FALSE while its\n"
       "engine is not running.\n"
       "Exit status: 0 S_OK, 1 S_FALSE, 2 usage error or failure (in words, the HRESULT in brackets).\n",
       {{"init", "usage: ovlctl trace init NAME VERSION\nRegisters the application; prints its handle.\n"},
        {"event",
         "usage: ovlctl trace event H TYPE\n"
         "TYPE: 0 to 4 (3 the application's start, 4 its stop: it must call init again afterwards).\n"
         "The service drops other types, so the tool refuses them.\n"},
        {"action", "usage: ovlctl trace action H NAME DATA\n"},
        {"count", "usage: ovlctl trace count H NAME COUNT\n"},
        {"heartbeat", "usage: ovlctl trace heartbeat H\n"},
        {"log", "usage: ovlctl trace log H DATA\nThe service answers S_OK and keeps nothing.\n"},
        {"filter", "usage: ovlctl trace filter H\nPrints the result, a tab and the data.\n"},
        {"batch",
         "usage: ovlctl trace batch [FILE|-]\n"
         "One command a line over one connection (standard input by default). Fields are separated by\n"
         "blanks; a field in double quotes may hold blanks, \\\" and \\\\; \"\" is an empty field; blank\n"
         "lines and lines starting with # are skipped. H may be $ (the handle of the batch's last init)\n"
         "or $N (of its N-th init). Exit status: the worst of its lines.\n"}},
       {"--dispatch"}},
      {"send",
       "usage: ovlctl send [--port N] [--trust-unknown-owner] [--] JSON\n"
       "Sends one message to the service's loopback port (without --port, the port the service\n"
       "published) and prints the reply of a registration (msg_type 10). Only to a listener owned by root\n"
       "or by the caller; --trust-unknown-owner sends also to one whose owner the system cannot tell\n"
       "(under wine, whose table of TCP connections names no process). JSON must be one object that the\n"
       "service takes: \"msg_type\" (10, 11, 12, 14, 15, 17 or 18) and \"appid\" (text), and for 10\n"
       "\"log_type\", \"appname\", \"appversion\"; for 11, 12, 18 \"log_type\"; for 14 \"log_type\",\n"
       "\"actname\", \"actdata\"; for 15 \"log_type\", \"actname\", \"actcount\". Integers are JSON numbers\n"
       "or strings holding one; \"actname\" and \"actdata\" are Base64; an event's \"log_type\" is 0 to 4.\n"
       "Anything else is refused (exit status 2), as the service would drop it. Exit status 1 when no\n"
       "service listens.\n",
       {},
       {}},
      {"service",
       "usage: ovlctl service query|start|stop NAME [--timeout SECONDS]\n",
       {{"query",
         "usage: ovlctl service query NAME\n"
         "Prints the state (STOPPED, START_PENDING, RUNNING, STOP_PENDING) and the configuration.\n"
         "Exit status 1 when the service is not installed.\n"},
        {"start",
         "usage: ovlctl service start NAME [--timeout SECONDS]\n"
         "Starts the service and waits (60 s unless told) for RUNNING; exit status 1 when it is\n"
         "already running or does not reach RUNNING.\n"},
        {"stop",
         "usage: ovlctl service stop NAME [--timeout SECONDS]\n"
         "Stops the service and waits (60 s unless told) for STOPPED; exit status 1 when it is not\n"
         "running or does not reach STOPPED.\n"}},
       {}},
      {"statsd",
       "usage: ovlctl statsd messages [--port N] [--after ID] [--token-file FILE]\n",
       {{"messages",
         "usage: ovlctl statsd messages [--port N] [--after ID] [--token-file FILE]\n"
         "What a running ovl-statsd (started with --admin) received, deciphered, one message a line:\n"
         "ID app_id=N msg_type=T [bare|not-deciphered] MESSAGE. Without --port the port of the\n"
         "\"server_url\" setting. The admin token is read from --token-file, by default\n"
         "$OVL_ROOT/statsd.db.token (/var/lib/ovl/statsd.db.token without OVL_ROOT): the file ovl-statsd\n"
         "writes for --db $OVL_ROOT/statsd.db, as `make run` starts it. It is sent only to a listener of\n"
         "root or of the caller, never to one whose owner the system cannot tell.\n"
         "Exit status 1 when no server answers there.\n"}},
       {}},
      {"msgcenter",
       "usage: ovlctl msgcenter COMMAND ...\n"
       "The admin calls of the message-center service (activation starts it), for root, the service's\n"
       "own user and its admin group; on Windows through its admin pipe, for LocalSystem in root's place.\n",
       {{"push", "usage: ovlctl msgcenter push CLIENT TYPE BODY\nPrints the connections reached (exit status 1: none).\n"},
        {"drop", "usage: ovlctl msgcenter drop [CLIENT]\nCloses connections; prints how many.\n"},
        {"mode", "usage: ovlctl msgcenter mode login|send VALUE\n"},
        {"fault", "usage: ovlctl msgcenter fault CLIENT KIND [ARG]\nOnly when the service was started with --faults.\n"},
        {"clients", "usage: ovlctl msgcenter clients\nOne line a connection: number, client id, user id, state.\n"},
        {"pid", "usage: ovlctl msgcenter pid\n"}},
       {}},
  };
  return g;
}

// Exact match, case included; null for an unknown name.
const Group* findGroup(const std::string& name) {
  for (const auto& g : groups())
    if (name == g.name) return &g;
  return nullptr;
}

}  // namespace

bool isHelp(const std::string& arg) { return arg == "-h" || arg == "--help"; }

// With no command, the group's own text and a line for each of its commands; with one, that
// command's text alone. A known group with an unknown command gives an empty string, not the
// group's text, so that callers can tell the two apart.
std::string usageText(const std::string& group, const std::string& cmd) {
  const Group* g = findGroup(group);
  if (!g) return {};
  if (cmd.empty()) {
    std::string text = g->usage;
    if (!g->commands.empty()) {
      text += "Commands:\n";
      for (const auto& c : g->commands) {
        std::string first = c.usage;
        first = first.substr(0, first.find('\n'));
        // 7 is the length of "usage: ". The line for reg query becomes "  ovlctl reg query KEY
        // [NAME]" in the list.
        if (first.rfind("usage: ", 0) == 0) first = first.substr(7);
        text += "  " + first + "\n";
      }
      text += "ovlctl " + group + " COMMAND --help says more.\n";
    }
    return text;
  }
  for (const auto& c : g->commands)
    if (cmd == c.name) return c.usage;
  return {};
}

std::string fullUsage() {
  // One line a group under its usage, in the layout help2man makes the manual page of.
  static const std::map<std::string, const char*> kSummaries = {
      {"status", "the service at a glance (run it as root); --json: as one JSON object"},
      {"port", "the loopback port of the running service, once root is seen to listen there"},
      {"reg", "reads and writes the registry stand-in"},
      {"cipher", "enciphers and deciphers upload payloads"},
      {"version", "a file's four-part version"},
      {"trace", "calls the trace interface of the service"},
      {"send", "sends one message to the service's loopback port"},
      {"service", "queries, starts and stops a service"},
      {"statsd", "what a running ovl-statsd received"},
      {"msgcenter", "the admin calls of the message-center service"},
  };
  std::string text =
      "Usage: ovlctl GROUP [COMMAND] [ARGUMENTS]   (ovlctl GROUP --help for one group)\n"
      "  or:  ovlctl --help | -h | --version\n"
      "The command-line client and admin tool of OVLService.\n"
      "\n"
      "Groups:\n";
  for (const auto& g : groups()) {
    std::string first = g.usage;
    first = first.substr(0, first.find('\n'));
    if (first.rfind("usage: ovlctl ", 0) == 0) first = first.substr(14);
    const auto summary = kSummaries.find(g.name);
    text += "  " + first + "\n";
    if (summary != kSummaries.end()) text += std::string("                 ") + summary->second + "\n";
  }
  return text +
         "\n"
         "Options:\n"
         "  -h, --help     print this usage and exit; after a group or a command, print its usage\n"
         "  --version      print the version and exit\n"
         "\n"
         "Environment:\n"
         "  OVL_ROOT       the folder of the machine-wide state the service keeps; /var/lib/ovl when unset\n"
         "\n" +
         kExitStatuses;
}

// Looks for a help option in two places only, as the first word or right after the command.
// Further on it is data: "trace action 1 -h x" has to send an action named "-h". True means that
// the text has been printed and nothing is left to do.
bool helpAsked(const std::string& group, const Args& args) {
  const Group* g = findGroup(group);
  if (!g || args.empty()) return false;
  // Index of the first word that is not a leading flag. For "--dispatch event -h" it is 1, so
  // "event" is the command and the "-h" behind it asks for its help. If there is nothing but flags
  // it ends at args.size(), and both checks below fail.
  std::size_t i = 0;
  auto leading = [&](const std::string& a) {
    for (const char* f : g->leadingFlags)
      if (a == f) return true;
    return false;
  };
  while (i < args.size() && leading(args[i])) ++i;
  if (i < args.size() && isHelp(args[i])) {
    std::fputs(usageText(group).c_str(), stdout);
    return true;
  }
  // Written as i + 1 < size() so that it also holds when i already stands at the end.
  if (i + 1 < args.size() && isHelp(args[i + 1])) {
    std::string text = usageText(group, args[i]);
    // The word before the help option may not be a command at all. In "version -- -h" it is "--",
    // which has no text, so the call returns false and "-h" can still be the name of a file.
    if (!text.empty()) {
      std::fputs(text.c_str(), stdout);
      return true;
    }
  }
  return false;
}

// An unknown command has no text of its own, so the group's is shown, which lists the valid ones.
// The usage text ends with its own newline. Returns the exit status, so a command can report and
// leave in one statement.
int usageError(const std::string& group, const std::string& cmd, const std::string& why) {
  std::string text = usageText(group, cmd);
  if (text.empty()) text = usageText(group);
  std::fprintf(stderr, "ovlctl %s: %s\n%s", group.c_str(), why.c_str(), text.c_str());
  return kFailed;
}

// For failures in which the command line was right and the usage text would be no help. The caller
// picks the status, as some of these mean "not there" (1) and not "failed" (2).
int complain(const std::string& group, const std::string& text, int status) {
  std::fprintf(stderr, "ovlctl %s: %s\n", group.c_str(), text.c_str());
  return status;
}

}  // namespace ovlctl
