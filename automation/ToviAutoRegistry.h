// Registration of ToviAuto.dll: our own class and ProgIDs always, the
// standard's ProgIDs and class on request, the type library and the interface
// marshaling keys. Nothing another program registered is changed or removed:
// a key is written only where it is absent (or our own class's), and every key
// we create carries the value "ToviAutoOwner" = this DLL's path, so that
// unregistering removes exactly what points at this DLL.
#pragma once

#include <windows.h>

#include <string>

namespace tovi::autom {

// Root is HKEY_CLASSES_ROOT for a real registration; a scratch key stands in
// for it in tests. Keys are written in the registry view of the calling
// process's architecture. Answer a failed HRESULT when a write fails.
//   CLSID\{our class}, Tovi.OPCAutomation, Tovi.OPCAutomation.1
//   TypeLib\{LIBID}\1.0\0\win64 (win32 for a 32-bit DLL), where absent
//   Interface\{IID} for each interface of the library, where absent
//   with StandardNames also: OPC.Automation, OPC.Automation.1 and
//   CLSID\{OPCServer}\InprocServer32, each where absent
HRESULT RegisterAutomation(HKEY Root, const std::wstring& DllPath, bool StandardNames);
// Removes every key listed above that points at DllPath; leaves the rest.
HRESULT UnregisterAutomation(HKEY Root, const std::wstring& DllPath);

}  // namespace tovi::autom
