#include "peers/msgcenter/Marshaling.h"

namespace msgcenter {

std::vector<ovl::com::RegNode> marshalingScript(const std::string&) { return {}; }

}  // namespace msgcenter
