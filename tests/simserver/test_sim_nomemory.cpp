// Memory running out inside the simulation server's asynchronous calls: a call
// whose last allocation fails answers E_OUTOFMEMORY and hands out nothing (no
// error array a caller would never free) and leaves no transaction behind.
//
// This program's operator new counts the allocations of an armed call and
// fails the one asked for; unarmed, it is the process heap.
#include <windows.h>

#include <functional>
#include <new>

#include "SimGroupSupport.h"

namespace {
std::atomic<bool> GArmed{false};
std::atomic<long> GCount{0};    // allocations of the armed call so far
std::atomic<long> GFailAt{-1};  // the one that fails; -1: none
}  // namespace

void* operator new(std::size_t Size) {
  if (GArmed.load(std::memory_order_relaxed) && GCount++ == GFailAt.load()) throw std::bad_alloc();
  if (void* P = HeapAlloc(GetProcessHeap(), 0, Size ? Size : 1)) return P;
  throw std::bad_alloc();
}
void operator delete(void* P) noexcept {
  if (P) HeapFree(GetProcessHeap(), 0, P);
}
void operator delete(void* P, std::size_t) noexcept { operator delete(P); }

using namespace simtest;

namespace {

// Runs Call armed: allocation number FailAt fails (-1: none); answers how many it made.
long Armed(long FailAt, const std::function<void()>& Call) {
  GCount = 0;
  GFailAt = FailAt;
  GArmed = true;
  Call();
  GArmed = false;
  return GCount.load();
}

// The group's asynchronous interfaces, its item and its DA 1.0 advise connection.
struct TAsyncGroup {
  TComPtr<IOPCAsyncIO2> Io2;
  TComPtr<IOPCAsyncIO3> Io3;
  TComPtr<IOPCAsyncIO> Io1;
  OPCHANDLE Item = 0;
  DWORD Connection = 0;
};

struct TNoMemoryCase {
  const char* Name;
  std::function<HRESULT(TAsyncGroup& G, HRESULT** Errors)> Call;
};

class SimOutOfMemory : public TGroupFixture {};

TEST_F(SimOutOfMemory, AnAsyncCallWhoseLastAllocationFailsHandsOutNothing) {
  FConfig->GroupHasDA1Interfaces = true;  // every asynchronous interface on one group
  ASSERT_EQ(AddGroup(FGroup), S_OK);
  TAsyncGroup G;
  ASSERT_EQ(FGroup.As(G.Io2), S_OK);
  ASSERT_EQ(FGroup.As(G.Io3), S_OK);
  ASSERT_EQ(FGroup.As(G.Io1), S_OK);
  G.Item = AddItems(FGroup.get(), {L"A.Int"})[0];
  Advise(FGroup.get());
  G.Connection = DAdvise(FGroup.get(), SimStreamFormats().Data);
  VARIANT Value;
  Value.vt = VT_I4;
  Value.lVal = 5;
  OPCITEMVQT Vqt = {};
  Vqt.vDataValue = Value;
  DWORD Id = 0, MaxAge = 0;

  const TNoMemoryCase Cases[] = {
      {"IOPCAsyncIO2::Read", [&](TAsyncGroup& A, HRESULT** E) { return A.Io2->Read(1, &A.Item, 1, &Id, E); }},
      {"IOPCAsyncIO2::Write",
       [&](TAsyncGroup& A, HRESULT** E) { return A.Io2->Write(1, &A.Item, &Value, 2, &Id, E); }},
      {"IOPCAsyncIO3::ReadMaxAge",
       [&](TAsyncGroup& A, HRESULT** E) { return A.Io3->ReadMaxAge(1, &A.Item, &MaxAge, 3, &Id, E); }},
      {"IOPCAsyncIO3::WriteVQT",
       [&](TAsyncGroup& A, HRESULT** E) { return A.Io3->WriteVQT(1, &A.Item, &Vqt, 4, &Id, E); }},
      {"IOPCAsyncIO::Read",
       [&](TAsyncGroup& A, HRESULT** E) { return A.Io1->Read(A.Connection, OPC_DS_CACHE, 1, &A.Item, &Id, E); }},
      {"IOPCAsyncIO::Write",
       [&](TAsyncGroup& A, HRESULT** E) { return A.Io1->Write(A.Connection, 1, &A.Item, &Value, &Id, E); }},
  };
  for (const TNoMemoryCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    HRESULT* Errors = nullptr;
    HRESULT Hr = E_FAIL;
    auto Call = [&] { Hr = C.Call(G, &Errors); };
    Call();  // the first call makes what every later one finds (its name among the counted calls)
    ASSERT_EQ(Hr, S_OK);
    CoTaskMemFree(std::exchange(Errors, nullptr));
    const long Allocations = Armed(-1, Call);
    ASSERT_EQ(Hr, S_OK);
    CoTaskMemFree(std::exchange(Errors, nullptr));
    ASSERT_GT(Allocations, 0);
    FConfig->Step(0);  // the completions
    const long Pending = SimResourceCounts().Pending;

    Armed(Allocations - 1, Call);
    EXPECT_EQ(Hr, E_OUTOFMEMORY);
    EXPECT_EQ(Errors, nullptr) << "an error array handed out with a failure";
    CoTaskMemFree(Errors);
    EXPECT_EQ(SimResourceCounts().Pending, Pending);
  }
}

}  // namespace
