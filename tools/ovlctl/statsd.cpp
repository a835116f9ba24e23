// ovlctl statsd messages [--port N] [--after ID] [--token-file FILE]: prints
// what a running ovl-statsd received, one message a line, deciphered. Without --port the port of the
// "server_url" setting is used. The admin token comes from the file ovl-statsd wrote it to, by default
// statsd.db.token in the machine's state folder ($OVL_ROOT, as `make run` starts it there), and is
// sent only to a listener of root or of the caller, never to one whose owner cannot be told.
// Exit status: 0 done, 1 no server (or none with an admin interface) answers there, 2 usage errors
// and failures.
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>  // before Asio: its coroutine header needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "platform/core/knownfolders.h"
#include "platform/core/privatefile.h"
#include "platform/registry/registry.h"
#include "sysinfo/Regkey.h"
#include "tools/ovlctl/commands.h"
#include "tools/ovlctl/help.h"
#include "tools/ovlctl/loopbackport.h"
#include "upload/ServerUrl.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::property_tree::ptree;

constexpr auto kTimeout = std::chrono::seconds(10);

// Wraps the shared usage report, with the command words already filled in, for mistakes made after
// "messages".
int usage(const std::string& why) { return ovlctl::usageError("statsd", "messages", why); }
// The status defaults to the general failure code; the page loop passes the one fetch chose
// instead, so that an absent server gets its own exit status.
int fail(const std::string& why, int status = ovlctl::kFailed) { return ovlctl::complain("statsd", why, status); }

// Accepts decimal digits alone, so a sign, a space or an empty text is refused. The 18 digit limit
// keeps std::stoll from overflowing, as 999999999999999999 still fits a long long. A number above
// max returns false but has already been stored: "70000" with max 65535 leaves 70000 in out, so
// callers must go by the result.
bool parseNumber(const std::string& text, long long max, long long& out) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoll(text);
  return out <= max;
}

// The port of a loopback "server_url", or 0.
unsigned configuredPort() {
  // A missing key, a missing value or a URL of another form all end as 0, which the caller takes
  // as "no port known".
  Regkey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath, KEY_READ) != ERROR_SUCCESS) return 0;
  char buf[1024] = {};
  ULONG n = sizeof buf;
  if (key.QueryStringValue(ZEL::kServerUrlValue, buf, &n) != ERROR_SUCCESS) return 0;
  const std::string url = buf;
  // The colon is part of each prefix, so a loopback URL without an explicit port does not match
  // and yields 0, as does any other host or scheme.
  for (const char* host : {"http://127.0.0.1:", "http://localhost:"}) {
    const std::string h = host;
    if (url.compare(0, h.size(), h) != 0) continue;
    const std::string rest = url.substr(h.size());
    long long port = 0;
    if (parseNumber(rest.substr(0, rest.find('/')), 65535, port)) return static_cast<unsigned>(port);
  }
  return 0;
}

std::string defaultTokenFile() { return ovl::platform::machineStateDir() + "/statsd.db.token"; }

// The token in the file ovl-statsd wrote; empty, with the reason, when there is none to read.
std::string readToken(const std::string& path, std::string& error) {
  std::string why;
  const auto text = ovl::platform::readRegularFile(path, 512, why);
  if (!text) {
    error = "cannot read the admin token from " + path + ": " + why +
            " (--token-file names the file ovl-statsd writes it to)";
    return {};
  }
  std::string token = *text;
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  // What goes into a header line: hexadecimal digits only.
  if (token.size() < 16 || token.size() > 256 || token.find_first_not_of("0123456789abcdef") != std::string::npos) {
    error = path + " holds no admin token";
    return {};
  }
  return token;
}

