/*
 * Keeps a process-wide list of transport entries, each a set of factory functions keyed by
 * connection type, and routes every Create and Get call to the factory of the matching entry.
 * RegisterConnection appends entries while the program starts, and FindConnection searches them in
 * registration order. Each Create function looks up the entry, then Factory checks that the wanted
 * function is set before calling it. The registry owns every entry it accepted and frees them when
 * its static is destroyed at exit.
 */
#include "ToviIntfGen.h"

#include <vector>

namespace tovi {

namespace {

// Filled on the main thread while the program starts, only read afterwards: no lock.
class TRegistry {
public:
  ~TRegistry() {
    // Only entries that RegisterConnection accepted are in the list, so each one freed here was
    // handed over to the registry.
    for (TIFRegisterClass* E : FEntries) E->Free();
  }
  std::vector<TIFRegisterClass*> FEntries;
};

TRegistry& Registry() {
  // A function-local static is built on its first call, so a transport registering from another
  // module's startup code finds the list ready whatever order the modules start in.
  static TRegistry R;
  return R;
}

// Created when the module starts, if no transport registered earlier.
const bool RegistryCreated = (Registry(), true);

const wchar_t UsesHint[] = L"add ToviXMLDA or ToviCOMDA in uses clause";

}  // namespace

bool RegisterConnection(TIFRegisterClass* Entry) {
  // A second entry of a type already registered is refused and stays with the caller, so the first
  // transport of a type remains the one in use.
  if (!Entry || FindConnection(Entry->Connectiontype, false)) return false;
  Registry().FEntries.push_back(Entry);
  return true;
}

TIFRegisterClass* FindConnection(tToviConnectionType Type, bool RaiseIfMissing) {
  for (TIFRegisterClass* E : Registry().FEntries)
    if (E->Connectiontype == Type) return E;
  if (RaiseIfMissing) throw EOPCException(std::wstring(L"Connection not registered\r\n") + UsesHint);
  return nullptr;
}

tToviConnectionType DefaultConnection() {
  auto& Entries = Registry().FEntries;
  // The front entry is the earliest registered, so the first transport to register decides the
  // default protocol.
  if (Entries.empty()) throw EOPCException(std::wstring(L"No default connection registered ") + UsesHint);
  return Entries.front()->Connectiontype;
}

bool IsConnectionRegistered(tToviConnectionType Type) { return FindConnection(Type, false) != nullptr; }

namespace {
// A registered entry whose factory is missing is a transport that does not offer the service.
template <class F>
const F& Factory(const F& Fn) {
  if (!Fn) throw EOPCException(L"Operation not supported by this connection");
  return Fn;
}
}  // namespace

void CreateOPCServerBrowser(tToviConnectionType Type, TComPtr<IToviServerBrowser>& Browser) {
  Factory(FindConnection(Type, true)->IFCreateToviServerBrowser)(Browser);
}

void GetOPCServerNames(tToviConnectionType Type, const std::wstring& ServerName, std::wstring& ProgId,
                       std::wstring& ClsId) {
  Factory(FindConnection(Type, true)->IFGetServerNames)(ServerName, ProgId, ClsId);
}

void CreateOPCDAConnection(TComponent* Owner, tToviConnectionType Type, bool Designing,
                           TComPtr<IToviDAConnection>& Connection) {
  Factory(FindConnection(Type, true)->IFCreateToviDAServer)(Owner, Designing, Connection);
}

void CreateOPCGroup(IToviDAConnection* Connection, TComPtr<IToviGroup>& Group) {
  if (!Connection) throw EOPCException(L"Not connected to server");
  // The transport is chosen by the connection's own type rather than by an argument, so a group
  // comes from the transport that made the connection.
  Factory(FindConnection(Connection->Connectiontype(), true)->IFCreateToviGroup)(Connection, Group);
}

void CreateOPCBrowser(IToviDAConnection* Connection, TComPtr<IToviBrowser>& Browser) {
  if (!Connection) throw EOPCException(L"Not connected to server");
  Factory(FindConnection(Connection->Connectiontype(), true)->IFCreateToviBrowser)(Connection, Browser);
}

}  // namespace tovi
