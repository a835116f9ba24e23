// The real ovl-msgcenter for a case: registered as the COM local server of "VORI.VORIConnect.1" in a
// fresh root, at a free port given through the registry, stopped when the case ends; a facade that
// records what reaches its callbacks. PeerTestOn<Base> puts the peer on another root fixture.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <tuple>

#include "core/identity.h"
#include "core/msgcenter.h"
#include "peers/msgcenter/VoriAdmin.h"
#include "platform/core/knownfolders.h"
#include "platform/registry/registry.h"
#include "tests/core/core_fixture.h"

// Lets a case run a real message-center process, drive it and inspect what it took in. SetUp
// writes a free port to the machine hive before a peer is registered or started. admin() then
// opens one connection that push, fault and mode share, while received() reads the peer's record
// file under the case's root. The pid file ties start and stop together: startPeer waits for it to
// appear, stopPeer for it to go, so TearDown stops the peer before the base fixture is torn down.
// TestCenter is the client side, recording callbacks under a mutex so the test thread can poll
// them.
template <class Base>
class PeerTestOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    // The skip comes after the base SetUp, and TearDown still runs for a skipped case, so TearDown
    // repeats this check to avoid an unmatched CoUninitialize.
    if (::geteuid() != 0) GTEST_SKIP() << "registering a server writes the machine hive";
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    port_ = ovltest::freePort();
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, BXNClient::kBxnKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // A REG_DWORD takes exactly four bytes, so the int is copied into a DWORD whose address and
    // size can be passed.
    DWORD p = static_cast<DWORD>(port_);
    RegSetValueExA(k, "port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&p), sizeof p);
    RegCloseKey(k);
  }
  void TearDown() override {
    if (::geteuid() == 0) {
      stopPeer();
      CoUninitialize();
    }
    Base::TearDown();
  }

  // Registered and not running: the first activation starts it, with the options given (by default
  // its fault calls). It ends itself after 300 s at most.
  void registerPeer(const std::vector<std::string>& options = {"--faults"}) {
    // Options passed here replace the default --faults, so a case that needs fault calls must list
    // it itself, whereas startPeer puts it in front of whatever it is given.
    std::vector<std::string> args{"-RegServer", "--lifetime", "300"};
    args.insert(args.end(), options.begin(), options.end());
    auto r = ovltest::run(ovltest::bin("ovl-msgcenter"), args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Started directly, without COM, with its fault calls and the options given; its log is kept.
  void startPeer(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"--faults", "--lifetime", "300"};
    args.insert(args.end(), options.begin(), options.end());
    process_ = std::make_unique<ovltest::Process>(ovltest::bin("ovl-msgcenter"), args);
    // Waiting for either the pid file or the process's end makes a peer that dies at startup fail
    // at once with its error output, not after the whole timeout.
    ASSERT_TRUE(ovltest::waitFor([&] { return ovl::platform::pathExists(pidFile()) || !process_->running(); }));
    ASSERT_TRUE(process_->running()) << process_->err();
  }
  // What the peer started by startPeer wrote to its log (standard error), so far or until it ended.
  std::string peerLog() const { return process_ ? process_->err() : lastLog_; }
  int peerPid() {
    std::ifstream f(pidFile());
    // Stays 0 when the file is missing or empty, which stopPeer takes as no peer running.
    int pid = 0;
    f >> pid;
    return pid;
  }
  void stopPeer() {
    // The pid comes from the file rather than from process_, so a peer started by COM activation
    // is ended too. The test for a positive pid matters because kill with 0 would signal the
    // test's own process group.
    const int pid = peerPid();
    if (pid > 0 && ::kill(pid, SIGTERM) == 0) {
      EXPECT_TRUE(ovltest::waitFor([&] { return !ovl::platform::pathExists(pidFile()); }, std::chrono::seconds(20)));
    }
    if (process_) {
      process_->wait();
      // The log is copied before process_ is reset, so that peerLog() still answers after the
      // stop.
      lastLog_ = process_->err();
    }
    process_.reset();
  }
  std::string pidFile() const { return this->root() + "/msgcenter/ovl-msgcenter.pid"; }

  msgcenter::VoriAdmin& admin() {
    // Connected on first use, so a case can register or start its peer, with its own options,
    // beforehand.
    if (!admin_) {
      admin_ = std::make_unique<msgcenter::VoriAdmin>();
      EXPECT_EQ(admin_->connect(), S_OK);
    }
    return *admin_;
  }
  LONG push(const std::string& client, int type, const std::string& body) {
    // Starting at -1 tells a count that was not written from a real 0. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    LONG n = -1;
    EXPECT_EQ(admin().push(client, type, body, &n), S_OK);
    return n;
  }
  LONG fault(const std::string& client, const std::string& kind, const std::string& arg = "") {
    LONG n = -1;
    EXPECT_EQ(admin().fault(client, kind, arg, &n), S_OK);
    return n;
  }
  void mode(const std::string& name, const std::string& value) {
    LONG refused = -1;
    // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for the
    // failure.
    ASSERT_EQ(admin().mode(name, value, &refused), S_OK);
    ASSERT_EQ(refused, 0);
  }

  // The documents the peer received, in order.
  std::vector<boost::property_tree::ptree> received() {
    std::vector<boost::property_tree::ptree> docs;
    std::istringstream lines(ovltest::readFile(this->root() + "/msgcenter/received.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      try {
        // Each line is parsed twice: the outer record holds the document as a string under "text",
        // and that string is JSON itself. A line failing either parse is skipped, so there can be
        // fewer documents than lines.
        boost::property_tree::ptree rec, doc;
        std::istringstream l(line);
        boost::property_tree::read_json(l, rec);
        std::istringstream d(rec.get<std::string>("text"));
        boost::property_tree::read_json(d, doc);
        docs.push_back(doc);
      } catch (const std::exception&) {
      }
    }
    return docs;
  }
  int receivedOfType(int type, const std::string& client = "") {
    int n = 0;
    // srcclientid is consulted only where appclientid is absent, so a document with just
    // srcclientid "ZEL" counts for "ZEL". An empty client counts every sender, and a document
    // without msgtype counts as type 0.
    for (const boost::property_tree::ptree& d : received())
      if (d.get<int>("msgtype", 0) == type &&
          (client.empty() || d.get<std::string>("appclientid", d.get<std::string>("srcclientid", "")) == client))
        ++n;
    return n;
  }

  static BXNClient::Settings fast() {
    BXNClient::Settings s;
    s.retryInterval = std::chrono::milliseconds(300);
    s.connectPause = std::chrono::milliseconds(100);
    return s;
  }

  int port_ = 0;

 private:
  std::unique_ptr<ovltest::Process> process_;
  std::string lastLog_;
  std::unique_ptr<msgcenter::VoriAdmin> admin_;
};

