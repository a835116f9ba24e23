// GUIDs, BSTRs, apartments, process security, IDispatch from type information, the registrar and
// ProgID lookup.
#include <gtest/gtest.h>

#include <thread>

#include "platform/com/registrar.h"
#include "tests/com/com_fixture.h"
#include "tests/harness/registry_values.h"

using namespace comtest;

TEST(Guid, TextFormsParseOrAreRefused) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Both spellings of the digits name the same class. The refused texts each break one rule: no
  // braces, one digit short, a space before the closing brace, a plus for a dash, a G among the
  // hexadecimal digits, and nothing at all.
  const Case cases[] = {
      {"{5E1D7C2A-9B3F-4A6E-8D21-7F0C3B5A9E14}", true},
      {"{5e1d7c2a-9b3f-4a6e-8d21-7f0c3b5a9e14}", true},
      {"5E1D7C2A-9B3F-4A6E-8D21-7F0C3B5A9E14", false},
      {"{5E1D7C2A-9B3F-4A6E-8D21-7F0C3B5A9E1}", false},
      {"{5E1D7C2A-9B3F-4A6E-8D21-7F0C3B5A9E14 }", false},
      {"{5E1D7C2A+9B3F-4A6E-8D21-7F0C3B5A9E14}", false},
      {"{5E1D7C2G-9B3F-4A6E-8D21-7F0C3B5A9E14}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto g = ovl::com::parseGuid(c.text);
    EXPECT_EQ(g.has_value(), c.ok) << c.text;
    if (g) {
      EXPECT_TRUE(*g == CLSID_TestCalc) << c.text;
    }
  }
  EXPECT_EQ(ovl::com::formatGuid(CLSID_TestCalc), "{5E1D7C2A-9B3F-4A6E-8D21-7F0C3B5A9E14}");
  char16_t buf[39];
  // The text has 38 characters and a terminator, so a buffer of 38 is one short and gives 0; with
  // 39 the returned count includes the terminator.
  EXPECT_EQ(StringFromGUID2(CLSID_TestCalc, buf, 38), 0);
  ASSERT_EQ(StringFromGUID2(CLSID_TestCalc, buf, 39), 39);
  CLSID back;
  ASSERT_EQ(CLSIDFromString(buf, &back), S_OK);
  EXPECT_TRUE(back == CLSID_TestCalc);
  EXPECT_EQ(CLSIDFromString(u"{nonsense}", &back), CO_E_CLASSSTRING);
}

TEST(Bstr, KeepsItsLengthAndEmbeddedZeros) {
  // The source has a zero in the middle and no terminator, so only the length passed can define
  // the string.
  const char16_t text[] = {u'a', 0, u'b'};
  BSTR s = SysAllocStringLen(text, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringByteLen(s), 6u);
  EXPECT_EQ(s[1], 0);
  EXPECT_EQ(s[3], 0);  // terminated
  SysFreeString(s);
  // Null stands for an empty string: it stays null when copied, has length 0 and may be freed.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  BSTR z = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(SysStringLen(z), 4u);
  EXPECT_EQ(z[0], 0);
  SysFreeString(z);
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_BSTR;
  a.bstrVal = SysAllocString(u"copy me");
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  // The copy has its own buffer, so both variants can be cleared; a shared pointer would be freed
  // twice.
  EXPECT_NE(a.bstrVal, b.bstrVal);
  EXPECT_EQ(std::u16string(b.bstrVal), u"copy me");
  VariantClear(&a);
  VariantClear(&b);
  EXPECT_EQ(a.vt, VT_EMPTY);
}

