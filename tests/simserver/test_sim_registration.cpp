// Registration of the simulation server: class factories registered
// in-process with ProgIDs and categories, the test-only OPC server
// enumerator, and the DLL registered with regsvr32 in the test prefix.
#include <comcat.h>

#include "_OPC_AE.h"
#include "SimRegistration.h"
#include "SimServerList.h"
#include "SimGroupSupport.h"

using namespace simtest;

namespace {

// Asks the standard component categories manager for the classes of one category, reading one
// CLSID per Next call until Next stops returning S_OK. It returns an empty list if the manager
// cannot be created or the enumeration fails.
std::vector<CLSID> ClassesOfCategory(const CATID& Category) {
  TComPtr<ICatInformation> Cat;
  EXPECT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatInformation,
                             Cat.put_void()),
            S_OK);
  std::vector<CLSID> R;
  TComPtr<IEnumGUID> E;
  CATID C = Category;
  // The EXPECT above does not stop the test, so a null manager must be checked here.
  if (!Cat || FAILED(Cat->EnumClassesOfCategories(1, &C, 0, nullptr, E.put()))) return R;
  CLSID Id;
  ULONG N = 0;
  while (E->Next(1, &Id, &N) == S_OK && N == 1) R.push_back(Id);
  return R;
}

bool Contains(const std::vector<CLSID>& L, const CLSID& C) {
  for (auto& X : L)
    if (IsEqualCLSID(X, C)) return true;
  return false;
}

// Pulls up to Batch GUIDs per Next call, appends only the N actually returned, and stops at the
// first result other than S_OK, which an enumerator gives when it delivers fewer than asked. Sizes
// records each N. For three GUIDs, Batch 10 gives {3}, and Batch 1 gives {1, 1, 1, 0}.
std::vector<CLSID> ReadGuids(IEnumGUID* E, ULONG Batch, std::vector<ULONG>* Sizes = nullptr) {
  std::vector<CLSID> R;
  for (;;) {
    std::vector<GUID> Buf(Batch);
    ULONG N = 0;
    const HRESULT Hr = E->Next(Batch, Buf.data(), &N);
    if (Sizes) Sizes->push_back(N);
    R.insert(R.end(), Buf.begin(), Buf.begin() + N);
    if (Hr != S_OK) break;
  }
  return R;
}

class SimRegistration : public TSimFixture {
protected:
  std::shared_ptr<TSimServerConfig> FDA1 = TSimServerConfig::Create(TSimProfile::DA1);
  std::shared_ptr<TSimServerConfig> FDA2 = TSimServerConfig::Create(TSimProfile::DA2);
  std::shared_ptr<TSimServerConfig> FDA3 = TSimServerConfig::Create(TSimProfile::DA3);

  // Registers all three profiles. WithList decides whether the OPC server enumerator is registered
  // too.
  TSimRegistrationOptions AllProfiles(bool WithList) {
    TSimRegistrationOptions O;
    O.DA1 = FDA1;
    O.DA2 = FDA2;
    O.DA3 = FDA3;
    O.ServerList = WithList;
    return O;
  }
};

