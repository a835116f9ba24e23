// The message-center service's COM class "VORI.VORIConnect.1": its ids and the admin interface it
// serves, shared by the client library (which creates it, and asks it for its port when the system
// cannot name the owner of its listener), the service and ovlctl.
#pragma once
#include "platform/com/guid.h"
#include "platform/com/typeinfo.h"

namespace BXNClient {

inline constexpr const char* kVoriProgId = "VORI.VORIConnect.1";
inline constexpr const char16_t* kVoriProgIdW = u"VORI.VORIConnect.1";

// {7C3E91A4-5B2D-4F68-9E17-3A0B6D4C82F5}
inline constexpr CLSID CLSID_VORIConnect = {0x7C3E91A4, 0x5B2D, 0x4F68, {0x9E, 0x17, 0x3A, 0x0B, 0x6D, 0x4C, 0x82, 0xF5}};
// {B41F6E08-93C7-4A25-8D3E-61F0A7C9E2B4}: the interface the client asks for when it starts the service.
inline constexpr IID IID_IVORIConnect = {0xB41F6E08, 0x93C7, 0x4A25, {0x8D, 0x3E, 0x61, 0xF0, 0xA7, 0xC9, 0xE2, 0xB4}};

enum : DISPID {
  DISPID_VoriPid = 1,      // Pid([out] pid)
  DISPID_VoriPush = 2,     // Push(client, type, body, [out] connections reached)
  DISPID_VoriDrop = 3,     // Drop(client or "", [out] connections closed)
  DISPID_VoriMode = 4,     // Mode(name, value, [out] 0 accepted, 1 refused)
  DISPID_VoriFault = 5,    // Fault(client or "", kind, argument, [out] connections reached)
  DISPID_VoriClients = 6,  // Clients([out] one line per connection)
  DISPID_VoriPort = 7,     // Port([out] the loopback port it listens on, 0 when none); anyone may ask
};

inline const ovl::com::InterfaceInfo& voriConnectInfo() {
  using ovl::com::ParamDir;
  static const ovl::com::InterfaceInfo info{
      "IVORIConnect",
      IID_IVORIConnect,
      {
          {"Pid", DISPID_VoriPid, {{"pid", VT_I4, ParamDir::Out}}},
          {"Push",
           DISPID_VoriPush,
           {{"client", VT_BSTR, ParamDir::In},
            {"type", VT_I4, ParamDir::In},
            {"body", VT_BSTR, ParamDir::In},
            {"reached", VT_I4, ParamDir::Out}}},
          {"Drop", DISPID_VoriDrop, {{"client", VT_BSTR, ParamDir::In}, {"closed", VT_I4, ParamDir::Out}}},
          {"Mode",
           DISPID_VoriMode,
           {{"name", VT_BSTR, ParamDir::In}, {"value", VT_BSTR, ParamDir::In}, {"refused", VT_I4, ParamDir::Out}}},
          {"Fault",
           DISPID_VoriFault,
           {{"client", VT_BSTR, ParamDir::In},
            {"kind", VT_BSTR, ParamDir::In},
            {"argument", VT_BSTR, ParamDir::In},
            {"reached", VT_I4, ParamDir::Out}}},
          {"Clients", DISPID_VoriClients, {{"list", VT_BSTR, ParamDir::Out}}},
          {"Port", DISPID_VoriPort, {{"port", VT_I4, ParamDir::Out}}},
      }};
  return info;
}

// Port of the registered class's instance (activating it when it does not run), asked on the
// calling thread, which gets and leaves a COM apartment of its own: S_OK with port set, or the
// failure (DISP_E_MEMBERNOTFOUND from a peer without the call).
HRESULT askVoriPort(LONG& port);

}  // namespace BXNClient
