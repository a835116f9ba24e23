// The admin calls' own way in beside the class. Where the class's local server knows who calls it
// (the kernel's credentials of its socket), the class serves them and there is nothing more to
// start; on Windows they come through the admin pipe (win/AdminEndpoint.cpp).
#pragma once
#include <memory>
#include <string>

#include "peers/msgcenter/Admin.h"

namespace msgcenter {

class AdminEndpoint {
 public:
  // All three outlive the endpoint.
  AdminEndpoint(AdminDesk& desk, const ovl::com::AdminAccess& access, Log& log);
  ~AdminEndpoint();
  AdminEndpoint(const AdminEndpoint&) = delete;
  AdminEndpoint& operator=(const AdminEndpoint&) = delete;

  // False with why when it cannot serve.
  bool start(std::string& why);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace msgcenter