TEST_F(SimRegistration, InProcessClassesWithProgIDsAndCategories) {
  {
    TSimClassRegistration Reg(AllProfiles(false));
    const struct {
      TSimProfile Profile;
      std::shared_ptr<TSimServerConfig> Config;
    } Cases[] = {{TSimProfile::DA1, FDA1}, {TSimProfile::DA2, FDA2}, {TSimProfile::DA3, FDA3}};
    for (auto& C : Cases) {
      const CLSID Id = TSimClassRegistration::ClassId(C.Profile);
      CLSID FromProgID = {};
      ASSERT_EQ(CLSIDFromProgID(TSimClassRegistration::ProgID(C.Profile).c_str(), &FromProgID), S_OK);
      EXPECT_TRUE(IsEqualCLSID(FromProgID, Id));
      LPOLESTR ProgID = nullptr;
      ASSERT_EQ(ProgIDFromCLSID(Id, &ProgID), S_OK);
      // ProgIDFromCLSID gives the versioned ProgID, the plain ProgID with .1 appended.
      EXPECT_EQ(std::wstring(ProgID), TSimClassRegistration::ProgID(C.Profile) + L".1");
      CoTaskMemFree(ProgID);

      // The object comes from the registered configuration, through the context a client uses.
      TComPtr<IOPCServer> Server;
      ASSERT_EQ(CoCreateInstance(Id, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                                 Server.put_void()),
                S_OK);
      // The config's LiveServers shows the object came from the registered configuration, and
      // releasing it brings the count back to 0.
      EXPECT_EQ(C.Config->LiveServers(), 1u);
      Server.reset();
      EXPECT_EQ(C.Config->LiveServers(), 0u);
    }
    // DA1 is expected in the DA 1.0 category, DA2 in 1.0 and 2.0, and DA3 in 2.0 and 3.0. DA2 must
    // be missing from 3.0.
    const auto Da10 = ClassesOfCategory(CATID_OPCDAServer10), Da20 = ClassesOfCategory(CATID_OPCDAServer20),
               Da30 = ClassesOfCategory(CATID_OPCDAServer30);
    EXPECT_TRUE(Contains(Da10, CLSID_OpcSimTestDA1) && Contains(Da10, CLSID_OpcSimTestDA2));
    EXPECT_TRUE(Contains(Da20, CLSID_OpcSimTestDA2) && Contains(Da20, CLSID_OpcSimTestDA3));
    EXPECT_TRUE(Contains(Da30, CLSID_OpcSimTestDA3));
    EXPECT_FALSE(Contains(Da30, CLSID_OpcSimTestDA2));

    // The enumerator is registered only on request.
    TComPtr<IUnknown> List;
    // Registered without the list, so the enumerator class cannot be created.
    EXPECT_NE(CoCreateInstance(CLSID_OpcServerList, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               List.put_void()),
              S_OK);
  }
  // Revoked and removed. Usually "class not registered"; on a loaded machine
  // Wine's activation service may still hand out the revoked registration for
  // a moment, whose endpoint is gone ("RPC server unavailable").
  TComPtr<IUnknown> Server;
  const HRESULT Created = CoCreateInstance(CLSID_OpcSimTestDA2, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                           IID_IUnknown, Server.put_void());
  EXPECT_TRUE(Created == REGDB_E_CLASSNOTREG || Created == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE))
      << std::hex << Created;
  CLSID Id;
  // The ProgID, the category entry and the catalog are all gone after revocation.
  EXPECT_NE(CLSIDFromProgID(L"OpcSim.Test.DA2", &Id), S_OK);
  EXPECT_FALSE(Contains(ClassesOfCategory(CATID_OPCDAServer30), CLSID_OpcSimTestDA3));
  EXPECT_TRUE(TSimServerCatalog::Instance().Entries().empty());
}

