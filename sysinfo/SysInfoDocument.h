// The number texts of the system-information documents, and the checksum of a description.
#pragma once
#include <cstdint>
#include <string>

namespace ZEL {

// "%.*g" with precision 17 of a double, as a lexical cast gives it (1863 / 1024: 1.8193359375).
std::string doubleText(double value);
// A video adapter's memory: "512MB" below 1024 MiB, else the double text of MiB / 1024 and "GB".
std::string videoMemoryText(std::uint32_t mib);
// A disk's size: "931GB" below 1024 GiB, else the double text of GiB / 1024 and "TB".
std::string diskSizeText(std::uint64_t gib);
// A processor's clock: "%.2f%s" of the 64-bit quotient MHz / 1000 and "GHz".
std::string cpuFrequencyText(std::int32_t mhz);

// The SHA-1 digest of the text's bytes as its five 32-bit words in decimal, one after the other;
// the empty text for the empty text.
std::string sysInfoChecksum(const std::string& text);

}  // namespace ZEL
