/*
 * Answers name lookup and calls for an interface from a table of its methods and parameters. A
 * name is turned into a DISPID first; a call with that DISPID is then checked against the same
 * table entry before the callback runs. The callback reads its arguments through DispArgs, whose
 * accessors lean on those checks and do few of their own.
 */
#include "platform/com/typeinfo.h"

#include "platform/core/wide.h"

namespace ovl::com {

namespace {
// Folds only A to Z, so other characters must match exactly. The final length test rejects a name
// that merely starts with b.
bool sameName(const std::u16string& a, const char* b) {
  size_t i = 0;
  for (; b[i]; ++i) {
    if (i >= a.size()) return false;
    char16_t x = a[i];
    char16_t y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<char16_t>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char16_t>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size();
}
}  // namespace

const MethodInfo* InterfaceInfo::byName(const std::u16string& name) const {
  for (auto& m : methods)
    if (sameName(name, m.name)) return &m;
  return nullptr;
}

const MethodInfo* InterfaceInfo::byDispid(DISPID id) const {
  for (auto& m : methods)
    if (m.dispid == id) return &m;
  return nullptr;
}

HRESULT dispGetIDsOfNames(const InterfaceInfo& info, LPOLESTR* rgszNames, UINT cNames, DISPID* rgDispId) {
  if (cNames == 0) return E_INVALIDARG;
  if (!rgszNames || !rgDispId) return E_POINTER;
  // Filled in before any lookup, so each name that is not found already holds its answer, even on
  // the early return below.
  for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
  const MethodInfo* m = rgszNames[0] ? info.byName(ovl::platform::units(rgszNames[0])) : nullptr;
  if (!m) return DISP_E_UNKNOWNNAME;
  rgDispId[0] = m->dispid;
  HRESULT hr = S_OK;
  for (UINT i = 1; i < cNames; ++i) {
    bool found = false;
    for (size_t p = 0; p < m->params.size() && rgszNames[i]; ++p) {
      if (sameName(ovl::platform::units(rgszNames[i]), m->params[p].name)) {
        // A parameter's DISPID is its position in the method: the second parameter gets 1.
        rgDispId[i] = static_cast<DISPID>(p);
        found = true;
        break;
      }
    }
    // The loop goes on after a miss, so later names still get their DISPIDs.
    if (!found) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// Arguments lie in rgvarg last first: with three, index 0 reads rgvarg[2]. An index of cArgs or
// more would wrap around, being unsigned.
VARIANT& DispArgs::arg(UINT index) const { return params_->rgvarg[params_->cArgs - 1 - index]; }

LONG DispArgs::i4(UINT index) const {
  const VARIANT& v = arg(index);
  switch (v.vt) {
    case VT_I4: return v.lVal;
    case VT_I2: return v.iVal;
    case VT_BOOL: return v.boolVal;
    case VT_UI4: return static_cast<LONG>(v.ulVal);
    case VT_INT: return v.intVal;
    case VT_I4 | VT_BYREF: return v.plVal ? *v.plVal : 0;
    default: return 0;
  }
}

BSTR DispArgs::str(UINT index) const {
  const VARIANT& v = arg(index);
  if (v.vt == VT_BSTR) return v.bstrVal;
  if (v.vt == (VT_BSTR | VT_BYREF)) return v.pbstrVal ? *v.pbstrVal : nullptr;
  return nullptr;
}

// Reads the pointer without looking at vt; dispInvoke has already required a non-null reference of
// the declared type for an Out parameter.
LONG* DispArgs::outI4(UINT index) const { return arg(index).plVal; }
BSTR* DispArgs::outStr(UINT index) const { return arg(index).pbstrVal; }

namespace {
// An [in] argument of the parameter's type, or one that converts to it without loss.
bool acceptsIn(const ParamInfo& p, const VARIANT& v) {
  VARTYPE t = v.vt;
  if (t == (p.vt | VT_BYREF)) return v.byref != nullptr;
  if (p.vt == VT_I4) return t == VT_I4 || t == VT_I2 || t == VT_BOOL || t == VT_INT || t == VT_UI4;
  if (p.vt == VT_BSTR) return t == VT_BSTR || t == VT_EMPTY || t == VT_NULL;
  return t == p.vt;
}
}  // namespace

HRESULT dispInvoke(const InterfaceInfo& info, DISPID dispIdMember, WORD wFlags, DISPPARAMS* p, VARIANT* pVarResult,
                   UINT* puArgErr, const DispCall& call) {
  const MethodInfo* m = info.byDispid(dispIdMember);
  if (!m || !(wFlags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  DISPPARAMS empty{nullptr, nullptr, 0, 0};
  if (!p) p = &empty;
  if (p->cNamedArgs) return DISP_E_NONAMEDARGS;
  if (p->cArgs != m->params.size()) return DISP_E_BADPARAMCOUNT;
  if (p->cArgs && !p->rgvarg) return E_INVALIDARG;
  for (UINT i = 0; i < p->cArgs; ++i) {
    const ParamInfo& pi = m->params[i];
    const VARIANT& v = p->rgvarg[p->cArgs - 1 - i];
    bool ok = pi.dir == ParamDir::In ? acceptsIn(pi, v) : (v.vt == (pi.vt | VT_BYREF) && v.byref != nullptr);
    if (!ok) {
      // Reported as the rgvarg position: a wrong first argument of three gives 2.
      if (puArgErr) *puArgErr = p->cArgs - 1 - i;
      return DISP_E_TYPEMISMATCH;
    }
  }
  if (pVarResult) VariantInit(pVarResult);
  // DispArgs only points at p, which may be the local empty, so it must not be kept after the call
  // returns.
  return call(*m, DispArgs(*m, p));
}

}  // namespace ovl::com
