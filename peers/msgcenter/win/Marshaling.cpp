#include "peers/msgcenter/Marshaling.h"

namespace msgcenter {

namespace {
// VORIConnectLib, the type library of win/VoriConnect.idl, and the marshaler of dispatch interfaces.
constexpr const char* kLibId = "{5E2A7C91-3B48-4D6F-A1C5-9F0E8B2D4A73}";
constexpr const char* kIid = "{B41F6E08-93C7-4A25-8D3E-61F0A7C9E2B4}";
constexpr const char* kPSDispatch = "{00020420-0000-0000-C000-000000000046}";
}  // namespace

std::vector<ovl::com::RegNode> marshalingScript(const std::string& module) {
  using ovl::com::RegNode;
  const std::string dir = module.substr(0, module.find_last_of("/\\") == std::string::npos ? 0
                                                                                            : module.find_last_of("/\\"));
  RegNode win32{RegNode::Normal, "win32", module, {}, {}};
  RegNode version{RegNode::Normal, "1.0", std::string("VORIConnectLib"), {},
                  {RegNode{RegNode::Normal, "0", std::nullopt, {}, {win32}},
                   RegNode{RegNode::Normal, "FLAGS", std::string("0"), {}, {}},
                   RegNode{RegNode::Normal, "HELPDIR", dir, {}, {}}}};
  RegNode iface{RegNode::ForceRemove, kIid, std::string("IVORIConnect"), {},
                {RegNode{RegNode::Normal, "ProxyStubClsid32", std::string(kPSDispatch), {}, {}},
                 RegNode{RegNode::Normal, "TypeLib", std::string(kLibId), {{"Version", "1.0"}}, {}}}};
  return {
      RegNode{RegNode::NoRemove, "TypeLib", std::nullopt, {}, {RegNode{RegNode::ForceRemove, kLibId, std::nullopt, {}, {version}}}},
      RegNode{RegNode::NoRemove, "Interface", std::nullopt, {}, {iface}},
  };
}

}  // namespace msgcenter
