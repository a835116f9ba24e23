#include "upload/SysInfoPost.h"

#include "servicelog/servicelog.h"
#include "sysinfo/DeviceIdentity.h"
#include "sysinfo/SysInfoDocument.h"
#include "sysinfo/SysProbe.h"
#include "sysinfo/WmiConnection.h"

namespace ZEL {

namespace {
constexpr const char* kServiceName = "OVLService";
}

SysInfoPoster::SysInfoPoster(HttpClient& http, OvProtocol& protocol, OvDatabase* database, SysInfoPostLimits limits)
    : m_http(http), m_protocol(protocol), m_database(database), m_limits(limits) {}

SysInfoPoster::~SysInfoPoster() { stop(); }

void SysInfoPoster::strategyFetchEnded() {
  {
    // Setting the flag under the lock keeps a waiter from missing the wake-up between testing its
    // predicate and going to sleep.
    std::lock_guard<std::mutex> g(m_waitLock);
    m_strategyEnded = true;
  }
  m_wait.notify_all();
}

void SysInfoPoster::stop() {
  {
    std::lock_guard<std::mutex> g(m_waitLock);
    // Never reset: once stopped, the start path posts nothing more, while PostSysInfo() does not
    // look at this flag.
    m_stopping = true;
  }
  m_wait.notify_all();
}

bool SysInfoPoster::waitForStrategy() {
  std::unique_lock<std::mutex> g(m_waitLock);
  // The predicate also covers a fetch that ended before this call, which then returns without
  // sleeping. If both flags are set, stopping wins.
  m_wait.wait(g, [&] { return m_strategyEnded || m_stopping; });
  return !m_stopping;
}

bool SysInfoPoster::waitRetry() {
  std::unique_lock<std::mutex> g(m_waitLock);
  // A notify from strategyFetchEnded() does not cut this wait short, since the predicate tests
  // only m_stopping.
  m_wait.wait_for(g, m_limits.retryWait, [&] { return m_stopping; });
  return !m_stopping;
}

UploadHeader SysInfoPoster::header() {
  UploadHeader h;
  h.msg_type = kMsgSysInfo;
  h.app_name = kServiceName;
  h.app_version = "0.0.0.0";
  getInstalledVersion(h.app_version);
  h.timestamp = std::to_string(m_database->Now());
  // Never without one, also when no collect has run yet.
  h.device_id = m_database->EnsureDeviceId();
  return h;
}

void SysInfoPoster::addVideoCard(SysInfoAssembly& a) {
  WmiConnection c;
  c.connect();
  VideoCardInfo video;
  const bool ok = c.usable() && c.queryVideoController(video);
  c.disconnect();  // dropped right after the query
  if (!ok) return;
  a.videocard = m_protocol.buildVideoCard(video);
  a.message = m_protocol.addSysInfo("videocard", a.videocard, a.message);
}

void SysInfoPoster::addDiskDrive(SysInfoAssembly& a, const DiskDriveInfo& disk) {
  a.diskdrive = m_protocol.buildDiskDrive(disk);
  a.message = m_protocol.addSysInfo("diskdrive", a.diskdrive, a.message);
}

void SysInfoPoster::addProcessor(SysInfoAssembly& a) {
  CpuInfo cpu;
  if (!readProcessor(cpu)) return;
  a.cpu = m_protocol.buildCpu(cpu);
  a.message = m_protocol.addSysInfo("cpu", a.cpu, a.message);
}

SysInfoAssembly SysInfoPoster::assembleAtStart() {
  SysInfo info = m_database->GetSysInfo();
  std::string deviceId;
  collectSysInfo(info, deviceId);
  // On a first start nothing has made the machine's id yet: the description, like every upload,
  // goes out with one, and the same one as the uploads that follow.
  if (deviceId.empty())
    m_database->EnsureDeviceId();
  else
    m_database->SetDeviceId(deviceId);
  // Saved for assembleOnRequest(), which does not collect again.
  m_database->SetSysInfo(info);

  SysInfoAssembly a;
  // header() reads the device id from the database, so it must run after the id is set above.
  a.message = m_protocol.buildHeader(header());
  a.metrics = m_protocol.buildMetrics(info);
  a.message = m_protocol.addSysInfo("metrics", a.metrics, a.message);
  a.mem = m_protocol.buildMem(info.total_mem);
  a.message = m_protocol.addSysInfo("mem", a.mem, a.message);
  addVideoCard(a);
  DiskDriveInfo disk;
  if (readDiskDrive(disk)) addDiskDrive(a, disk);
  addProcessor(a);
  // The header stays out because its timestamp would change the checksum at every start. The order
  // of the parts matters: changing it alters the checksum of an unchanged machine and causes
  // another post.
  a.checksum = sysInfoChecksum(a.metrics + a.videocard + a.diskdrive + a.cpu + a.mem);
  return a;
}

SysInfoAssembly SysInfoPoster::assembleOnRequest() {
  SysInfoAssembly a;
  a.message = m_protocol.buildHeader(header());
  a.metrics = m_protocol.buildMetrics(m_database->GetSysInfo());
  a.message = m_protocol.addSysInfo("metrics", a.metrics, a.message);
  addVideoCard(a);
  {
    WmiConnection c;
    c.connect();
    DiskDriveInfo disk;
    const bool ok = c.usable() && c.queryDiskDrive(disk);
    c.disconnect();
    if (ok) addDiskDrive(a, disk);
  }
  addProcessor(a);
  return a;
}

bool SysInfoPoster::wrapAndPost(const std::string& message) {
  if (message.empty()) return false;
  const std::string body = m_protocol.wrap(message);
  return !body.empty() && m_http.post(body);
}

void SysInfoPoster::PostSysInfoAtStart() {
  const SysInfoAssembly a = assembleAtStart();
  std::string stored;
  if (m_database->ReadLocalInfoChecksum(stored)) {
    writeLog(2, "%s", "Read device info successful");
  } else {
    // An empty table is the usual first start, not a fault worth an SQLite error line.
    if (!m_database->TableExists("LocalInfoTbl")) m_database->CreateLocalInfoTbl();
    m_database->ClearLocalInfo();
    writeLog(2, "%s", "Read device info failed");
    stored.clear();
  }
  if (a.checksum == stored) {
    writeLog(2, "%s", "Don't post system information.");
    return;
  }
  // Cleared before posting, so if all attempts fail the next start finds no checksum to match and
  // tries again.
  m_database->ClearLocalInfo();

  // The envelope needs the strategies' application id and key: wrap only once the first fetch is
  // over, and again before each retry. A message that could not be assembled is never posted.
  bool posted = !a.message.empty() && waitForStrategy() && wrapAndPost(a.message);
  // The first retry follows the failed post at once. With 3 retries and a 60 s wait, up to four
  // posts go out, at about 0, 0, 60 and 120 s plus posting time, and the failure is logged after
  // one last wait.
  for (int i = 0; !posted && !a.message.empty() && i < m_limits.retries; ++i) {
    {
      std::lock_guard<std::mutex> g(m_waitLock);
      // Also catches a stop during waitForStrategy(), which leaves posted false and enters this
      // loop.
      if (m_stopping) break;
    }
    posted = wrapAndPost(a.message);
    if (!posted && !waitRetry()) break;
  }
  if (posted) {
    m_database->InsertLocalInfo(a.checksum);
    writeLog(2, "%s", "Post system information successful.");
  } else {
    writeLog(4, "%s", "Post system information failed.");
  }
}

void SysInfoPoster::PostSysInfo() {
  // A request can come before the first strategy fetch has ended: like the post at start it waits
  // for it, so that it goes out under the service's id and key and with the server's time.
  if (!waitForStrategy() || !wrapAndPost(assembleOnRequest().message))
    writeLog(4, "%s", "Post system information failed.");
}

}  // namespace ZEL
