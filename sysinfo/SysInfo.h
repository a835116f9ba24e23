// The machine description and the records the system probe fills.
#pragma once
#include <cstdint>
#include <string>

namespace ZEL {

// The machine description; field names are the keys of the "metrics" document.
struct SysInfo {
  std::string os;
  std::string os_version;
  std::string os_edition;
  std::string dev_type;
  std::string resolution;
  std::string sysbits;
  std::string cpu_sum;
  std::string total_mem;
  std::string language;
  std::int32_t language_id = -1;
  std::int32_t timezone = 13;
};

struct OsInfo {
  std::string os_version;
  std::string os_edition;
  std::string sysbits;
  std::string language;
  std::int32_t language_id = 0;
  std::int32_t timezone = 8;
};

struct VideoCardInfo {
  std::uint32_t memory = 0;  // MiB
  std::int32_t pixelbits = 0;
  std::uint32_t frequency = 0;  // Hz
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string name;
  std::string manufacturer;
  std::string chipset;
  std::string dac_type;
};

struct DiskDriveInfo {
  std::string manufacturer;
  std::string model;
  std::string sn;
  std::uint64_t size = 0;  // whole GiB
};

struct CpuInfo {
  std::string name;
  std::string manufacturer;
  std::int32_t physicalcores = 0;
  std::int32_t logicalcores = 0;
  std::int32_t frequency = 0;  // MHz
};

}  // namespace ZEL
