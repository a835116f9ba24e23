// What the class's registration adds so that its calls can reach another process: nothing where the
// local server's calls travel as IDispatch invocations by DISPID (the stand-in's COM); on Windows
// the type library built into the program and its dispatch interface with the system's IDispatch
// marshaler (win/Marshaling.cpp).
#pragma once
#include <string>
#include <vector>

#include "platform/com/registrar.h"

namespace msgcenter {

// Keys below Software\Classes, for the program at module (its full path).
std::vector<ovl::com::RegNode> marshalingScript(const std::string& module);

}  // namespace msgcenter
