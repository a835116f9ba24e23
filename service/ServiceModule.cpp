#include "service/ServiceModule.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/core/threads.h"
#include "platform/com/combase.h"
#include "platform/core/knownfolders.h"
#include "platform/core/listenfds.h"
#include "platform/core/msgloop.h"
#include "platform/core/stopsignals.h"
#include "platform/core/utf.h"
#include "platform/core/wide.h"
#include "platform/dump/fileapi.h"
#include "platform/scm/eventlog.h"
#include "platform/scm/servicedb.h"
#include "service/COvalith.h"
#include "service/ComRegistration.h"
#include "service/CommandLineHelp.h"
#include "service/CrashDump.h"
#include "service/OvalithIds.h"
#include "service/TraceHost.h"
#include "servicelog/servicelog.h"
#include "store/CSQLite.h"
#include "store/OvDatabase.h"
#include "upload/OvScheduler.h"

namespace {

// String resource 100 of the executable: the service name, at most 256 characters.
const char16_t kServiceName[] = u"OVLService";
constexpr size_t kServiceNameMax = 256;

const char16_t kDescription[] =
    u"Tavrin软件股份有限公司提供的服务.\n为Tavrin软件产品提供数据服务, 停止该服务可能导致某些软件无法正常工作.";

// The one module of the process, for the dispatcher's plain-function callbacks.
ServiceModule* g_module = nullptr;

void WINAPI serviceMainThunk(DWORD argc, LPWSTR* argv) {
  if (g_module) g_module->serviceMain(argc, argv);
}
void WINAPI handlerThunk(DWORD control) {
  if (g_module) g_module->handler(control);
}
// A database that cannot be had ends the process at once; the event log is where the reason stays
// when the log has no folder and standard error goes nowhere (a server started by activation).
void databaseFatal(const std::string& why) {
  if (g_module) g_module->logEvent(ovl::platform::utf8ToUtf16(why).c_str(), EVENTLOG_ERROR_TYPE);
}

char16_t lowerChar(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The token at p equals word: compared without regard to case, the token ending at a blank, a tab or
// the end of the line.
bool wordIs(const char16_t* p, const char16_t* word) {
  for (; *word; ++p, ++word)
    if (!*p || lowerChar(*p) != lowerChar(*word)) return false;
  return *p == 0 || *p == u' ' || *p == u'\t';
}

// The start of the next token: the character after the next "-" or "/", or null.
const char16_t* nextToken(const char16_t* p) {
  for (; *p; ++p)
    if (*p == u'-' || *p == u'/') return p + 1;
  return nullptr;
}

HRESULT hrFromLastError() {
  DWORD e = GetLastError();
  return e ? HRESULT_FROM_WIN32(static_cast<LONG>(e)) : E_FAIL;
}

}  // namespace

// Plain local server: WM_QUIT to the main thread once the server's count of objects and locks has
// stayed at zero for the idle time-out.
class ServiceModule::IdleMonitor {
 public:
  IdleMonitor(DWORD mainThread, unsigned timeoutMs) : main_(mainThread), timeout_(timeoutMs) {
    {
      std::lock_guard<std::mutex> g(current_lock);
      current = this;
    }
    ovl::com::setServerCountHook(&IdleMonitor::hook);
    thread_ = ovl::platform::startThread([this] { loop(); });
  }
  ~IdleMonitor() {
    ovl::com::setServerCountHook(nullptr);
    {
      std::lock_guard<std::mutex> g(current_lock);
      current = nullptr;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  static void hook(bool idle) {
    std::lock_guard<std::mutex> g(current_lock);
    if (current) current->changed(idle);
  }
  void changed(bool idle) {
    {
      std::lock_guard<std::mutex> g(lock_);
      idle_ = idle;
      ++generation_;
    }
    cv_.notify_all();
  }
  void loop() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      cv_.wait(g, [&] { return stop_ || idle_; });
      if (stop_) return;
      unsigned long long seen = generation_;
      bool changed = cv_.wait_for(g, std::chrono::milliseconds(timeout_),
                                  [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      if (changed) continue;
      // Nothing arrived meanwhile; refuse new activations only if still idle at this very moment.
      if (ovl::com::suspendClassObjectsIfIdle()) {
        PostThreadMessageW(main_, WM_QUIT, 0, 0);
        return;
      }
      idle_ = false;
    }
  }

  static inline std::mutex current_lock;
  static inline IdleMonitor* current = nullptr;

  DWORD main_;
  unsigned timeout_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool idle_ = false;
  unsigned long long generation_ = 0;
  std::thread thread_;
};

int ServiceModule::programMain(int argc, char** argv, SchedulerFactory scheduler, TraceEngineFactory engine) {
  if (int status = 0; ovlservice::answerHelpOrVersion(argc, argv, status)) return status;
  ovl::com::setLogHook([](int level, const char* text) { writeLog(level, "%s", text); });
  CSQLite::ConfigureProcess();  // while this is the only thread
  ovl::platform::takeHandedSockets();  // so too: no program started later may inherit them
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  int status = 0;
  bool quickExit = false;
  {
    ServiceModule module;
    // A host given an engine of a factory's builds no scheduler of its own.
    if (engine && !scheduler) scheduler = makeUploadScheduler;
    module.setSchedulerFactory(std::move(scheduler));
    module.setEngineFactory(std::move(engine));
    status = module.winMain(ovl::platform::utf8ToUtf16(commandLine));
    quickExit = module.engineLeftRunning();
  }
  if (quickExit) {
    // The engine's threads end with the process, not under its static destructors.
    std::fflush(nullptr);
    ::_exit(status);
  }
  return status;
}

ServiceModule::ServiceModule() : ServiceModule(Timings{}) {}

ServiceModule::ServiceModule(Timings timings) : timings_(timings) {
  name_ = std::u16string(kServiceName).substr(0, kServiceNameMax);
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
  status_.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  g_module = this;
}

ServiceModule::~ServiceModule() {
  idle_.reset();
  if (g_module == this) g_module = nullptr;
}

int ServiceModule::exitStatusOf(DWORD code) {
  int low = static_cast<int>(code & 0xFF);
  if (code != 0 && low == 0) return 1;
  return low;
}

int ServiceModule::winMain(const std::u16string& commandLine) {
  bool handled = false;
  HRESULT hr = parseCommandLine(commandLine, &handled);
  if (!handled) hr = start();
  reportDamagedHive(hr, commandLine, handled);
  return exitStatusOf(static_cast<DWORD>(hr));
}

void ServiceModule::reportDamagedHive(HRESULT hr, const std::u16string& commandLine, bool registration) {
  if (hr != static_cast<HRESULT>(ERROR_BADDB) && hr != HRESULT_FROM_WIN32(ERROR_BADDB)) return;
  // The exit status keeps only eight bits of the error: say in words what failed, and where.
  std::string line = ovl::platform::utf16ToUtf8(commandLine);
  for (char& c : line) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string hive = line.find("peruser") != std::string::npos ? ovl::platform::userHivePath()
                                                                : ovl::platform::machineHivePath();
  std::string text = std::string(registration ? "Registration" : "Start") +
                     " failed: the registry hive " + hive + " is damaged (error 1009).";
  std::fprintf(stderr, "%s: %s\n", ovl::platform::utf16ToUtf8(name_).c_str(), text.c_str());
  std::fflush(stderr);
  logEvent(ovl::platform::utf8ToUtf16(text).c_str());
}

HRESULT ServiceModule::parseCommandLine(const std::u16string& commandLine, bool* handled) {
  *handled = false;
  const char16_t* line = commandLine.c_str();
  for (const char16_t* t = nextToken(line); t; t = nextToken(t)) {
    if (wordIs(t, u"UnregServer")) {
      *handled = true;
      return unregServer(false);
    }
    if (wordIs(t, u"RegServer")) {
      *handled = true;
      return regServer(false);
    }
    if (wordIs(t, u"UnregServerPerUser")) {
      *handled = true;
      return unregServer(true);
    }
    if (wordIs(t, u"RegServerPerUser")) {
      *handled = true;
      return regServer(true);
    }
  }
  for (const char16_t* t = nextToken(line); t; t = nextToken(t)) {
    if (wordIs(t, u"Service")) {
      *handled = true;
      return regService();
    }
  }
  return S_OK;
}

HRESULT ServiceModule::regServer(bool perUser) {
  auto scope = perUser ? ComRegistration::Scope::User : ComRegistration::Scope::Machine;
  std::string module = ovl::platform::moduleFileName();
  if (!uninstall()) return hrFromLastError();
  HRESULT hr = ComRegistration::registerAppId(scope, module);
  if (FAILED(hr)) return hr;
  hr = ComRegistration::deleteLocalService(scope);
  if (FAILED(hr)) return hr;
  return ComRegistration::registerClass(scope, module);
}

HRESULT ServiceModule::regService() {
  auto scope = ComRegistration::Scope::Machine;
  std::string module = ovl::platform::moduleFileName();
  // A service manager may register the service at every start (a unit's ExecStartPre): an entry that
  // already is this installation's is kept, so that the running service is not stopped and its
  // status and journal stay.
  if (!installedAs(module) && !uninstall()) return hrFromLastError();
  HRESULT hr = ComRegistration::registerAppId(scope, module);
  if (FAILED(hr)) return hr;
  hr = ComRegistration::setLocalService(scope, ovl::platform::utf16ToUtf8(name_));
  if (FAILED(hr)) return hr;
  if (!install()) return hrFromLastError();
  // Run by a systemd unit (which passes its own name), activation must start the service through
  // systemd too, so that the running service is always the one systemd supervises.
  if (const char* unit = std::getenv("OVL_SYSTEMD_UNIT"); unit && *unit) {
    if (!ovl::scm::setSystemdUnit(ovl::platform::utf16ToUtf8(name_), unit)) return hrFromLastError();
  }
  return ComRegistration::registerClass(scope, module);
}

HRESULT ServiceModule::unregServer(bool perUser) {
  auto scope = perUser ? ComRegistration::Scope::User : ComRegistration::Scope::Machine;
  HRESULT hr = ComRegistration::unregisterClass(scope);
  if (FAILED(hr)) return hr;
  if (!uninstall()) return hrFromLastError();
  hr = ComRegistration::deleteLocalService(scope);
  if (FAILED(hr)) return hr;
  return ComRegistration::unregisterAppId(scope);
}

void ServiceModule::messageBox(const char16_t* text) { MessageBoxW(nullptr, ovl::platform::wide(text), ovl::platform::wide(name_), MB_OK); }

bool ServiceModule::installedAs(const std::string& module) {
  auto cfg = ovl::scm::readServiceConfig(ovl::platform::utf16ToUtf8(name_));
  return cfg && cfg->imagePath == "\"" + module + "\"" && cfg->type == SERVICE_WIN32_OWN_PROCESS &&
         cfg->start == SERVICE_AUTO_START && cfg->errorControl == SERVICE_ERROR_NORMAL &&
         cfg->dependencies == std::vector<std::string>{"RPCSS"} &&
         (cfg->objectName.empty() || cfg->objectName == "LocalSystem") &&
         cfg->description == ovl::platform::utf16ToUtf8(kDescription);
}

bool ServiceModule::isInstalled() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return false;
  SC_HANDLE svc = OpenServiceW(scm, ovl::platform::wide(name_), SERVICE_QUERY_CONFIG);
  bool found = svc != nullptr;
  if (svc) CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return found;
}

bool ServiceModule::install() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    DWORD e = GetLastError();
    messageBox(u"Could not open Service Manager");
    SetLastError(e);
    return false;
  }
  SC_HANDLE existing = OpenServiceW(scm, ovl::platform::wide(name_), SERVICE_QUERY_CONFIG);
  if (existing) {
    CloseServiceHandle(existing);
    CloseServiceHandle(scm);
    return true;
  }
  char16_t path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(nullptr, ovl::platform::wide(path), MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH || GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    CloseServiceHandle(scm);
    SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  std::u16string quoted = u"\"" + std::u16string(path, n) + u"\"";
  static const char16_t kDependencies[] = u"RPCSS\0";
  SC_HANDLE svc = CreateServiceW(scm, ovl::platform::wide(name_), ovl::platform::wide(name_), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, ovl::platform::wide(quoted), nullptr, nullptr,
                                 ovl::platform::wide(kDependencies), nullptr, nullptr);
  if (!svc) {
    DWORD e = GetLastError();
    CloseServiceHandle(scm);
    messageBox(u"Could not start service");
    SetLastError(e);
    return false;
  }
  std::u16string description = kDescription;
  SERVICE_DESCRIPTIONW desc{ovl::platform::wide(description.data())};
  ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &desc);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return true;
}

