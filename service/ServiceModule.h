// The service module of OVLService: the command line, registration and the service entry, the start
// as a service or as a plain COM local server, the run and stop routines.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/windef.h"
#include "platform/scm/eventlog.h"
#include "platform/scm/winsvc.h"
#include "service/TraceHost.h"

class ServiceModule {
 public:
  struct Timings {
    unsigned idleTimeoutMs = 5000;  // plain local server: from the last release to WM_QUIT
    unsigned pauseAtExitMs = 1000;  // plain local server: after the message loop, for other threads
    unsigned stopWaitMs = 30000;    // removing the service entry: waiting for the stop to finish
  };

  // A program's whole main: the command line to winMain, the COM stand-in's lines to the service log,
  // and an exit that leaves the engine's threads to the process when they may still run.
  // Test programs pass their own scheduler and engine factories (an empty one: the service's own).
  static int programMain(int argc, char** argv, SchedulerFactory scheduler = {}, TraceEngineFactory engine = {});

  ServiceModule();
  explicit ServiceModule(Timings timings);
  ~ServiceModule();
  ServiceModule(const ServiceModule&) = delete;
  ServiceModule& operator=(const ServiceModule&) = delete;

  // The whole program: handles a switch or starts; returns the process's exit status.
  // commandLine is everything after the program's name.
  int winMain(const std::u16string& commandLine);

  // The scan: *handled tells whether a switch was found; the result is that switch's HRESULT.
  HRESULT parseCommandLine(const std::u16string& commandLine, bool* handled);

  // The switches.
  HRESULT regServer(bool perUser);
  HRESULT unregServer(bool perUser);
  HRESULT regService();

  // The service entry.
  bool isInstalled();
  // The service entry is the one install() writes for the executable at module.
  bool installedAs(const std::string& module);
  bool install();
  bool uninstall();

  // The start decision and the routines.
  HRESULT start();
  void serviceMain(DWORD argc, LPWSTR* argv);
  void handler(DWORD control);
  HRESULT run();
  void onStop();
  // From any thread (the scheduler's exit rule): ends the run as a stop request would, through the
  // end of the message loop, so that the stop routine writes everything queued; the exit status is 0.
  void requestStop();
  // The stop routine's engine part, with its two log lines; nothing once the engine is stopped.
  // Reports the engine could not write are said on standard error, in the event log and the
  // service log, and make the exit code ERROR_DISK_FULL (or ERROR_WRITE_FAULT). Closes the trace
  // database last.
  void stopEngine();

  void logEvent(const char16_t* text, WORD type = EVENTLOG_INFORMATION_TYPE);
  // The upload scheduler that the run builds (the service's own when not set); for test programs
  // that run the real module with shorter timings.
  void setSchedulerFactory(SchedulerFactory factory) { schedulerFactory_ = std::move(factory); }
  void setEngineFactory(TraceEngineFactory factory) { engineFactory_ = std::move(factory); }

  bool runningAsService() const { return service_; }
  const std::u16string& serviceName() const { return name_; }
  // True when the engine may still be running at the end (a plain local server, or a failed run):
  // the process then ends without running static destructors under the engine's threads.
  bool engineLeftRunning() const { return engineLeft_; }

  // The exit status of a process that ends with this HRESULT or Windows code (8 bits; a failure
  // never reads as 0).
  static int exitStatusOf(DWORD code);
  // A damaged registry hive: says on standard error and in the event log which file it is.
  void reportDamagedHive(HRESULT hr, const std::u16string& commandLine, bool registration);

 private:
  void setState(DWORD state);
  void setExitCode(DWORD code);
  void reportLoss(const TraceEngine::Loss& loss);
  void messageBox(const char16_t* text);

  class IdleMonitor;

  Timings timings_;
  std::u16string name_;
  // Written by the service main thread and by the control thread's stop routine.
  std::mutex statusLock_;
  SERVICE_STATUS status_{};
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  bool service_ = false;
  DWORD mainThreadId_ = 0;
  bool engineLeft_ = false;
  std::atomic<DWORD> lossCode_{0};  // set by a stop that lost reports
  std::unique_ptr<IdleMonitor> idle_;
  SchedulerFactory schedulerFactory_;
  TraceEngineFactory engineFactory_;
};
