// Cases that talk to a real ovl-statsd: a fresh root and service log per case, the server started
// with its admin interface on a free loopback port, its SQLite file inside the root, and its admin
// token (in statsd.db.token beside it) sent with every admin request.
#pragma once
#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "platform/registry/registry.h"
#include "sysinfo/Regkey.h"
#include "tests/harness/log_root_test.h"
#include "tests/harness/ovltest.h"
#include "tests/harness/sqlite_reader.h"
#include "upload/AES.h"
#include "upload/ServerUrl.h"

namespace ovltest {

struct HttpResult {
  long status = 0;  // 0 when the transfer failed
  std::string body;
  std::string contentType;
};

// A plain request of the test's own, on a fresh connection, with extra header lines.
inline HttpResult httpRequest(const std::string& method, const std::string& url, const std::string& body = "",
                              const std::vector<std::string>& headers = {}) {
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    const char* type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) r.contentType = type;
  }
  curl_easy_cleanup(c);
  curl_slist_free_all(list);
  return r;
}

inline boost::property_tree::ptree parseJson(const std::string& text) {
  boost::property_tree::ptree t;
  std::istringstream in(text);
  boost::property_tree::read_json(in, t);
  return t;
}

// A message as a machine posts it: msg_type type of app 1.0 from device (hardware id "hw-DEVICE"),
// stamped timestamp, with that many action rows of the same stamp and extra members (", ...").
inline std::string machineMessage(const std::string& type, const std::string& app, const std::string& device,
                                  const std::string& timestamp, int actions = 0, const std::string& extra = "") {
  std::string s = R"({"msg_type": ")" + type + R"(", "app_name": ")" + app + R"(", "app_version": "1.0", "device_id": ")" +
                  device + R"(", "ov_devid": "hw-)" + device + R"(", "timestamp": ")" + timestamp + "\"" + extra;
  if (actions) {
    s += R"(, "actions": [)";
    for (int i = 0; i < actions; ++i)
      s += std::string(i ? "," : "") + R"({"key": "K", "count": "1", "data": "d", "timestamp": ")" + timestamp + "\"}";
    s += "]";
  }
  return s + "}";
}

// plain enciphered with key, in the envelope of the numeric id appId.
inline std::string envelopeOf(const std::string& appId, const std::string& plain, const std::string& key) {
  AesCipher aes;
  std::string hex;
  if (!encryptMsg(aes, plain, hex, key)) return "";
  return R"({"data_version": "2.0", "app_id": ")" + appId + R"(", "data": ")" + hex + "\"}";
}

class StatsdTest : public LogRootTest {
 protected:
  void TearDown() override {
    stopStatsd();
    LogRootTest::TearDown();
  }

  // Starts the server; config is the text of its configuration file, or empty for none; extra
  // are more options.
  void startStatsd(const std::string& config = "", bool admin = true, const std::vector<std::string>& extra = {},
                   const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args{"--listen",         "127.0.0.1:0", "--port-file", portFile(),
                                  "--page-port-file", pagePortFile(), "--db",       dbPath(),
                                  "--exit-with-parent"};
    if (admin) args.push_back("--admin");
    args.insert(args.end(), extra.begin(), extra.end());
    if (!config.empty()) {
      writeFile(root() + "/statsd.json", config);
      args.insert(args.end(), {"--config", root() + "/statsd.json"});
    }
    std::remove(portFile().c_str());
    std::remove(pagePortFile().c_str());
    server_ = std::make_unique<Process>(bin("ovl-statsd"), args, env);
    ASSERT_TRUE(waitFor([&] { return !readFile(portFile()).empty() || !server_->running(); }, std::chrono::seconds(30)));
    port_ = std::stoi(readFile(portFile()));
    ASSERT_GT(port_, 0);
    pagePort_ = std::stoi(readFile(pagePortFile()));  // written before the main port file
    ASSERT_GT(pagePort_, 0);
    token_ = readFile(tokenFile());  // written before the port files
    while (!token_.empty() && token_.back() == '\n') token_.pop_back();
    ASSERT_EQ(token_.size(), 64u);
  }
  void stopStatsd() {
    if (!server_) return;
    server_->stop();
    stderr_ = server_->err();
    server_.reset();
  }
  std::string statsdErr() const { return server_ ? server_->err() : stderr_; }
  bool signalStatsd(int sig) { return server_ && server_->signal(sig); }

  std::string portFile() const { return root() + "/statsd.port"; }
  std::string dbPath() const { return root() + "/statsd.db"; }
  std::string pagePortFile() const { return root() + "/statsd.page.port"; }
  // Where the server writes its admin token when no --token-file says otherwise.
  std::string tokenFile() const { return dbPath() + ".token"; }
  const std::string& token() const { return token_; }
  std::string authorization() const { return "Authorization: Bearer " + token_; }
  // The web page's own listener.
  std::string pageUrl() const { return "http://127.0.0.1:" + std::to_string(pagePort_) + "/"; }
  int pagePort() const { return pagePort_; }
  std::string statsdOut() const { return server_ ? server_->out() : std::string(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ZEL::ServerSetting setting() const { return {url(), 0}; }
  int port() const { return port_; }

  HttpResult admin(const std::string& method, const std::string& path, const std::string& body = "") {
    return httpRequest(method, url() + path, body, {authorization()});
  }
  void fault(const std::string& json) { ASSERT_EQ(admin("POST", "/_admin/faults", json).status, 200) << json; }
  void config(const std::string& json) { ASSERT_EQ(admin("PUT", "/_admin/config", json).status, 200) << json; }
  // What the server received, as its admin interface lists it.
  boost::property_tree::ptree messages(long long after = 0) {
    HttpResult r = admin("GET", "/_admin/messages?after=" + std::to_string(after));
    EXPECT_EQ(r.status, 200);
    return parseJson(r.body);
  }
  SqliteReader db() const { return SqliteReader(dbPath()); }
  // A GET of the page's listener: path with its query, with the token when asked.
  HttpResult pageFetch(const std::string& path, bool withToken = false) {
    return httpRequest("GET", "http://127.0.0.1:" + std::to_string(pagePort_) + path, "",
                       withToken ? std::vector<std::string>{authorization()} : std::vector<std::string>{});
  }

  // Points the service's setting at this server, as `make run` does.
  void setServerUrl(const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, ZEL::kServerUrlValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

 private:
  std::unique_ptr<Process> server_;
  std::string stderr_;
  std::string token_;
  int port_ = 0;
  int pagePort_ = 0;
};

}  // namespace ovltest
