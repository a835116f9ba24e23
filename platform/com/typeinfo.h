// Type information of a dual interface, compiled into the server (its "type library"), and IDispatch
// answered from it: GetIDsOfNames by name and Invoke with the arguments checked against the parameters.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/com/unknwn.h"

namespace ovl::com {

enum class ParamDir { In, Out };

struct ParamInfo {
  const char* name;
  VARTYPE vt;  // VT_I4 or VT_BSTR; [out] parameters are passed as VT_BYREF | vt
  ParamDir dir;
};

struct MethodInfo {
  const char* name;
  DISPID dispid;
  std::vector<ParamInfo> params;
};

struct InterfaceInfo {
  const char* name;  // "IOvalith"
  IID iid;
  std::vector<MethodInfo> methods;

  const MethodInfo* byName(const std::u16string& name) const;  // without regard to case
  const MethodInfo* byDispid(DISPID id) const;
};

struct TypeLibInfo {
  const char* name;  // "OVLServiceLib"
  GUID libid;
  WORD major, minor;
  const char* coclassName;  // "Ovalith"
  CLSID clsid;
  const InterfaceInfo* defaultInterface;
};

// GetIDsOfNames from type information: the first name is the member; further names (parameter names)
// are looked up among its parameters. Unknown names get DISPID_UNKNOWN and DISP_E_UNKNOWNNAME.
HRESULT dispGetIDsOfNames(const InterfaceInfo& info, LPOLESTR* rgszNames, UINT cNames, DISPID* rgDispId);

// The arguments of one checked call, in parameter order. In-parameters are read with i4()/str()
// (a VT_EMPTY or VT_NULL BSTR argument reads as null); out-parameters are written with setI4()/setStr().
class DispArgs {
 public:
  DispArgs(const MethodInfo& m, DISPPARAMS* p) : method_(m), params_(p) {}
  const MethodInfo& method() const { return method_; }
  LONG i4(UINT index) const;
  BSTR str(UINT index) const;  // borrowed
  LONG* outI4(UINT index) const;
  BSTR* outStr(UINT index) const;

 private:
  VARIANT& arg(UINT index) const;
  const MethodInfo& method_;
  DISPPARAMS* params_;
};

using DispCall = std::function<HRESULT(const MethodInfo&, const DispArgs&)>;

// Invoke from type information: DISP_E_MEMBERNOTFOUND for an unknown DISPID or a flag other than
// DISPATCH_METHOD, DISP_E_NONAMEDARGS, DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH (with *puArgErr set to
// the DISPPARAMS index) for an argument of the wrong type; otherwise the method's own HRESULT.
HRESULT dispInvoke(const InterfaceInfo& info, DISPID dispIdMember, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, UINT* puArgErr, const DispCall& call);

}  // namespace ovl::com