bool ServiceModule::uninstall() {
  if (!isInstalled()) return true;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    DWORD e = GetLastError();
    messageBox(u"Could not open Service Manager");
    SetLastError(e);
    return false;
  }
  SC_HANDLE svc = OpenServiceW(scm, ovl::platform::wide(name_), SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS);
  if (!svc) {
    DWORD e = GetLastError();
    CloseServiceHandle(scm);
    messageBox(u"Could not open service");
    SetLastError(e);
    return false;
  }
  SERVICE_STATUS st{};
  if (ControlService(svc, SERVICE_CONTROL_STOP, &st)) {
    // Give the stop time to finish, so that a new entry of the same name can follow at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings_.stopWaitMs);
    while (QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_STOPPED &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else {
    DWORD e = GetLastError();
    if (e != ERROR_SERVICE_NOT_ACTIVE && !(e == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && st.dwCurrentState == SERVICE_STOP_PENDING))
      messageBox(u"Could not stop service");
  }
  BOOL deleted = DeleteService(svc);
  DWORD e = GetLastError();
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  if (!deleted) {
    messageBox(u"Could not delete service");
    SetLastError(e);
    return false;
  }
  return true;
}

void ServiceModule::logEvent(const char16_t* text, WORD type) {
  HANDLE source = RegisterEventSourceW(nullptr, ovl::platform::wide(name_));
  if (source) {
    LPCWSTR strings[1] = {ovl::platform::wide(text)};
    ReportEventW(source, type, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
  }
  if (!service_) {
    std::printf("%s\n", ovl::platform::utf16ToUtf8(text).c_str());
    std::fflush(stdout);
  }
}

HRESULT ServiceModule::start() {
  bool hasLocalService = false;
  LONG rc = ComRegistration::queryLocalService(&hasLocalService);
  if (rc != ERROR_SUCCESS) return static_cast<HRESULT>(rc);
  service_ = hasLocalService;
  if (service_) {
    std::u16string name = name_;
    SERVICE_TABLE_ENTRYW table[2] = {{ovl::platform::wide(name.data()), serviceMainThunk}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      DWORD e = GetLastError();
      std::fprintf(stderr, "%s: the service dispatcher could not start (error %u)\n",
                   ovl::platform::utf16ToUtf8(name_).c_str(), e);
      setExitCode(e);
    }
    std::lock_guard<std::mutex> g(statusLock_);
    return static_cast<HRESULT>(status_.dwWin32ExitCode);
  }
  // A plain local server stops on a stop signal as at its idle end: the message loop ends, the class
  // object goes, then the engine. Taken before the run starts any thread.
  mainThreadId_ = GetCurrentThreadId();
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the queue exists before a signal can post
  ovl::platform::StopSignalWatcher stopSignals([this] { requestStop(); });
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return hr;
  hr = run();
  if (hr == S_OK) hr = static_cast<HRESULT>(lossCode_.load());
  // The engine is stopped by now (its workers wrote what they held); what is left are the COM
  // stand-in's threads, which end with the process rather than under its static destructors.
  engineLeft_ = true;
  return hr;
}

void ServiceModule::setState(DWORD state) {
  std::lock_guard<std::mutex> g(statusLock_);
  status_.dwCurrentState = state;
  if (statusHandle_) SetServiceStatus(statusHandle_, &status_);
}

void ServiceModule::setExitCode(DWORD code) {
  std::lock_guard<std::mutex> g(statusLock_);
  status_.dwWin32ExitCode = code;
}

void ServiceModule::serviceMain(DWORD argc, LPWSTR* argv) {
  {
    std::lock_guard<std::mutex> g(statusLock_);
    status_.dwCurrentState = SERVICE_START_PENDING;
  }
  mainThreadId_ = GetCurrentThreadId();
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the queue exists before the stop can post
  statusHandle_ = RegisterServiceCtrlHandlerW(ovl::platform::wide(name_), handlerThunk);
  if (!statusHandle_) {
    logEvent(u"Handler not installed");
    return;
  }
  setState(SERVICE_START_PENDING);
  setExitCode(S_OK);

  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  bool initialised = SUCCEEDED(hr);
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) {
    setExitCode(static_cast<DWORD>(hr));
    return;
  }
  DWORD exitCode = static_cast<DWORD>(run());
  // A run that ended well but lost accepted reports at its stop does not end as a success.
  if (exitCode == 0) exitCode = lossCode_.load();
  setExitCode(exitCode);
  if (initialised) CoUninitialize();
  setState(SERVICE_STOPPED);
  logEvent(u"Service stopped");
}

void ServiceModule::handler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      onStop();
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
      break;
    default:
      logEvent(u"Bad service request");
  }
}