TEST(Apartment, InitialisationIsCountedPerThreadAndKeepsItsMode) {
  struct Step {
    DWORD mode;
    HRESULT expect;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"mta twice", {{COINIT_MULTITHREADED, S_OK}, {COINIT_MULTITHREADED, S_FALSE}}},
      {"sta twice", {{COINIT_APARTMENTTHREADED, S_OK}, {COINIT_APARTMENTTHREADED, S_FALSE}}},
      {"mta then sta", {{COINIT_MULTITHREADED, S_OK}, {COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE}}},
      {"sta then mta", {{COINIT_APARTMENTTHREADED, S_OK}, {COINIT_MULTITHREADED, RPC_E_CHANGED_MODE}}},
  };
  for (const Case& c : cases) {
    // Each case gets a new thread because an apartment belongs to its thread; nothing left by one
    // case can affect the next.
    std::thread t([&] {
      int inits = 0;
      for (const Step& s : c.steps) {
        HRESULT hr = CoInitializeEx(nullptr, s.mode);
        EXPECT_EQ(hr, s.expect) << c.name;
        // S_FALSE is a success too and needs its own CoUninitialize, while RPC_E_CHANGED_MODE
        // leaves nothing to undo. "mta twice" therefore undoes two, "mta then sta" one.
        if (SUCCEEDED(hr)) ++inits;
      }
      while (inits--) CoUninitialize();
      // Balanced: the thread starts afresh.
      EXPECT_EQ(CoInitialize(nullptr), S_OK) << c.name;
      CoUninitialize();
    });
    t.join();
  }
}

TEST(Apartment, CallsNeedAnApartment) {
  std::thread t([] {
    // The main thread of this test is not in an apartment either.
    void* p = nullptr;
    DWORD cookie;
    TestCalcFactory f;
    EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestCalc, &f, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              CO_E_NOTINITIALIZED);
  });
  t.join();
}

TEST(Security, IsSetOnceAndRecorded) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // Security is set once per process and something run earlier may have set it, so both answers
  // are accepted.
  HRESULT first = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE,
                                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
  EXPECT_TRUE(first == S_OK || first == RPC_E_TOO_LATE);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
            RPC_E_TOO_LATE);
  auto s = ovl::com::processSecurity();
  EXPECT_TRUE(s.set);
  // The values are known only if this case set them. They must be those of the first call; the
  // refused second call asked for other levels and must leave no trace.
  if (first == S_OK) {
    EXPECT_EQ(s.cAuthSvc, -1);
    EXPECT_EQ(s.authnLevel, RPC_C_AUTHN_LEVEL_NONE);
    EXPECT_EQ(s.impLevel, RPC_C_IMP_LEVEL_IDENTIFY);
    EXPECT_EQ(s.capabilities, EOAC_NONE);
    EXPECT_FALSE(s.hasSecurityDescriptor);
  }
  CoUninitialize();
}

