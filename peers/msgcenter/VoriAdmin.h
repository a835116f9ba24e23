// The admin side of "VORI.VORIConnect.1" as a client calls it: push a document to a connected
// client, drop connections, set the answers and inject faults. Connecting starts the service when it
// is not running (through the class's activation). The calls go to the class's IDispatch, or on
// Windows through the admin pipe (win/VoriAdmin.cpp). The calling thread must have initialised COM.
#pragma once
#include <memory>
#include <string>

#include "peers/msgcenter/Admin.h"
#include "platform/com/combase.h"

namespace msgcenter {

class VoriAdmin {
 public:
  VoriAdmin();
  ~VoriAdmin();
  VoriAdmin(const VoriAdmin&) = delete;
  VoriAdmin& operator=(const VoriAdmin&) = delete;

  HRESULT connect();

  HRESULT pid(LONG* out) { return number({BXNClient::DISPID_VoriPid, {}, 0}, out); }
  HRESULT push(const std::string& client, LONG type, const std::string& body, LONG* reached) {
    return number({BXNClient::DISPID_VoriPush, {client, body}, type}, reached);
  }
  HRESULT drop(const std::string& client, LONG* closed) {
    return number({BXNClient::DISPID_VoriDrop, {client}, 0}, closed);
  }
  HRESULT mode(const std::string& name, const std::string& value, LONG* refused) {
    return number({BXNClient::DISPID_VoriMode, {name, value}, 0}, refused);
  }
  HRESULT fault(const std::string& client, const std::string& kind, const std::string& arg, LONG* reached) {
    return number({BXNClient::DISPID_VoriFault, {client, kind, arg}, 0}, reached);
  }
  HRESULT clients(std::string* list) {
    AdminAnswer a;
    HRESULT hr = call({BXNClient::DISPID_VoriClients, {}, 0}, a);
    if (list) *list = a.text;
    return hr;
  }

  // One call: its status, with its [out] parameter in answer.
  HRESULT call(const AdminRequest& request, AdminAnswer& answer);

 private:
  HRESULT number(const AdminRequest& request, LONG* out) {
    AdminAnswer a;
    HRESULT hr = call(request, a);
    if (out) *out = a.number;
    return hr;
  }

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace msgcenter
