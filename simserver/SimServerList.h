// A test-only OPC server enumerator (class {13486D51-4821-11D2-A494-3CB306C10000}):
// IOPCServerList2 and IOPCServerList over a catalog of server classes kept in
// this process. Registering the simulation profiles in-process adds them to the
// catalog; tests may add further entries. It is never registered by the
// shipped DLL, so that a client's fallback without an enumerator stays testable.
#pragma once

#include <objbase.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tovi/ComTypes.h"
#include "SimServer.h"

namespace tovi::sim {

struct TSimCatalogEntry {
  CLSID ClassId = {};
  std::wstring ProgID;
  std::wstring UserType;
  std::wstring VerIndProgID;
  std::vector<CATID> Categories;
  HRESULT DetailsError = S_OK;  // GetClassDetails answers this for the class when it is a failure
};

class TSimServerCatalog {
public:
  static TSimServerCatalog& Instance();

  // Adds or replaces the entry of the class.
  void Add(const TSimCatalogEntry& Entry);
  void Remove(const CLSID& ClassId);
  void Clear();
  std::vector<TSimCatalogEntry> Entries() const;

  // Which interfaces the enumerator object answers (both by default): lets a
  // test see a client fall back from IOPCServerList2 to IOPCServerList.
  std::atomic<bool> OfferServerList2{true};
  std::atomic<bool> OfferServerList{true};
  // Faults of the enumerator's calls ("IOPCServerList2::EnumClassesOfCategories",
  // "IOPCServerList::GetClassDetails", "IOPCEnumGUID::Next" (also for IEnumGUID), ...).
  TSimFaults Faults;

private:
  TSimServerCatalog() = default;
  mutable std::mutex FLock;
  std::vector<TSimCatalogEntry> FEntries;
};

// A new enumerator object.
TComPtr<IUnknown> CreateSimServerList();

}  // namespace tovi::sim