using PeerTest = PeerTestOn<CoreTest>;

// A facade that keeps what reaches its callbacks.
class TestCenter : public BXNClient::MsgCenter {
 public:
  using MsgCenter::MsgCenter;
  // Stopped here, while the mutex and lists below still exist; they are destroyed before the base
  // destructor runs, and a late callback would then write to dead members.
  ~TestCenter() override { stop(); }

  std::vector<int> statuses() {
    std::lock_guard<std::mutex> g(mu_);
    return statuses_;
  }
  std::vector<std::string> server() {
    std::lock_guard<std::mutex> g(mu_);
    return server_;
  }
  std::vector<std::tuple<std::string, std::string, std::string>> local() {
    std::lock_guard<std::mutex> g(mu_);
    return local_;
  }
  std::vector<std::pair<std::string, std::string>> user() {
    std::lock_guard<std::mutex> g(mu_);
    return user_;
  }
  bool waitOnline() { return ovltest::waitFor([&] { return status() == kOnline; }, std::chrono::seconds(20)); }
  // Statuses reported after the index'th.
  bool sawAfter(std::size_t index, std::vector<int> sequence) {
    return ovltest::waitFor([&] {
      auto s = statuses();
      // Matches in order but allows other statuses between: with index 1, statuses 1, 0, 2, 1
      // contain the sequence 0, 1, taken at positions 1 and 3. An index equal to the size before
      // an action limits the search to what followed it.
      std::size_t at = 0;
      for (std::size_t i = index; i < s.size() && at < sequence.size(); ++i)
        if (s[i] == sequence[at]) ++at;
      return at == sequence.size();
    }, std::chrono::seconds(20));
  }

 protected:
  void recvCallback(const std::string& body) override {
    std::lock_guard<std::mutex> g(mu_);
    server_.push_back(body);
  }
  void recvCallback(const std::string& userId, const std::string& body) override {
    std::lock_guard<std::mutex> g(mu_);
    user_.emplace_back(userId, body);
  }
  void recvCallback(const std::string& clientId, const std::string& userId, const std::string& body) override {
    std::lock_guard<std::mutex> g(mu_);
    local_.emplace_back(clientId, userId, body);
  }
  void statusCallback(int status) override {
    std::lock_guard<std::mutex> g(mu_);
    statuses_.push_back(status);
  }

 private:
  std::mutex mu_;
  std::vector<int> statuses_;
  std::vector<std::string> server_;
  std::vector<std::tuple<std::string, std::string, std::string>> local_;
  std::vector<std::pair<std::string, std::string>> user_;
};
