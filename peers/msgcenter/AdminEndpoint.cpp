/*
 * Fills the endpoint's interface with no channel behind it: start() reports success, stop() does
 * nothing.
 */
#include "peers/msgcenter/AdminEndpoint.h"

namespace msgcenter {

struct AdminEndpoint::Impl {};

AdminEndpoint::AdminEndpoint(AdminDesk&, const ovl::com::AdminAccess&, Log&) {}
AdminEndpoint::~AdminEndpoint() = default;
bool AdminEndpoint::start(std::string&) { return true; }
void AdminEndpoint::stop() {}

}  // namespace msgcenter