HRESULT ServiceModule::run() {
  if (!mainThreadId_) {
    mainThreadId_ = GetCurrentThreadId();
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  }
  CrashDump::installCrashFilter();
  checkLogSize();
  if (service_) {
    // Process-wide and first come first served: before the engine, whose machine probe asks too.
    HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE,
                                      RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr)) return hr;
  }
  ZEL::OvDatabase::SetFatalReporter(&databaseFatal);
  std::shared_ptr<TraceHost> host = TraceHost::create(engineFactory_, schedulerFactory_);
  if (!host) return 1;
  writeLog(2, "%s", "Init Service.");
  host->setExitRequest([this] { requestStop(); });
  host->startEngine();
  writeLog(2, "%s", "Start OVLService done.");
  host.reset();  // the process-wide holder keeps it until stopEngine

  setState(SERVICE_RUNNING);

  HRESULT hr = S_OK;
  // Whatever ends the run, the engine is stopped first so that nothing it accepted is lost.
  struct EngineStop {
    ServiceModule& m;
    ~EngineStop() { m.stopEngine(); }
  } engineStop{*this};
  if (!service_) {
    idle_ = std::make_unique<IdleMonitor>(mainThreadId_, timings_.idleTimeoutMs);
  }
  DWORD cookie = 0;
  ovl::com::setInlineCallFilter(&COvalith::servedInline);
  hr = CoRegisterClassObject(CLSID_Ovalith, COvalith::classFactory(), CLSCTX_LOCAL_SERVER,
                             REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
  if (FAILED(hr)) {
    idle_.reset();
    return hr;
  }
  hr = CoResumeClassObjects();
  if (FAILED(hr)) {
    CoRevokeClassObject(cookie);
    idle_.reset();
    return hr;
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  hr = CoRevokeClassObject(cookie);
  idle_.reset();
  // A plain local server has no stop request: it stops its engine here, once no client can reach it.
  stopEngine();
  if (!service_) std::this_thread::sleep_for(std::chrono::milliseconds(timings_.pauseAtExitMs));
  return hr;
}

void ServiceModule::stopEngine() {
  auto host = TraceHost::instance();
  if (!host) return;  // stopped already
  writeLog(2, "%s", "Stop OVLService");
  const TraceEngine::Loss loss = host->stopEngine();
  host.reset();
  if (loss.reports > 0) reportLoss(loss);
  writeLog(2, "%s", "Stop OVLService done.");
  // Nothing writes any more: the rows go from the write-ahead log into the file itself, so that the
  // file alone (a backup of it, say) holds all of them.
  ZEL::OvDatabase::CloseInstance();
  syncServiceLog();
}

void ServiceModule::reportLoss(const TraceEngine::Loss& loss) {
  // The log may sit on the very disk that is full: the loss is also said where the service manager
  // and the operator see it, and in the exit code.
  const bool full = (loss.result & 0xFF) == ZEL::OvDatabase::kResultFull;
  lossCode_.store(static_cast<DWORD>(full ? ERROR_DISK_FULL : ERROR_WRITE_FAULT));
  const std::string text = "Stop lost " + std::to_string(loss.reports) +
                           " accepted reports: the database took no writes (" +
                           ZEL::OvDatabase::ResultText(loss.result) + ").";
  writeLog(4, "%s", text.c_str());
  std::fprintf(stderr, "%s: %s\n", ovl::platform::utf16ToUtf8(name_).c_str(), text.c_str());
  std::fflush(stderr);
  logEvent(ovl::platform::utf8ToUtf16(text).c_str(), EVENTLOG_ERROR_TYPE);
}

void ServiceModule::requestStop() {
  // Not the stop routine itself: it stops the scheduler, whose thread calls this. The main thread
  // runs it once its message loop has ended.
  if (service_) setState(SERVICE_STOP_PENDING);
  PostThreadMessageW(mainThreadId_, WM_QUIT, 0, 0);
}

void ServiceModule::onStop() {
  stopEngine();
  setState(SERVICE_STOP_PENDING);
  PostThreadMessageW(mainThreadId_, WM_QUIT, 0, 0);
}