TEST(TypeInfo, NamesMapToDispidsWithoutRegardToCase) {
  struct Case {
    // The first name is a member, the others its parameters, whose ids are their positions: for
    // Add, b gives 1 and A gives 0. A failed lookup still fills each slot: in {Add, nope} Add
    // keeps its id and nope gets DISPID_UNKNOWN. "Ad" shows that a prefix is no match.
    std::vector<std::u16string> names;
    HRESULT hr;
    std::vector<DISPID> ids;
  };
  const Case cases[] = {
      {{u"Add"}, S_OK, {DISPID_Add}},
      {{u"echo"}, S_OK, {DISPID_Echo}},
      {{u"MAXCONCURRENT"}, S_OK, {DISPID_MaxConcurrent}},
      {{u"Add", u"b", u"A"}, S_OK, {DISPID_Add, 1, 0}},
      {{u"Add", u"nope"}, DISP_E_UNKNOWNNAME, {DISPID_Add, DISPID_UNKNOWN}},
      {{u"Subtract"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
      {{u"Ad"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> copy = c.names;
    std::vector<LPOLESTR> ptrs;
    for (auto& n : copy) ptrs.push_back(n.data());
    // 77 reveals slots the lookup leaves unwritten, since no case expects it.
    std::vector<DISPID> ids(copy.size(), 77);
    EXPECT_EQ(ovl::com::dispGetIDsOfNames(calcInfo(), ptrs.data(), static_cast<UINT>(ptrs.size()), ids.data()),
              c.hr);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(TypeInfo, InvokeChecksTheArgumentsAgainstTheParameters) {
  TestCalc* calc = new TestCalc();
  LONG sum = 0;
  BSTR out = nullptr;
  auto v = [](VARTYPE vt) {
    VARIANT x;
    VariantInit(&x);
    x.vt = vt;
    return x;
  };
  struct Case {
    const char* name;
    DISPID id;
    WORD flags;
    std::vector<VARIANT> args;  // reversed, as DISPPARAMS holds them
    UINT named;
    HRESULT hr;
    // An index into the reversed args: in "string for a number" the text is the first parameter
    // but stands last, which gives 2. It is compared only for type mismatches.
    UINT argErr;
  };
  VARIANT outSum = v(VT_I4 | VT_BYREF);
  outSum.plVal = &sum;
  VARIANT outStr = v(VT_BSTR | VT_BYREF);
  outStr.pbstrVal = &out;
  VARIANT nullOut = v(VT_I4 | VT_BYREF);
  VARIANT two = v(VT_I4);
  two.lVal = 2;
  // A 16-bit 3 is to be converted for the addition, not refused: with the 32-bit 2 it must give 5.
  VARIANT three = v(VT_I2);
  three.iVal = 3;
  VARIANT text = v(VT_BSTR);
  text.bstrVal = SysAllocString(u"x");
  const Case cases[] = {
      {"add", DISPID_Add, DISPATCH_METHOD, {outSum, two, three}, 0, S_OK, 0},
      {"unknown dispid", 99, DISPATCH_METHOD, {}, 0, DISP_E_MEMBERNOTFOUND, 0},
      {"property get", DISPID_Add, DISPATCH_PROPERTYGET, {outSum, two, three}, 0, DISP_E_MEMBERNOTFOUND, 0},
      {"too few", DISPID_Add, DISPATCH_METHOD, {two, three}, 0, DISP_E_BADPARAMCOUNT, 0},
      {"too many", DISPID_Pid, DISPATCH_METHOD, {outSum, two}, 0, DISP_E_BADPARAMCOUNT, 0},
      {"string for a number", DISPID_Add, DISPATCH_METHOD, {outSum, two, text}, 0, DISP_E_TYPEMISMATCH, 2},
      {"value for an out", DISPID_Add, DISPATCH_METHOD, {two, two, three}, 0, DISP_E_TYPEMISMATCH, 0},
      {"null out pointer", DISPID_Add, DISPATCH_METHOD, {nullOut, two, three}, 0, DISP_E_TYPEMISMATCH, 0},
      {"number for a string", DISPID_Echo, DISPATCH_METHOD, {outStr, two}, 0, DISP_E_TYPEMISMATCH, 1},
      {"named args", DISPID_Add, DISPATCH_METHOD, {outSum, two, three}, 1, DISP_E_NONAMEDARGS, 0},
  };
  for (const Case& c : cases) {
    // A plain copy of the variants, so the cases share the one string held by text. It is freed
    // once after the loop, and the copies must not be cleared.
    std::vector<VARIANT> args = c.args;
    DISPID named = 0;
    DISPPARAMS p{args.empty() ? nullptr : args.data(), c.named ? &named : nullptr, static_cast<UINT>(args.size()),
                 c.named};
    UINT argErr = 1234;
    // Reset so that a 5 left by an earlier case cannot pass for this one's result.
    sum = 0;
    EXPECT_EQ(calc->Invoke(c.id, IID_NULL, 0, c.flags, &p, nullptr, nullptr, &argErr), c.hr) << c.name;
    if (c.hr == DISP_E_TYPEMISMATCH) {
      EXPECT_EQ(argErr, c.argErr) << c.name;
    }
    if (c.hr == S_OK) {
      EXPECT_EQ(sum, 5) << c.name;
    }
  }
  VariantClear(&text);
  calc->Release();
}

class RegistryTest : public ovltest::RootTest {};

TEST_F(RegistryTest, TheRegistrarWritesAndRemovesAScript) {
  using ovl::com::RegNode;
  // The script is the tree Keep, Thing, Child, with variables in a key name, a default value and a
  // named value. It is built from the leaf up because children are copied: a change to child after
  // it was put into forced would not reach the script.
  RegNode forced;
  forced.flag = RegNode::ForceRemove;
  forced.key = "%NAME%";
  forced.defaultValue = "value of %NAME%";
  forced.values = {{"Path", "%MODULE%"}};
  RegNode child;
  child.key = "Child";
  child.defaultValue = "c";
  forced.children = {child};
  RegNode keep;
  keep.flag = RegNode::NoRemove;
  keep.key = "Keep";
  keep.values = {{"Mine", "1"}};
  keep.children = {forced};
  ovl::com::RegVariables vars = {{"NAME", "Thing"}, {"MODULE", "\"/opt/x y/z\""}};
  std::vector<RegNode> script = {keep};

  ASSERT_EQ(ovl::com::registrarInstall(HKEY_LOCAL_MACHINE, "Software\\Test", script, vars), S_OK);
  // A stray key below the forced key goes at the next registration.
  setString(HKEY_LOCAL_MACHINE, "Software\\Test\\Keep\\Thing\\Stray", "", "s");
  // Neither Stray nor Other is in the script. Stray lies under the ForceRemove key, which the
  // second install clears; Other lies under the NoRemove key and outlives both the install and the
  // removal.
  setString(HKEY_LOCAL_MACHINE, "Software\\Test\\Keep", "Other", "kept");
  ASSERT_EQ(ovl::com::registrarInstall(HKEY_LOCAL_MACHINE, "Software\\Test", script, vars), S_OK);

  auto read = [](const std::string& key, const char* name, std::string& out) {
    auto v = ovltest::regString(HKEY_LOCAL_MACHINE, key, name);
    if (v) out = *v;
    return v.has_value();
  };
  std::string s;
  ASSERT_TRUE(read("Software\\Test\\Keep\\Thing", "", s));
  EXPECT_EQ(s, "value of Thing");
  ASSERT_TRUE(read("Software\\Test\\Keep\\Thing", "Path", s));
  EXPECT_EQ(s, "\"/opt/x y/z\"");
  ASSERT_TRUE(read("Software\\Test\\Keep\\Thing\\Child", "", s));
  EXPECT_EQ(s, "c");
  EXPECT_FALSE(read("Software\\Test\\Keep\\Thing\\Stray", "", s));

  ASSERT_EQ(ovl::com::registrarRemove(HKEY_LOCAL_MACHINE, "Software\\Test", script, vars), S_OK);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test\\Keep\\Thing", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(read("Software\\Test\\Keep", "Mine", s));
  ASSERT_TRUE(read("Software\\Test\\Keep", "Other", s));  // NoRemove keeps the key and what it did not write
  // Removing again, or from a key that is not there, is no failure.
  EXPECT_EQ(ovl::com::registrarRemove(HKEY_LOCAL_MACHINE, "Software\\Test", script, vars), S_OK);
  EXPECT_EQ(ovl::com::registrarRemove(HKEY_LOCAL_MACHINE, "Software\\Absent", script, vars), S_OK);
}

TEST(Registrar, VariablesExpand) {
  ovl::com::RegVariables vars = {{"A", "1"}, {"MODULE", "\"/p\""}};
  // A doubled percent sign yields one. An unknown name and a percent sign without a partner stay
  // as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"%A%", "1"}, {"x%A%y%A%", "x1y1"}, {"%MODULE%", "\"/p\""}, {"100%%", "100%"},
      {"%B%", "%B%"}, {"%A", "%A"},       {"", ""},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(ovl::com::expandVariables(in, vars), out) << in;
}

TEST_F(RegistryTest, ProgIdsLeadToTheirClass) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  std::string c = ovl::com::formatGuid(CLSID_TestCalc);
  // Test.Calc.1 names its class directly, and Test.Calc reaches it through CurVer. Test.Loop
  // points at itself, so the lookup has to give up instead of following CurVer forever.
  setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\Test.Calc.1\\CLSID", "", c);
  setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\Test.Calc\\CurVer", "", "Test.Calc.1");
  setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\Test.Loop\\CurVer", "", "Test.Loop");
  setString(HKEY_LOCAL_MACHINE, "Software\\Classes\\Test.Bad.1\\CLSID", "", "not a guid");
  struct Case {
    const char16_t* progId;
    HRESULT hr;
  };
  const Case cases[] = {
      {u"Test.Calc.1", S_OK},          {u"Test.Calc", S_OK},          {u"Test.Loop", CO_E_CLASSSTRING},
      {u"Test.Bad.1", CO_E_CLASSSTRING}, {u"Test.Absent", CO_E_CLASSSTRING}, {u"", CO_E_CLASSSTRING},
  };
  for (const Case& k : cases) {
    // Starts as GUID_NULL for each case, so a class found earlier cannot satisfy the check.
    CLSID got = GUID_NULL;
    EXPECT_EQ(CLSIDFromProgID(k.progId, &got), k.hr);
    if (k.hr == S_OK) {
      EXPECT_TRUE(got == CLSID_TestCalc);
    }
  }
  CoUninitialize();
}