// On failure `status` is kNotThere when nothing (or no admin interface) answers at the port.
bool fetch(unsigned port, long long after, const std::string& token, std::string& body,
           std::string& error, int& status) {
  status = ovlctl::kFailed;
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(kTimeout);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    // The port may have outlived the server, and anyone may listen there now: the token goes to
    // root's or the caller's listener only.
    if (std::string why = ovlctl::distrustedListener(stream.socket().native_handle(), port, true);
        !why.empty()) {
      error = why + "; the token is not sent";
      return false;
    }
    http::request<http::empty_body> req(http::verb::get, "/_admin/messages?after=" + std::to_string(after), 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + token);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(stream, buffer, parser);
    const auto& res = parser.get();
    if (res.result() == http::status::not_found) {
      error = "the server has no admin interface (start it with --admin)";
      status = ovlctl::kNotThere;
      return false;
    }
    if (res.result() == http::status::unauthorized) {
      error = "the server refused the admin token (401); it writes a new one at every start, so --token-file "
              "must name the file of the server that runs now";
      return false;
    }
    if (res.result() != http::status::ok) {
      error = "the server answered " + std::to_string(res.result_int());
      return false;
    }
    body = res.body();
    return true;
  } catch (const boost::system::system_error& e) {
    error = "cannot ask 127.0.0.1:" + std::to_string(port) + ": " + e.what();
    if (e.code() == asio::error::connection_refused) status = ovlctl::kNotThere;
    return false;
  } catch (const std::exception& e) {
    error = "cannot ask 127.0.0.1:" + std::to_string(port) + ": " + e.what();
    return false;
  }
}

// A node without children is returned as its bare text, without quotes. Anything else is written
// as one line of JSON, in which property_tree puts every value in quotes, as it keeps them all as
// text: {"n":5} comes out as {"n":"5"}.
std::string compact(const ptree& tree) {
  if (tree.empty()) return tree.data();
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, false);
  std::string s = out.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

int cmdStatsd(const Args& args) {
  if (args.empty() || args[0] != "messages")
    return ovlctl::usageError("statsd", "", args.empty() ? "missing messages" : "unknown command '" + args[0] + "'");
  long long port = 0, after = 0;
  std::string tokenFile = defaultTokenFile();
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--token-file") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return usage("--token-file needs a file");
      tokenFile = args[++i];
    } else if (args[i] == "--port") {
      if (i + 1 >= args.size() || !parseNumber(args[++i], 65535, port) || port == 0)
        return usage("--port needs a port number from 1 to 65535");
    } else if (args[i] == "--after") {
      if (i + 1 >= args.size() || !parseNumber(args[++i], 1LL << 62, after)) return usage("--after needs a message id");
    } else {
      return usage("unknown argument '" + args[i] + "'");
    }
  }
  if (port == 0) port = configuredPort();
  if (port == 0)
    return usage("no --port, and HKLM\\" + std::string(kZelKeyPath) + " \"server_url\" names no loopback port");
  std::string error;
  const std::string token = readToken(tokenFile, error);
  if (token.empty()) return fail(error);

  // The server answers in pages; ask until a page comes back empty.
  for (;;) {
    std::string body;
    int status = ovlctl::kFailed;
    if (!fetch(static_cast<unsigned>(port), after, token, body, error, status))
      return fail(error, status);
    ptree list;
    try {
      std::istringstream in(body);
      boost::property_tree::read_json(in, list);
    } catch (const std::exception& e) {
      return fail(std::string("the server's answer is not JSON: ") + e.what());
    }
    if (list.empty()) break;
    for (const auto& [_, m] : list) {
      const std::string id = m.get<std::string>("id", "?");
      const std::string app = m.get<std::string>("app_id", "null");
      std::string line = id + " app_id=" + (app == "null" ? "-" : app) + " msg_type=" + m.get<std::string>("msg_type", "");
      if (m.get<std::string>("bare", "") == "true") line += " bare";
      if (m.get<std::string>("deciphered", "") != "true" && m.get<std::string>("bare", "") != "true")
        line += " not-deciphered";
      const auto message = m.get_child_optional("message");
      line += " " + (message && !(message->empty() && message->data() == "null") ? compact(*message) : "null");
      std::printf("%s\n", line.c_str());
      long long next = 0;
      if (parseNumber(id, 1LL << 62, next) && next > after) after = next;
      else return fail("the server's answer has a message without a proper id");
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