TEST_F(SimRegistration, ServerEnumerator) {
  TSimClassRegistration Reg(AllProfiles(true));
  TComPtr<IOPCServerList2> List2;
  ASSERT_EQ(CoCreateInstance(CLSID_OpcServerList, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                             IID_IOPCServerList2, List2.put_void()),
            S_OK);
  TComPtr<IOPCServerList> List;
  ASSERT_EQ(List2.As(List), S_OK);

  const struct {
    std::vector<CATID> Categories;
    std::vector<CLSID> Expected;
  } Cases[] = {
      {{CATID_OPCDAServer10}, {CLSID_OpcSimTestDA1, CLSID_OpcSimTestDA2}},
      {{CATID_OPCDAServer20}, {CLSID_OpcSimTestDA2, CLSID_OpcSimTestDA3}},
      {{CATID_OPCDAServer30}, {CLSID_OpcSimTestDA3}},
      {{CATID_OPCDAServer10, CATID_OPCDAServer30}, {CLSID_OpcSimTestDA1, CLSID_OpcSimTestDA2, CLSID_OpcSimTestDA3}},
      {{CATID_OPCAEServer10}, {}},
  };
  // Each case compares the enumerated classes, in order, with the expected list, first through
  // IOPCServerList2 in batches of 10 and then through IOPCServerList one at a time. The AE
  // category yields nothing.
  for (auto& C : Cases) {
    std::vector<CATID> Cats = C.Categories;
    TComPtr<IOPCEnumGUID> E2;
    ASSERT_EQ(List2->EnumClassesOfCategories(static_cast<ULONG>(Cats.size()), Cats.data(), 0, nullptr, E2.put()), S_OK);
    std::vector<ULONG> Sizes;
    TComPtr<IEnumGUID> AsEnumGuid;
    ASSERT_EQ(E2.As(AsEnumGuid), S_OK);  // the same enumerator answers both
    EXPECT_EQ(ReadGuids(AsEnumGuid.get(), 10, &Sizes), C.Expected);
    // Each expected list is shorter than 10, so one Next call must deliver it all. For the AE case
    // that is a single call returning 0.
    EXPECT_EQ(Sizes, std::vector<ULONG>{static_cast<ULONG>(C.Expected.size())});
    TComPtr<IEnumGUID> E1;
    ASSERT_EQ(List->EnumClassesOfCategories(static_cast<ULONG>(Cats.size()), Cats.data(), 0, nullptr, E1.put()), S_OK);
    EXPECT_EQ(ReadGuids(E1.get(), 1), C.Expected);
  }

  LPOLESTR ProgID = nullptr, UserType = nullptr, VerInd = nullptr;
  // Gives the versioned ProgID, the version-independent ProgID and the user type, each in task
  // memory that the caller frees.
  ASSERT_EQ(List2->GetClassDetails(CLSID_OpcSimTestDA3, &ProgID, &UserType, &VerInd), S_OK);
  EXPECT_TRUE(IsTaskMem(ProgID) && IsTaskMem(UserType) && IsTaskMem(VerInd));
  EXPECT_STREQ(ProgID, L"OpcSim.Test.DA3.1");
  EXPECT_STREQ(VerInd, L"OpcSim.Test.DA3");
  EXPECT_STREQ(UserType, SimClassInfo(TSimProfile::DA3, false).UserType.c_str());
  CoTaskMemFree(ProgID);
  CoTaskMemFree(UserType);
  CoTaskMemFree(VerInd);
  ASSERT_EQ(List->GetClassDetails(CLSID_OpcSimTestDA1, &ProgID, &UserType), S_OK);
  EXPECT_STREQ(ProgID, L"OpcSim.Test.DA1.1");
  CoTaskMemFree(ProgID);
  CoTaskMemFree(UserType);
  // The enumerator's own class is not in the catalog, so it gives REGDB_E_CLASSNOTREG, and ProgID
  // is nulled.
  EXPECT_EQ(List2->GetClassDetails(CLSID_OpcServerList, &ProgID, &UserType, &VerInd), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(ProgID, nullptr);

  CLSID Id = {};
  EXPECT_EQ(List2->CLSIDFromProgID(L"OpcSim.Test.DA2", &Id), S_OK);
  EXPECT_TRUE(IsEqualCLSID(Id, CLSID_OpcSimTestDA2));
  // An unknown ProgID gives CO_E_CLASSSTRING and sets Id to CLSID_NULL.
  EXPECT_EQ(List2->CLSIDFromProgID(L"No.Such.Server", &Id), CO_E_CLASSSTRING);
  EXPECT_TRUE(IsEqualCLSID(Id, CLSID_NULL));

  // A class whose details fail, an enumerator without IOPCServerList2.
  auto Entries = TSimServerCatalog::Instance().Entries();
  Entries[1].DetailsError = E_ACCESSDENIED;
  TSimServerCatalog::Instance().Add(Entries[1]);
  EXPECT_EQ(List2->GetClassDetails(Entries[1].ClassId, &ProgID, &UserType, &VerInd), E_ACCESSDENIED);
  // The enumerator created next lacks IOPCServerList2 but still answers IOPCServerList. The flag
  // is set back afterwards, since Instance is shared by the process.
  TSimServerCatalog::Instance().OfferServerList2 = false;
  TComPtr<IUnknown> Fresh;
  ASSERT_EQ(CoCreateInstance(CLSID_OpcServerList, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, Fresh.put_void()), S_OK);
  TComPtr<IOPCServerList2> NoList2;
  EXPECT_EQ(Fresh.As(NoList2), E_NOINTERFACE);
  EXPECT_EQ(Fresh.As(List), S_OK);
  TSimServerCatalog::Instance().OfferServerList2 = true;
}

// --- the DLL -----------------------------------------------------------------------

std::wstring DllPath() {
  // Builds the path of OpcSim.dll next to the test executable. The last slash or backslash ends
  // the directory, and if neither is found npos + 1 wraps to 0, leaving just the name.
  wchar_t Buf[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, Buf, MAX_PATH);
  std::wstring P = Buf;
  return P.substr(0, P.find_last_of(L"\\/") + 1) + L"OpcSim.dll";
}

DWORD RunRegsvr32(const std::wstring& Args) {
  // Runs regsvr32 silently with Args before the quoted DLL path. CreateProcessW may write into its
  // command-line buffer, hence Cmd.data().
  std::wstring Cmd = L"regsvr32.exe /s " + Args + L" \"" + DllPath() + L"\"";
  STARTUPINFOW Si = {sizeof(Si)};
  PROCESS_INFORMATION Pi = {};
  // ~0u stands for a process that could not start. After a 60 s timeout the exit code read is
  // STILL_ACTIVE, so it is not 0 either.
  if (!CreateProcessW(nullptr, Cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Si, &Pi)) return ~0u;
  WaitForSingleObject(Pi.hProcess, 60000);
  DWORD Code = ~0u;
  GetExitCodeProcess(Pi.hProcess, &Code);
  CloseHandle(Pi.hProcess);
  CloseHandle(Pi.hThread);
  return Code;
}

std::wstring ClassesRootValue(const std::wstring& Key, const wchar_t* Name) {
  wchar_t Buf[512] = {};
  DWORD Size = sizeof(Buf);
  if (RegGetValueW(HKEY_CLASSES_ROOT, Key.c_str(), Name, RRF_RT_REG_SZ, nullptr, Buf, &Size) != ERROR_SUCCESS)
    return L"<none>";
  return Buf;
}

class SimDll : public TSimFixture {
protected:
  // A group of the DLL's server on the real clock: data changes of a ramp
  // arrive on this thread while it pumps, through the profile's kind of sink.
  void ExpectGroupDeliversOnThisThread(IOPCServer* Opc, bool DataCallback) {
    // Both sinks outlive the inner block, so once the group and its advise are gone the test can
    // check that each holds only its own reference again.
    TDataSink Sink;
    TStreamSink Streams;
    {
      TComPtr<IUnknown> Group;
      OPCHANDLE Handle = 0;
      DWORD Rate = 0;
      // An active group with a 50 ms update rate, asked for as IOPCItemMgt.
      ASSERT_EQ(Opc->AddGroup(L"", TRUE, 50, 3, nullptr, nullptr, 0, &Handle, &Rate, IID_IOPCItemMgt, Group.put()),
                S_OK);
      TComPtr<IOPCItemMgt> Items;
      ASSERT_EQ(Group.As(Items), S_OK);
      OPCITEMDEF Def = {};
      Def.szAccessPath = const_cast<LPWSTR>(L"");
      Def.szItemID = const_cast<LPWSTR>(L"Dynamic.Ramp");
      Def.bActive = TRUE;
      Def.hClient = 1;
      OPCITEMRESULT* R = nullptr;
      HRESULT* E = nullptr;
      ASSERT_EQ(Items->AddItems(1, &Def, &R, &E), S_OK);
      CoTaskMemFree(R);
      CoTaskMemFree(E);
      TComPtr<IConnectionPoint> Cp;
      TComPtr<IDataObject> Data;
      DWORD Cookie = 0;
      // DA2 and DA3 profiles, which have a connection point container, use IOPCDataCallback. The
      // DA1 profile advises IDataObject with the data-and-time stream format and ADVF_PRIMEFIRST.
      if (DataCallback) {
        TComPtr<IConnectionPointContainer> Cpc;
        ASSERT_EQ(Group.As(Cpc), S_OK);
        ASSERT_EQ(Cpc->FindConnectionPoint(IID_IOPCDataCallback, Cp.put()), S_OK);
        ASSERT_EQ(Cp->Advise(static_cast<IOPCDataCallback*>(&Sink), &Cookie), S_OK);
      } else {
        ASSERT_EQ(Group.As(Data), S_OK);
        FORMATETC Fe = {SimStreamFormats().DataTime, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        ASSERT_EQ(Data->DAdvise(&Fe, ADVF_PRIMEFIRST, &Streams, &Cookie), S_OK);
      }
      // Pumps this thread's messages until two calls have arrived across both sinks. Only the
      // callback sink records its thread, so only it is checked.
      EXPECT_TRUE(tovi::test::PumpUntil([&] { return Sink.Calls.size() + Streams.Calls.size() >= 2; }));
      for (auto& C : Sink.Calls) EXPECT_EQ(C.Thread, GetCurrentThreadId());
      // Unadvise happens before RemoveGroup, and only on the connection that was made.
      if (Cp) {
        EXPECT_EQ(Cp->Unadvise(Cookie), S_OK);
      }
      if (Data) {
        EXPECT_EQ(Data->DUnadvise(Cookie), S_OK);
      }
      EXPECT_EQ(Opc->RemoveGroup(Handle, TRUE), S_OK);
    }
    EXPECT_EQ(Sink.Refs(), 1u);
    EXPECT_EQ(Streams.Refs(), 1u);
  }
};

TEST_F(SimDll, RegisteredWithRegsvr32AndCreatedByProgID) {
  // No arguments means register. Each case gives a profile's ProgID, whether it offers IOPCBrowse
  // and a connection point container, and its category.
  ASSERT_EQ(RunRegsvr32(L""), 0u);
  const struct {
    const wchar_t* ProgID;
    TSimProfile Profile;
    bool HasBrowse3, HasCpc;
    const CATID* Category;
  } Cases[] = {{L"OpcSim.DA1", TSimProfile::DA1, false, false, &CATID_OPCDAServer10},
               {L"OpcSim.DA2", TSimProfile::DA2, false, true, &CATID_OPCDAServer20},
               {L"OpcSim.DA3", TSimProfile::DA3, true, true, &CATID_OPCDAServer30}};
  for (auto& C : Cases) {
    const CLSID Expected = SimClassInfo(C.Profile, true).ClassId;
    CLSID Id = {};
    ASSERT_EQ(CLSIDFromProgID(C.ProgID, &Id), S_OK) << WideToUtf8(C.ProgID);
    EXPECT_TRUE(IsEqualCLSID(Id, Expected));
    const std::wstring ClassKey = L"CLSID\\" + SimGuidText(Id) + L"\\InprocServer32";
    // The DLL's class must be marked apartment-threaded under CLSID\{guid}\InprocServer32.
    EXPECT_EQ(ClassesRootValue(ClassKey, L"ThreadingModel"), L"Apartment");
    EXPECT_TRUE(Contains(ClassesOfCategory(*C.Category), Id)) << WideToUtf8(C.ProgID);

    TComPtr<IUnknown> Server;
    ASSERT_EQ(CoCreateInstance(Id, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, Server.put_void()), S_OK);
    TComPtr<IOPCBrowse> B3;
    TComPtr<IConnectionPointContainer> Cpc;
    EXPECT_EQ(SUCCEEDED(Server.As(B3)), C.HasBrowse3);
    EXPECT_EQ(SUCCEEDED(Server.As(Cpc)), C.HasCpc);
    TComPtr<IOPCServer> Opc;
    ASSERT_EQ(Server.As(Opc), S_OK);
    OPCSERVERSTATUS* S = nullptr;
    ASSERT_EQ(Opc->GetStatus(&S), S_OK);
    // wMajorVersion must equal the numeric value of the profile.
    EXPECT_EQ(S->wMajorVersion, static_cast<WORD>(C.Profile));
    // The vendor string is a separate allocation and is freed before the status struct.
    CoTaskMemFree(S->szVendorInfo);
    CoTaskMemFree(S);
    // The demo address space is served.
    TComPtr<IOPCBrowseServerAddressSpace> B2;
    ASSERT_EQ(Server.As(B2), S_OK);
    LPWSTR ItemID = nullptr;
    // Browses to the line branch and asks for the full ID of its Motor leaf.
    EXPECT_EQ(B2->ChangeBrowsePosition(OPC_BROWSE_TO, L"Plant.Area1.Line1"), S_OK);
    ASSERT_EQ(B2->GetItemID(const_cast<LPWSTR>(L"Motor"), &ItemID), S_OK);
    EXPECT_STREQ(ItemID, L"Plant.Area1.Line1.Motor");
    CoTaskMemFree(ItemID);
    ExpectGroupDeliversOnThisThread(Opc.get(), C.HasCpc);
  }
  // The DLL never registers the enumerator.
  EXPECT_EQ(ClassesRootValue(L"CLSID\\" + SimGuidText(CLSID_OpcServerList), nullptr), L"<none>");
  // Asks COM to unload DLLs that no longer have live objects before the DLL is unregistered.
  CoFreeUnusedLibraries();

  // /u unregisters, and afterwards no ProgID resolves and no class remains in its category.
  ASSERT_EQ(RunRegsvr32(L"/u"), 0u);
  for (auto& C : Cases) {
    CLSID Id;
    EXPECT_NE(CLSIDFromProgID(C.ProgID, &Id), S_OK) << WideToUtf8(C.ProgID);
    EXPECT_FALSE(Contains(ClassesOfCategory(*C.Category), SimClassInfo(C.Profile, true).ClassId));
  }
}

// A thread that made groups in the DLL and lets go of the DLL before it ends
// (as COM's thread for apartment-threaded objects does: the DLL is freed when
// its apartment goes, then the thread ends). The thread must end: nothing of
// the thread's may keep the DLL loaded up to the thread's exit and unload it
// there, inside the runtime's thread-exit processing (that deadlocked, holding
// the loader lock, and with it every later DLL load and the process's exit).
TEST(SimDllThreads, AThreadThatFreedTheDllEnds) {
  // The thread's body loads the DLL by hand and gets a DA3 server through DllGetClassObject and
  // its factory. It adds and removes one group, releases everything, frees the DLL and only then
  // leaves its apartment.
  struct TRun {
    std::wstring Path;
    HRESULT Made = E_FAIL;
    static DWORD WINAPI Main(void* P) {
      auto* R = static_cast<TRun*>(P);
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      if (HMODULE Dll = LoadLibraryW(R->Path.c_str())) {
        using TGet = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
        auto Get = reinterpret_cast<TGet>(reinterpret_cast<void*>(GetProcAddress(Dll, "DllGetClassObject")));
        TComPtr<IClassFactory> Factory;
        TComPtr<IOPCServer> Server;
        // Short-circuits: no factory means no server, and no server means no group.
        if (Get && SUCCEEDED(Get(SimClassInfo(TSimProfile::DA3, true).ClassId, IID_IClassFactory, Factory.put_void())) &&
            SUCCEEDED(Factory->CreateInstance(nullptr, IID_IOPCServer, Server.put_void()))) {
          OPCHANDLE Handle = 0;
          DWORD Rate = 0;
          TComPtr<IUnknown> Group;
          R->Made = Server->AddGroup(L"G", TRUE, 100, 1, nullptr, nullptr, 0, &Handle, &Rate, IID_IUnknown, Group.put());
          Group.reset();
          if (SUCCEEDED(R->Made)) Server->RemoveGroup(Handle, TRUE);
        }
        // The server and factory are released before FreeLibrary, because their code lives in the
        // DLL.
        Server.reset();
        Factory.reset();
        FreeLibrary(Dll);
      }
      CoUninitialize();
      return 0;
    }
  } Run;
  Run.Path = DllPath();
  HANDLE Thread = CreateThread(nullptr, 0, &TRun::Main, &Run, 0, nullptr);
  ASSERT_TRUE(Thread);
  // Gives the thread 20 s to end.
  const DWORD Ended = WaitForSingleObject(Thread, 20000);
  CloseHandle(Thread);
  EXPECT_HRESULT_SUCCEEDED(Run.Made);
  // If the thread is still running, the process is ended with code 3 after flushing stdout, so the
  // output written so far is kept.
  if (Ended != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the thread did not end within 20 s after freeing the DLL";
    // The loader lock stays held by that thread: this process cannot end normally.
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
  }
}

}  // namespace
