// The simulation OPC DA server object and its configuration.
//
// A TSimServerConfig describes one server profile (DA 1.0, 2.0 or 3.0): which
// interfaces the server object answers, its status, its address space and the
// faults it shows on demand. Every server object made from a configuration
// (through CreateServer or a class factory) shares it; tests keep the
// configuration and change faults while a client holds the server.
//
// Interfaces by profile:
//   DA 1.0: IOPCServer, IOPCBrowseServerAddressSpace; IOPCCommon when HasCommon.
//   DA 2.0: adds IOPCCommon, IConnectionPointContainer (IOPCShutdown point),
//           IOPCItemProperties.
//   DA 3.0: adds IOPCBrowse; HasBrowseAddressSpace = false makes a "pure" DA 3.0
//           server without IOPCBrowseServerAddressSpace.
//   DA 3.0 also: IOPCItemIO.
// Groups and their interfaces by profile: SimGroup.h.
//
// Server objects are apartment-threaded: call each from the apartment that
// created it. IOPCBrowse::Browse treats *pszContinuationPoint as an [in, out]
// string: on success it frees the caller's point with CoTaskMemFree and hands
// out a new one (or null at the end), so pass null or task memory.
#pragma once

#include <objbase.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "_opcda.h"
#include "_OPCCOMN.h"
#include "tovi/ComTypes.h"
#include "SimAddressSpace.h"

namespace tovi::sim {

enum class TSimProfile { DA1 = 1, DA2 = 2, DA3 = 3 };

// Faults on demand. Safe to change from any thread at any time.
class TSimFaults {
public:
  // The call answers Hr without doing anything (out-parameters nulled).
  // Call names are "Interface::Method", e.g. L"IOPCServer::GetStatus",
  // L"IOPCBrowse::Browse", L"IConnectionPoint::Advise", L"IEnumString::Next",
  // L"IOPCServerList2::EnumClassesOfCategories".
  void FailCall(const std::wstring& Call, HRESULT Hr);
  void ClearCall(const std::wstring& Call);
  // Every call of every interface answers Hr (a dead server); S_OK switches it off.
  void FailAllCalls(HRESULT Hr) { FAllCalls = Hr; }
  // The fault of a call, if any; counts the call and runs the call hook.
  std::optional<HRESULT> CallFault(const std::wstring& Call) const;
  // Runs Hook at the entry of every call, on the thread that serves it: a
  // client's own code run inside its call, as a re-entrant client does. Empty:
  // none (also after Clear).
  void SetCallHook(std::function<void(const std::wstring& Call)> Hook);
  // How often a call was made since the last Clear (also
  // "IUnknown::QueryInterface {IID}" for the server object's interfaces).
  unsigned Calls(const std::wstring& Call) const;
  // Every call counted since the last Clear, by name.
  std::map<std::wstring, unsigned> CallCounts() const;
  void CountCall(const std::wstring& Call) const;

  // The item is listed by browsing but unknown to every other call.
  void AddUnknownItem(const std::wstring& ItemID);
  bool IsUnknownItem(const std::wstring& ItemID) const;

  void Clear();

