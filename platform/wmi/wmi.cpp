// The WMI stand-in: an installed in-process server of CLSID_WbemLocator over the machine's answers.
#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "platform/core/utf.h"
#include "platform/sysapi/machine.h"
#include "platform/wmi/wbemidl.h"

const CLSID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemServices = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
const IID IID_IEnumWbemClassObject = {0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_IWbemClassObject = {0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

namespace {

using ovl::sysapi::Kind;

// Reference counting shared by the objects below.
template <class Interface>
class RefCounted : public Interface {
 public:
  // Each object answers for IUnknown and for the single interface its iid() names. A granted
  // pointer carries a new reference that the caller must release; a refused one is nulled.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == iid()) {
      *ppv = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The decision rests on the value this decrement returned. Reading refs_ again could see
    // another thread's release, or memory already freed.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  // Virtual, so that the delete in Release also destroys the strings and answers held by the
  // derived class.
  virtual ~RefCounted() = default;
  virtual const IID& iid() const = 0;

 private:
  // Starts at one: the creator owns a reference from birth. Next, ExecQuery and ConnectServer pass
  // that reference straight to their caller, so they call no AddRef.
  std::atomic<ULONG> refs_{1};
};

class ClassObject final : public RefCounted<IWbemClassObject> {
 public:
  ClassObject(std::string cls, ovl::sysapi::Object o) : cls_(std::move(cls)), object_(std::move(o)) {}

  HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override {
    if (!wszName || !pVal) return WBEM_E_INVALID_PARAMETER;
    const std::string name = ovl::sysapi::knownPropertyName(cls_, ovl::platform::utf16ToUtf8(wszName));
    VariantInit(pVal);
    if (plFlavor) *plFlavor = 0;
    const Kind declared = ovl::sysapi::propertyKind(cls_, name);
    const ovl::sysapi::Property* found = nullptr;
    for (const auto& p : object_.properties)
      if (p.name == name) found = &p;
    if (!found && declared == Kind::Failure) return WBEM_E_NOT_FOUND;
    const Kind kind = found ? found->kind : Kind::Null;
    if (kind == Kind::Failure) return found->number;
    if (pType) *pType = declared == Kind::I2 ? CIM_SINT16 : declared == Kind::I4 ? CIM_SINT32 : CIM_STRING;
    switch (kind) {
      case Kind::I2:
        pVal->vt = VT_I2;
        pVal->iVal = static_cast<short>(found->number);
        break;
      case Kind::I4:
        pVal->vt = VT_I4;
        pVal->lVal = found->number;
        break;
      case Kind::Bstr:
        pVal->vt = VT_BSTR;
        pVal->bstrVal = SysAllocStringLen(found->text.data(), static_cast<UINT>(found->text.size()));
        if (!pVal->bstrVal) return E_OUTOFMEMORY;
        break;
      default:
        pVal->vt = VT_NULL;
    }
    return WBEM_S_NO_ERROR;
  }

 protected:
  const IID& iid() const override { return IID_IWbemClassObject; }

 private:
  std::string cls_;
  ovl::sysapi::Object object_;
};

class Enumerator final : public RefCounted<IEnumWbemClassObject> {
 public:
  Enumerator(std::string cls, ovl::sysapi::ClassAnswer a) : cls_(std::move(cls)), answer_(std::move(a)) {}

  // Hands out copies in order from next_. With three objects and uCount 2, the first call returns
  // two and WBEM_S_NO_ERROR; the second returns one, nulls the other slot and returns the answer's
  // nextResult, which may also be an error.
  HRESULT STDMETHODCALLTYPE Next(LONG, ULONG uCount, IWbemClassObject** apObjects, ULONG* puReturned) override {
    if (!apObjects || !puReturned) return WBEM_E_INVALID_PARAMETER;
    *puReturned = 0;
    while (*puReturned < uCount && next_ < answer_.objects.size()) {
      apObjects[*puReturned] = new ClassObject(cls_, answer_.objects[next_++]);
      ++*puReturned;
    }
    if (*puReturned == uCount) return WBEM_S_NO_ERROR;
    for (ULONG i = *puReturned; i < uCount; ++i) apObjects[i] = nullptr;
    return answer_.nextResult;
  }

 protected:
  const IID& iid() const override { return IID_IEnumWbemClassObject; }

 private:
  std::string cls_;
  ovl::sysapi::ClassAnswer answer_;
  std::size_t next_ = 0;
};

// Equal only when both texts end together: "WQ" against "WQL" stops at 2 with 'L' left over, so it
// fails. The casts keep bytes above 127 from reaching toupper as negative values, which is
// undefined.
bool equalsNoCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && !b[i];
}

// "SELECT * FROM <class>" with any spacing and case of the keywords; the class name, or "".
std::string queriedClass(const std::string& q) {
  // Splits at white space, so "select  * from Win32_BIOS" gives four words and yields Win32_BIOS.
  // A WHERE clause makes more than four words and "*FROM" written together makes three; both yield
  // the empty name.
  std::vector<std::string> words;
  std::string w;
  for (char c : q) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!w.empty()) words.push_back(w), w.clear();
    } else {
      w.push_back(c);
    }
  }
  if (!w.empty()) words.push_back(w);
  if (words.size() != 4 || !equalsNoCase(words[0], "SELECT") || words[1] != "*" || !equalsNoCase(words[2], "FROM"))
    return {};
  // Only letters, digits and underscores pass, so a trailing semicolon or a quoted name is refused
  // as well.
  for (char c : words[3])
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return {};
  return words[3];
}

