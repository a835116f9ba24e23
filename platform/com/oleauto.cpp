/*
 * Implements BSTR storage and the ownership rules of VARIANT. A BSTR points 4 bytes into a malloc
 * block whose start holds the byte length, so freeing and measuring work only on strings allocated
 * here. VariantClear and VariantCopy treat a string or interface pointer as owned by its VARIANT.
 */
#include "platform/com/oleauto.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com/unknwn.h"

BSTR SysAllocStringLen(const OLECHAR* pch, UINT ui) {
  // Keeps the text bytes plus 6 for prefix and terminator within a UINT.
  if (ui > (std::numeric_limits<UINT>::max() - 8) / 2) return nullptr;
  size_t bytes = static_cast<size_t>(ui) * 2;
  auto* block = static_cast<unsigned char*>(std::malloc(4 + bytes + 2));
  if (!block) return nullptr;
  auto len = static_cast<std::uint32_t>(bytes);
  // For "ab" the block is 10 bytes: the length 4, four bytes of text and two of terminator.
  std::memcpy(block, &len, 4);
  auto* s = reinterpret_cast<BSTR>(block + 4);
  if (pch)
    std::memcpy(s, pch, bytes);
  else
    std::memset(s, 0, bytes);
  s[ui] = 0;
  return s;
}

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  UINT n = 0;
  while (psz[n]) ++n;
  return SysAllocStringLen(psz, n);
}

void SysFreeString(BSTR bstr) {
  if (bstr) std::free(reinterpret_cast<unsigned char*>(bstr) - 4);
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  std::uint32_t len;
  std::memcpy(&len, reinterpret_cast<unsigned char*>(bstr) - 4, 4);
  return len;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / 2; }

void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  // A VT_BYREF variant only points at someone else's data, so nothing is freed.
  if (!(v->vt & VT_BYREF)) {
    switch (v->vt) {
      case VT_BSTR:
        SysFreeString(v->bstrVal);
        break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        if (v->punkVal) v->punkVal->Release();
        break;
      default:
        break;
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  // Clearing dst first would otherwise destroy the source of a self-copy.
  if (dst == src) return S_OK;
  // dst must already be initialized, because its old content is released here.
  VariantClear(dst);
  *dst = *src;
  if (src->vt == VT_BSTR && src->bstrVal) {
    // Copying by stored length keeps zeros embedded in the text.
    dst->bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (!dst->bstrVal) {
      VariantInit(dst);
      return E_OUTOFMEMORY;
    }
  } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
    src->punkVal->AddRef();
  }
  return S_OK;
}