  std::atomic<bool> RefuseBrowseTo{false};    // ChangeBrowsePosition(OPC_BROWSE_TO) answers E_INVALIDARG
  std::atomic<bool> RefuseGetItemID{false};   // GetItemID answers E_FAIL
  std::atomic<DWORD> CallDelayMs{0};          // every call waits this long first
  std::atomic<DWORD> MaxBrowseElements{0};    // IOPCBrowse::Browse returns at most this many per call (0: no limit of its own)
  std::atomic<DWORD> RevisedUpdateRate{0};    // groups: the granted update rate when not 0
  // --- groups. A group refused: FailCall(L"IOPCServer::AddGroup", Hr); a dead
  // server (every call fails, no callback goes out): FailAllCalls(Hr).
  std::atomic<bool> RefuseDataCallback{false};     // a group's IConnectionPoint::Advise answers CONNECT_E_CANNOTCONNECT
  std::atomic<bool> DropCallbacks{false};          // no callback or stream reaches a sink; transactions still end
  std::atomic<bool> ForeignGroupHandle{false};     // callbacks carry a group handle the client never gave (~hClientGroup)
  // Every write completion (DA 1.0: write-complete stream) is preceded by one
  // for a transaction the client never issued (~dwTransid), which reports
  // success for every item.
  std::atomic<bool> StrayCompletionFirst{false};
  // Data changes, refresh results and read completions hand each value over
  // by reference (VT_BYREF to the server's own copy), which the server
  // overwrites once the callback returns: a client must copy what it keeps.
  std::atomic<bool> ByRefValues{false};
  std::atomic<HRESULT> DataChangeItemError{S_OK};  // the first item of every data change and refresh carries this error
  std::atomic<DWORD> CompletionDelayMs{0};         // completions are due this long after the call (scheduler clock)
  std::atomic<bool> NeverComplete{false};          // completions never come (Cancel2 still answers S_OK)
  std::atomic<bool> StreamLayout64{false};         // DA 1.0 streams in a 64-bit writer's layout (24-byte VARIANTs)
  std::atomic<bool> RefuseWriteCompleteStream{false};  // IDataObject::DAdvise of "OPCSTMFORMATWRITECOMPLETE" answers DV_E_FORMATETC
  // IOPCSyncIO::Read from the cache answers good quality, an empty value and
  // no time stamp for an item no data change has reported yet (a server whose
  // cache is filled by its first scan only).
  std::atomic<bool> ColdCache{false};
  // AddItems and ValidateItems answer Error for the item.
  void RefuseItem(const std::wstring& ItemID, HRESULT Error);
  std::optional<HRESULT> ItemRefusal(const std::wstring& ItemID) const;
  // IOPCBrowse::GetProperties answers every known item with S_OK and no
  // properties at all (a DA 3.0 server that leaves clients to ask IOPCItemProperties).
  std::atomic<bool> EmptyBrowseProperties{false};
  // IOPCBrowse::Browse, given a continuation point, answers the same elements and
  // the same point again (a server stuck in a loop).
  std::atomic<bool> RepeatContinuationPoint{false};
  // IOPCBrowse::Browse answers a blank continuation point where more would follow.
  std::atomic<bool> BlankContinuationPoint{false};

private:
  mutable std::mutex FLock;
  std::map<std::wstring, HRESULT> FCalls;
  mutable std::map<std::wstring, unsigned> FCounts;
  std::set<std::wstring> FUnknownItems;
  std::map<std::wstring, HRESULT> FRefusedItems;
  std::atomic<HRESULT> FAllCalls{S_OK};
  std::shared_ptr<const std::function<void(const std::wstring&)>> FHook;
};

struct TSimStatus {
  OPCSERVERSTATE State = OPC_STATUS_RUNNING;
  WORD MajorVersion = 0;  // 0: the profile's number
  WORD MinorVersion = 0;
  WORD BuildNumber = 1;
  DWORD BandWidth = 0xFFFFFFFF;  // unknown
  std::wstring VendorInfo = L"Tovi OPC DA simulation server";
  bool ZeroStartTime = false;  // ftStartTime all zero
};

class TSimServer;

class TSimServerConfig : public std::enable_shared_from_this<TSimServerConfig> {
public:
  // Space null: a new demo address space.
  static std::shared_ptr<TSimServerConfig> Create(TSimProfile Profile,
                                                   std::shared_ptr<TSimAddressSpace> Space = nullptr);

  const TSimProfile Profile;
  // Interface switches, defaults by profile; set them before clients connect.
  bool HasCommon;               // IOPCCommon (DA 1.0: false; DA 2.0/3.0: true)
  bool HasBrowseAddressSpace;   // IOPCBrowseServerAddressSpace (true)
  bool HasItemProperties;       // IOPCItemProperties (DA 2.0/3.0: true)
  bool GroupHasDA1Interfaces;   // groups answer IOPCAsyncIO and IDataObject (DA 1.0/2.0: true, DA 3.0: false)
  bool ReturnBlobs = false;     // AddItems hands out a blob per item
  TSimStatus Status;
  std::vector<LCID> Locales;    // what SetLocaleID accepts; the first is the default
  std::shared_ptr<TSimAddressSpace> Space;
  TSimFaults Faults;

  // A new server object, as the class factory makes it.
  TComPtr<IUnknown> CreateServer();

  // --- observations and actions for tests
  // The client name last set by IOPCCommon::SetClientName on any server of this configuration.
  std::wstring ClientName() const;
  size_t LiveServers() const;
  size_t ShutdownSinks() const;
  // Sends IOPCShutdown::ShutdownRequest(Reason) to every attached sink; answers how many were called.
  size_t SendShutdown(const std::wstring& Reason);
  // Groups on the live servers of this configuration.
  size_t GroupCount() const;

  // --- driving the groups by hand (tests and benchmarks). Call these on the
  // thread that made the groups.
  // The clock of values and updates moves only by Step from now on.
  void UseManualClock() { Space->UseManualClock(); }
  // Advances the clock by Ms and delivers at once what is due (completions,
  // data changes at the update rates, keep-alives) for every group.
  void Step(DWORD Ms);
  // One data change of the first N active items of the named group, now,
  // whatever their values; answers how many items went out.
  size_t PushDataChange(const std::wstring& GroupName, size_t N);

private:
  friend class TSimServer;
  TSimServerConfig(TSimProfile P, std::shared_ptr<TSimAddressSpace> S);
  void Attach(TSimServer* S);
  void Detach(TSimServer* S);
  void SetClientName(const std::wstring& Name);

  mutable std::mutex FLock;
  std::vector<TSimServer*> FServers;
  std::wstring FClientName;
};

// Text of an OPC result code the server uses; null for codes it has no text for.
const wchar_t* SimErrorText(HRESULT Code);

}  // namespace tovi::sim
