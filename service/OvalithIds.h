// The fixed identities of the trace interface: AppID, class, interface and type library.
#pragma once
#include "platform/com/guid.h"

// {6C1F3B52-8E2D-4A7B-9C41-2F5D8E0A7B13}
constexpr GUID APPID_OVLService = {0x6C1F3B52, 0x8E2D, 0x4A7B, {0x9C, 0x41, 0x2F, 0x5D, 0x8E, 0x0A, 0x7B, 0x13}};
// {A3E4C2D1-5B6F-4E8A-9D17-3C2B1F0E4A56}
constexpr CLSID CLSID_Ovalith = {0xA3E4C2D1, 0x5B6F, 0x4E8A, {0x9D, 0x17, 0x3C, 0x2B, 0x1F, 0x0E, 0x4A, 0x56}};
// {4F8B2E9C-1D3A-4C5E-B7F6-8A9D0C1E2B34}
constexpr IID IID_IOvalith = {0x4F8B2E9C, 0x1D3A, 0x4C5E, {0xB7, 0xF6, 0x8A, 0x9D, 0x0C, 0x1E, 0x2B, 0x34}};
// {788570C4-D3CD-4620-A075-7240871F7355}: the object's answers about the service itself, beside IOvalith.
constexpr IID IID_IOvalithStatus = {0x788570C4, 0xD3CD, 0x4620, {0xA0, 0x75, 0x72, 0x40, 0x87, 0x1F, 0x73, 0x55}};
// {D2C7A91E-6F4B-4E3D-8A5C-1B9E7F2D3C68}
constexpr GUID LIBID_OVLServiceLib = {0xD2C7A91E, 0x6F4B, 0x4E3D, {0x8A, 0x5C, 0x1B, 0x9E, 0x7F, 0x2D, 0x3C, 0x68}};

// The versioned ProgID; the trailing 1 is the class version.
constexpr const char* OVALITH_PROGID = "ZEL.Ovalith.1";
// The version-independent ProgID, for clients that do not ask for a particular version.
constexpr const char* OVALITH_VI_PROGID = "ZEL.Ovalith";
constexpr const char* OVALITH_CLASS_NAME = "Ovalith Class";
// Text stored on the AppID key. The service's own name is a separate literal in ServiceModule.cpp,
// so the two must be changed together.
constexpr const char* OVL_APPID_NAME = "OVLService";
// Names the second key under AppID, which leads from the executable's name to the AppID.
constexpr const char* OVL_APPID_EXE = "OVLService.EXE";