class Services final : public RefCounted<IWbemServices> {
 public:
  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG, IWbemContext*,
                                      IEnumWbemClassObject** ppEnum) override {
    if (!ppEnum) return WBEM_E_INVALID_PARAMETER;
    *ppEnum = nullptr;
    if (!strQueryLanguage || !equalsNoCase(ovl::platform::utf16ToUtf8(strQueryLanguage), "WQL"))
      return WBEM_E_INVALID_QUERY_TYPE;
    const std::string cls =
        strQuery ? ovl::sysapi::knownClassName(queriedClass(ovl::platform::utf16ToUtf8(strQuery))) : std::string();
    if (cls.empty()) return WBEM_E_INVALID_QUERY;
    ovl::sysapi::ClassAnswer a = ovl::sysapi::wmiClass(cls);
    if (a.queryResult < 0) return a.queryResult;
    *ppEnum = new Enumerator(cls, std::move(a));
    return WBEM_S_NO_ERROR;
  }

 protected:
  const IID& iid() const override { return IID_IWbemServices; }
};

class Locator final : public RefCounted<IWbemLocator> {
 public:
  // Accepts the one namespace in any case, but only in this spelling: a path with a server prefix
  // is refused. User, password, locale and authority are ignored.
  HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR, const BSTR, const BSTR, LONG,
                                          const BSTR, IWbemContext*, IWbemServices** ppNamespace) override {
    if (!ppNamespace) return WBEM_E_INVALID_PARAMETER;
    *ppNamespace = nullptr;
    if (!strNetworkResource || !equalsNoCase(ovl::platform::utf16ToUtf8(strNetworkResource), "ROOT\\CIMV2"))
      return WBEM_E_INVALID_NAMESPACE;
    const HRESULT hr = ovl::sysapi::wmiStepResult(ovl::sysapi::WmiStep::Connect);
    if (FAILED(hr)) return hr;
    *ppNamespace = new Services();
    return WBEM_S_NO_ERROR;
  }

 protected:
  const IID& iid() const override { return IID_IWbemLocator; }
};

// Has its own fixed counts instead of RefCounted, because the one factory is a static object that
// must not be deleted.
class LocatorFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The factory lives for the process.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    const HRESULT hr = ovl::sysapi::wmiStepResult(ovl::sysapi::WmiStep::Locator);
    if (FAILED(hr)) return hr;
    // The new locator starts with one reference and QueryInterface adds the caller's. The Release
    // then leaves one, or deletes the locator when riid was refused.
    auto* l = new Locator();
    const HRESULT q = l->QueryInterface(riid, ppv);
    l->Release();
    return q;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

LocatorFactory g_factory;
// Runs during static initialization, after g_factory, which must stay declared above it because
// its address is registered here.
const bool g_installed = [] {
  ovl::com::installInprocServer(CLSID_WbemLocator, &g_factory);
  return true;
}();

}  // namespace

HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
  (void)g_installed;
  if (!pProxy) return E_INVALIDARG;
  void* s = nullptr;
  // Used as a test: only an object that answers for IWbemServices is accepted. The reference
  // gained is dropped at once, and the result then comes from the machine's Blanket step.
  if (FAILED(pProxy->QueryInterface(IID_IWbemServices, &s)) || !s) return E_NOINTERFACE;
  static_cast<IUnknown*>(s)->Release();
  return ovl::sysapi::wmiStepResult(ovl::sysapi::WmiStep::Blanket);
}
