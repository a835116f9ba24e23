// Shared by the service database, the dispatcher and the status record; not part of the interface.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/scm/winsvc.h"

namespace ovl::scm::detail {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// Service names become a registry key and a file name: no separators, no control characters.
bool validServiceName(const std::string& name);
std::string lowerAscii(std::string s);

// A status record as the service process wrote it.
struct StatusRecord {
  SERVICE_STATUS status{};
  pid_t pid = 0;
  unsigned long long started = 0;  // the process's start time, in clock ticks after boot
};

std::optional<StatusRecord> readStatusRecord(const std::string& name);
// Written to a temporary file and renamed into place, so readers never see half a record. Appends a
// journal line when the state differs from the one on record.
LONG writeStatusRecord(const std::string& name, const StatusRecord& rec);
void removeStatusRecord(const std::string& name);

// The start time of a live (not zombie) process; nullopt when there is no such process.
std::optional<unsigned long long> processStartTime(pid_t pid);
// True when the record's process is alive and is the very process that wrote the record.
bool recordProcessAlive(const StatusRecord& rec);

// The status as a query sees it: a record whose process is gone reads as stopped (a process that
// died before reporting SERVICE_STOPPED reads as stopped with ERROR_PROCESS_ABORTED).
SERVICE_STATUS effectiveStatus(const std::optional<StatusRecord>& rec, bool* alive = nullptr);

}  // namespace ovl::scm::detail
