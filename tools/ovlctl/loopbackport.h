// The service's loopback log port as ovlctl finds it: the value the service publishes in the
// machine hive, and who listens there.
#pragma once
#include <string>

namespace ovlctl {

// The port of HKLM "SOFTWARE\Hollicore\ZEL\3.0" "port", or 0 when there is none (or not 1 to 65535).
unsigned publishedPort();

// Why the listener at the far end of fd, a TCP connection to 127.0.0.1:port, is not to be trusted,
// or empty when it is: root's, or with callerToo also the caller's own; one whose owner cannot be
// told only when the caller said so (send's --trust-unknown-owner: a report is nobody's secret, but an
// admin token is never sent to such a listener). The value may have outlived the service, and anyone
// may listen on a free port of its series.
enum class UnknownOwner { Refused, RefusedUnlessTold, Trusted };
std::string distrustedListener(int fd, unsigned port, bool callerToo, UnknownOwner unknown = UnknownOwner::Refused);

}  // namespace ovlctl
