// Groups of the simulation server: the group object with its items, reads,
// writes, asynchronous transactions and subscriptions, as the server object
// sees it.
//
// Interfaces of a group by profile:
//   DA 1.0: IOPCItemMgt, IOPCGroupStateMgt, IOPCSyncIO, IOPCAsyncIO, IDataObject.
//   DA 2.0: IOPCItemMgt, IOPCGroupStateMgt, IOPCSyncIO, IOPCAsyncIO2,
//           IConnectionPointContainer (IOPCDataCallback); IOPCAsyncIO and
//           IDataObject too while GroupHasDA1Interfaces (the default).
//   DA 3.0: the DA 2.0 set without the DA 1.0 interfaces (unless switched on),
//           plus IOPCSyncIO2, IOPCAsyncIO3, IOPCGroupStateMgt2 and IOPCItemDeadbandMgt.
//
// Callbacks and DA 1.0 streams go out on the thread that made the group, from
// its thread's scheduler (SimScheduler.h), while that thread pumps messages;
// TSimServerConfig::Step and PushDataChange deliver at once instead.
#pragma once

#include <objbase.h>

#include <string>

#include "_opcda.h"
#include "SimServer.h"

namespace tovi::sim {

// The finest update rate and keep-alive time a group is granted, milliseconds.
constexpr DWORD SIM_MIN_UPDATE_RATE = 10;

struct TSimGroupParams {
  std::wstring Name;
  bool Active = true;
  DWORD UpdateRate = 1000;  // granted
  OPCHANDLE ClientHandle = 0;
  LONG TimeBias = 0;
  FLOAT Deadband = 0;
  LCID Lcid = 0;
};

class ISimGroup;

// The server as its groups see it.
class ISimGroupOwner {
public:
  // Name itself when free; a generated one when Name is empty; else
  // OPC_E_DUPLICATENAME (Except: the group being renamed).
  virtual HRESULT ClaimName(const std::wstring& Name, const ISimGroup* Except, std::wstring& Out) = 0;
  // Puts a new group (a clone) on the server, which takes a reference.
  virtual OPCHANDLE AdoptGroup(ISimGroup* Group) = 0;

protected:
  ~ISimGroupOwner() = default;
};

// A group as the server sees it.
class ISimGroup {
public:
  virtual IUnknown* Unknown() = 0;  // no reference added
  virtual std::wstring Name() const = 0;
  virtual OPCHANDLE ServerHandle() const = 0;
  // Whether anyone but the server holds the group.
  virtual bool ClientHeld() const = 0;
  // Taken off the server. Force: the group is dead, its sinks are released
  // and every call fails; else it goes on serving whoever still holds it.
  virtual void Detach(bool Force) = 0;
  // Delivers what is due now (completions, data changes, keep-alive).
  virtual void ServiceNow() = 0;
  // One data change of the first N active items now, whatever their values.
  virtual size_t PushDataChange(size_t N) = 0;
  virtual size_t ItemCount() const = 0;
  // An internal reference: keeps the group alive without counting as the client's.
  virtual void Hold() = 0;
  virtual void Unhold() = 0;

protected:
  ~ISimGroup() = default;
};

// The update rate the server grants for Requested (the configured fault
// first); Hr becomes OPC_S_UNSUPPORTEDRATE when it differs.
DWORD SimReviseUpdateRate(const TSimServerConfig& Config, DWORD Requested, HRESULT& Hr);

// The item of an item ID, or the OPC error a client gets for it: a null ID or
// its syntax, the refusal a test set for the item (Refusals: AddItems and
// ValidateItems only), an item a test made unknown, an ID the address space
// does not have.
HRESULT SimLookupItem(const TSimServerConfig& Config, const wchar_t* ItemID, bool Refusals, TSimItem*& Item);

// A new group with one reference (the server's). Raises on failure.
ISimGroup* SimCreateGroup(std::shared_ptr<TSimServerConfig> Config, ISimGroupOwner* Owner, const TSimGroupParams& P,
                          OPCHANDLE ServerHandle);

}  // namespace tovi::sim
