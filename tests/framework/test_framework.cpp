// The framework layer: string lists, components, collections, the text form of
// published properties and the synchronised call into the main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <iterator>
#include <thread>

#include "tovi/Classes.h"
#include "tovi/ComTypes.h"
#include "tovi/PropText.h"
#include "Pump.h"
#include "tovi/Threads.h"

using namespace tovi;
using namespace tovi::test;

namespace {

TOVI_DECLARE_EXCEPTION(ETestError, Exception)

TEST(StringList, NameValueAccess) {
  TStringList L;
  // The first '=' ends the name, so this line has the name xml-user and an empty value.
  L.Add(L"xml-user=");
  // Only the first '=' splits name from value, so the value of xml-pass keeps its own '=' and
  // reads "secret=x".
  L.Add(L"xml-pass=secret=x");
  // The name lookup ignores case: "XML-PASS" finds the line written as "xml-pass".
  EXPECT_EQ(L.Values(L"XML-PASS"), L"secret=x");
  EXPECT_EQ(L.Names(1), L"xml-pass");
  L.SetValues(L"xml-pass", L"");  // an empty value removes the line
  // Only the xml-user line is left after the removal.
  EXPECT_EQ(L.Count(), 1);
  // A name that is not in the list is appended as a new "a=b" line, here at index 1.
  L.SetValues(L"a", L"b");
  EXPECT_EQ(L.Strings(1), L"a=b");
  // A missing name gives an empty value rather than an error.
  EXPECT_EQ(L.Values(L"missing"), L"");
  // Index 2 is one past the last of the two lines, so Strings raises EListError.
  EXPECT_THROW(L.Strings(2), EListError);
  // Both CR LF and a lone LF break lines, so three lines result.
  L.SetText(L"x\r\ny\nz");
  EXPECT_EQ(L.Count(), 3);
  // Text writes CR LF after every line, the last one included.
  EXPECT_EQ(L.Text(), L"x\r\ny\r\nz\r\n");
}

// Counts TCounted destructions across the whole run; the test resets it to zero first.
int GFreed = 0;
// The destructor is protected, so code outside the class cannot delete a TCounted directly; each
// destruction raises GFreed by one.
class TCounted : public TObject {
protected:
  ~TCounted() override { ++GFreed; }
};

// Two owned objects must be freed exactly once each; a copy that also owned them would push GFreed
// past 2.
TEST(StringList, OwnedObjectsAreFreedCopiesNeverOwn) {
  GFreed = 0;
  {
    // true makes the list own its objects, so it frees them on Delete and on its own destruction.
    TStringList Owner(true);
    Owner.AddObject(L"a", new TCounted);
    Owner.AddObject(L"b", new TCounted);
    // The copy holds the same object pointers, but OwnsObjects is false for it.
    TStringList Copy(Owner);
    EXPECT_FALSE(Copy.OwnsObjects());
    Owner.Delete(0);
    EXPECT_EQ(GFreed, 1);
  }
  // Leaving the scope frees the object of "b" through Owner (1 + 1 = 2); Copy frees nothing.
  EXPECT_EQ(GFreed, 2);
}

// Records each component that it is told, by an opRemove notification, is going away.
class TNotified : public TComponent {
public:
  using TComponent::TComponent;
  void Notification(TComponent* C, TOperation Op) override {
    // The base handler runs first, so its own bookkeeping for the removal still happens.
    TComponent::Notification(C, Op);
    if (Op == TOperation::opRemove) Removed.push_back(C);
  }
  std::vector<TComponent*> Removed;
};

TEST(Component, OwnerFreesOwnedAndRemovalIsNotified) {
  // Watcher has no owner and outlives Owner, so it is still there to receive the removal notice.
  TOwned<TNotified> Watcher(new TNotified(nullptr));
  auto* Owner = new TComponent(nullptr);
  auto* Child = new TComponent(Owner);
  Child->SetName(L"Child");
  // Child will notify Watcher when it goes, although Watcher does not own it.
  Watcher->FreeNotification(Child);
  // The name lookup ignores case.
  EXPECT_EQ(Owner->FindComponent(L"child"), Child);
  // A second component under the same owner may not take a name that is already in use.
  EXPECT_THROW((new TComponent(Owner))->SetName(L"Child"), EComponentError);
  // A name that begins with a digit is refused.
  EXPECT_THROW(Child->SetName(L"1bad"), EComponentError);
  // The designing state set on the owner is seen by the components it owns.
  Owner->SetDesigning(true);
  EXPECT_TRUE(Child->IsDesigning());
  Owner->Free();  // frees both children
  // Only Child was registered with Watcher, so exactly one removal arrives; the unnamed second
  // child gives none.
  EXPECT_EQ(Watcher->Removed, std::vector<TComponent*>({Child}));
}

// ---------------------------------------------------------------- text form

class TSettings : public TPersistent {
public:
  // This default reappears as "Settings.UpdateRate = 1000" in the written text.
  int32_t UpdateRate = 1000;
  double DeadBand = 0;
  // A nested persistent object: its properties are written as dotted lines, "Settings.UpdateRate"
  // and "Settings.DeadBand".
  void GetPublishedProperties(TPropList& L) override {
    L.AddInteger(L"UpdateRate", [this] { return UpdateRate; }, [this](int32_t V) { UpdateRate = V; });
    L.AddFloat(L"DeadBand", [this] { return DeadBand; }, [this](double V) { DeadBand = V; });
  }
};

// A collection item with one string property; each item is written between "item" and "end".
class TEntry : public TCollectionItem {
public:
  using TCollectionItem::TCollectionItem;
  std::wstring Name;
  void GetPublishedProperties(TPropList& L) override {
    L.AddString(L"Name", [this] { return Name; }, [this](const std::wstring& V) { Name = V; });
  }
};

class TSample : public TComponent {
public:
  // The factory lambda makes a TEntry for every Add, and for every item that is read back from
  // text.
  TSample() : TComponent(nullptr), Entries(new TCollection([](TCollection* C) { return new TEntry(C); })) {}
  // This name follows "object" and the optional component name in the written text.
  std::wstring ClassName() const override { return L"TSample"; }
  std::wstring Text;
  bool Flag = false;
  // Index 1 into the enum names, so the default is written as kB.
  int Kind = 1;
  // A bit set: bit 0 is kA, bit 1 is kB and bit 2 is kC.
  uint32_t Kinds = 0;
  TStringList Lines;
  TSettings Settings;
  TOwned<TCollection> Entries;
  int LoadedCalls = 0;
  // Records IsLoading() at the moment the Text setter runs.
  bool LoadingSeenBySetter = false;

  void Loaded() override {
    TComponent::Loaded();
    ++LoadedCalls;
  }
  // The order of the properties here is the order of the written lines.
  void GetPublishedProperties(TPropList& L) override {
    L.AddString(L"Text", [this] { return Text; }, [this](const std::wstring& V) {
      Text = V;
      LoadingSeenBySetter = IsLoading();
    });
    L.AddBoolean(L"Flag", [this] { return Flag; }, [this](bool V) { Flag = V; });
    L.AddEnum(L"Kind", {L"kA", L"kB", L"kC"}, [this] { return Kind; }, [this](int V) { Kind = V; });
    L.AddSet(L"Kinds", {L"kA", L"kB", L"kC"}, [this] { return Kinds; }, [this](uint32_t V) { Kinds = V; });
    L.AddStrings(L"Lines", [this] { return Lines; }, [this](const TStringList& V) { Lines = V; });
    L.AddObject(L"Settings", &Settings);
    L.AddCollection(L"Entries", Entries.get());
  }
};

// Writes the text form into a memory stream and returns its bytes unchanged.
std::string Save(TComponent& C) {
  TMemoryStream M;
  WriteComponentText(C, M);
  return std::string(M.Data().begin(), M.Data().end());
}

void Load(TComponent& C, const std::string& Text) {
  TMemoryStream M;
  M.WriteString(Text);
  // Rewinds the stream, or the reader would start at the end of what was just written.
  M.SetPosition(0);
  ReadComponentText(C, M);
}

TEST(PropText, WritesEveryKind) {
  TOwned<TSample> S(new TSample);
  // With defaults, the empty Text and the empty Lines are left out, and an unnamed component has
  // no "name:" part; Entries is still written as "<>".
  EXPECT_EQ(Save(*S),
            "object TSample\r\n"
            "  Flag = False\r\n"
            "  Kind = kB\r\n"
            "  Kinds = []\r\n"
            "  Settings.UpdateRate = 1000\r\n"
            "  Settings.DeadBand = 0.0\r\n"
            "  Entries = <>\r\n"
            "end\r\n");
  S->SetName(L"S1");
  // The quote is doubled and the tab leaves the quotes as #9, giving 'a''b'#9'c'.
  S->Text = L"a'b\tc";
  S->Flag = true;
  // 5 is bits 0 and 2, written as [kA, kC].
  S->Kinds = 5;
  S->Lines.Add(L"one");
  // An empty line is kept and written as ''.
  S->Lines.Add(L"");
  S->Settings.DeadBand = 0.5;
  static_cast<TEntry*>(S->Entries->Add())->Name = L"G1";
  // An item whose Name is empty is written as "item" and "end" with nothing between them.
  S->Entries->Add();
  EXPECT_EQ(Save(*S),
            "object S1: TSample\r\n"
            "  Text = 'a''b'#9'c'\r\n"
            "  Flag = True\r\n"
            "  Kind = kB\r\n"
            "  Kinds = [kA, kC]\r\n"
            "  Lines.Strings = (\r\n"
            "    'one'\r\n"
            "    '')\r\n"
            "  Settings.UpdateRate = 1000\r\n"
            "  Settings.DeadBand = 0.5\r\n"
            "  Entries = <\r\n"
            "    item\r\n"
            "      Name = 'G1'\r\n"
            "    end\r\n"
            "    item\r\n"
            "    end>\r\n"
            "end\r\n");
}

TEST(PropText, RoundTripInLoadingState) {
  TOwned<TSample> A(new TSample);
  A->SetName(L"Saved");
  // Non-ASCII characters and quotes must survive the round trip.
  A->Text = L"\u00fcber 'quoted' \u20ac";
  A->Kind = 2;
  A->Kinds = 3;
  A->Lines.SetText(L"x=1\r\ny=");
  A->Settings.UpdateRate = -250;
  A->Settings.DeadBand = 12.25;
  static_cast<TEntry*>(A->Entries->Add())->Name = L"first";
  static_cast<TEntry*>(A->Entries->Add())->Name = L"second";

  TOwned<TSample> B(new TSample);
  // Reading replaces the collection's items, so the count ends at 2 and not 3.
  B->Entries->Add();  // replaced, not appended to
  Load(*B, Save(*A));
  EXPECT_EQ(B->Name(), L"Saved");
  EXPECT_EQ(B->Text, A->Text);
  // The setter ran while the component was loading, the loading state is gone afterwards, and
  // Loaded ran exactly once.
  EXPECT_TRUE(B->LoadingSeenBySetter);
  EXPECT_FALSE(B->IsLoading());
  EXPECT_EQ(B->LoadedCalls, 1);
  EXPECT_EQ(B->Kind, 2);
  EXPECT_EQ(B->Kinds, 3u);
  EXPECT_EQ(B->Lines.Text(), L"x=1\r\ny=\r\n");
  EXPECT_EQ(B->Settings.UpdateRate, -250);
  EXPECT_EQ(B->Settings.DeadBand, 12.25);
  ASSERT_EQ(B->Entries->Count(), 2);
  EXPECT_EQ(static_cast<TEntry*>(B->Entries->Items(1))->Name, L"second");
}

// The reader skips a UTF-8 byte order mark and takes LF line ends, a lower-case property name, '+'
// joins across lines, #13#10 character codes, $10 as hex 16, 1e2 as 100, and the enum name KC in
// any case (index 2).
TEST(PropText, ReadsWhatOtherWritersProduce) {
  TOwned<TSample> S(new TSample);
  Load(*S,
       "\xEF\xBB\xBF"
       "object X: TSample\n"
       "  text = 'long ' +\n"
       "    'text'#13#10\n"
       "  Settings.UpdateRate = $10\n"
       "  Settings.DeadBand = 1e2\n"
       "  Kind = KC\n"
       "end\n");
  EXPECT_EQ(S->Text, L"long text\r\n");
  EXPECT_EQ(S->Settings.UpdateRate, 16);
  EXPECT_EQ(S->Settings.DeadBand, 100.0);
  EXPECT_EQ(S->Kind, 2);
}

// Every bad text raises an error naming the object path and the line, and leaves the component
// untouched, even the Text that was read before the bad line.
TEST(PropText, BadTextNamesTheLineAndChangesNothing) {
  const struct {
    const char* Text;
    const wchar_t* Message;
  } Cases[] = {
      {"object X: TSample\r\n  Text = 'new'\r\n  Kinds = [kA, kZ]\r\nend", L"Error reading X.Kinds on line 3: Invalid property value"},
      {"object X: TSample\r\n  Settings.Missing = 1\r\nend", L"Error reading X.Settings.Missing on line 2: Property Missing does not exist"},
      {"object X: TSample\r\n  Text.Sub = 'a'\r\nend", L"Error reading X.Text.Sub on line 2: Property Text has no property Sub"},
      {"object X: TSample\r\n  Entries = <\r\n    item\r\n      Bad = 1\r\n    end>\r\nend", L"Error reading X.Bad on line 4: Property Bad does not exist"},
      {"object X: TSample\r\n  Entries = <\r\n    item\r\n      Name = 'x'\r\n", L"'end' expected but end of file found on line 5"},
      {"object X: TSample\r\n  Text = 'a' +\r\nend", L"String expected but 'end' found on line 3"},
      {"object X: TSample\r\n  Text = #70000\r\nend", L"Invalid character code on line 2"},
      {"object 9: TSample\r\nend", L"Identifier expected but number found on line 1"},
  };
  // A fresh component for each case, so one case's leftovers cannot hide another's.
  for (const auto& C : Cases) {
    TOwned<TSample> S(new TSample);
    try {
      Load(*S, C.Text);
      // Reaching this line means the bad text was accepted.
      ADD_FAILURE() << C.Text;
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), C.Message);
    }
    // Nothing was applied: no text, no items, no name, and no call to Loaded.
    EXPECT_EQ(S->Text, L"");
    EXPECT_EQ(S->Entries->Count(), 0);
    EXPECT_EQ(S->Name(), L"");
    EXPECT_EQ(S->LoadedCalls, 0);
  }
}

// Collections nested deeper than any stored component would overflow the stack.
TEST(PropText, DeepNestingIsAParseError) {
  std::string Text = "object X: TSample\r\n  Entries = ";
  for (int I = 0; I < 5000; ++I) Text += "<\r\n item Name = ";
  TOwned<TSample> S(new TSample);
  try {
    Load(*S, Text);
    FAIL();
  } catch (const EParserError& E) {
    EXPECT_EQ(E.Message(), L"Collections nested too deeply on line 34");
  }
  // The failed read left the collection empty.
  EXPECT_EQ(S->Entries->Count(), 0);
}

// A setter that refuses a value that passed every check: the component is put
// back as it was, unstored properties and collections included.
class TFragile : public TSample {
public:
  int Limit = 0;
  void GetPublishedProperties(TPropList& L) override {
    TSample::GetPublishedProperties(L);
    // A setter that refuses 13, after every check on the value has already passed.
    L.AddInteger(L"Limit", [this] { return Limit; }, [this](int32_t V) {
      if (V == 13) throw Exception(L"unlucky");
      Limit = V;
    }, [this] { return Limit != 0; });
    // A property whose Check, run on the parsed value, refuses negatives; the read error then
    // names the property and the line.
    L.AddInteger(L"Checked", [] { return 0; }, [](int32_t) {});
    // Last() is the property that was added just before, so the check applies to Checked.
    L.Last().Check = [](const TTextValue& V) {
      if (V.Int < 0) throw Exception(L"must not be negative");
    };
  }
};

TEST(PropText, ARefusedValueLeavesTheComponentAsItWas) {
  TOwned<TFragile> S(new TFragile);
  S->SetName(L"Before");
  S->Text = L"old";
  static_cast<TEntry*>(S->Entries->Add())->Name = L"kept";
  // The text form before the failed loads, to compare with afterwards.
  const std::string Saved = Save(*S);
  try {
    // Name, Text, Flag and Entries all change before Limit = 13 fails, and all of these changes
    // must be undone.
    Load(*S, "object After: TSample\r\n  Text = 'new'\r\n  Flag = True\r\n  Entries = <>\r\n  Limit = 13\r\nend");
    FAIL();
  } catch (const Exception& E) {
    // The setter's own exception comes through with its message unchanged.
    EXPECT_EQ(E.Message(), L"unlucky");
  }
  // The name, text and entries are all as they were.
  EXPECT_EQ(Save(*S), Saved);
  EXPECT_FALSE(S->IsLoading());
  EXPECT_EQ(S->LoadedCalls, 0);

  try {
    Load(*S, "object After: TSample\r\n  Text = 'new'\r\n  Checked = -1\r\nend");
    FAIL();
  } catch (const EReadError& E) {
    // A failed Check, unlike a failed setter, is wrapped in EReadError with the object path and
    // the line.
    EXPECT_EQ(E.Message(), L"Error reading After.Checked on line 3: must not be negative");
  }
  EXPECT_EQ(Save(*S), Saved);
}

// Activation and call failures read as words, not numbers, on every system.
TEST(OleErrors, CommonComResultsHaveATextUnknownOnesTheirNumber) {
  // Each of these codes must have a real text, not the "OLE error" number fallback, and must keep
  // its code.
  for (HRESULT Code : {static_cast<HRESULT>(0x80040154), static_cast<HRESULT>(0x80080005),
                       static_cast<HRESULT>(0x800706BA), static_cast<HRESULT>(0x80010108)}) {
    EOleSysError E(Code);
    EXPECT_FALSE(E.Message().empty());
    EXPECT_EQ(E.Message().find(L"OLE error"), std::wstring::npos) << std::hex << Code;
    EXPECT_EQ(E.ErrorCode(), Code);
  }
  // An unknown code falls back to "OLE error" followed by eight upper-case hex digits.
  EXPECT_EQ(EOleSysError(static_cast<HRESULT>(0x8FFF1234)).Message(), L"OLE error 8FFF1234");
}

TEST(Collection, IdsAreNeverReused) {
  TOwned<TCollection> C(new TCollection([](TCollection* Owner) { return new TEntry(Owner); }));
  C->Add();
  C->Add();
  // The deleted item had ID 1.
  C->Delete(1);
  TCollectionItem* Third = C->Add();
  // The new item takes ID 2, not the freed 1, although it fills index 1.
  EXPECT_EQ(Third->ID(), 2);
  EXPECT_EQ(Third->Index(), 1);
  EXPECT_EQ(C->FindItemID(1), nullptr);
}

// ---------------------------------------------------------------- threads

class TWorker : public TThread {
public:
  std::function<void()> Body;
  // Waiting in the destructor keeps the thread from outliving the locals that Body captured.
  ~TWorker() override { WaitFor(); }

protected:
  void Execute() override { Body(); }
};

TEST(Threads, SynchronizeRunsOnTheMainThreadAndCarriesExceptionsBack) {
  DWORD RanOn = 0;
  std::wstring Caught;
  TWorker W;
  W.Body = [&] {
    // Synchronize blocks the worker until the main thread has run the call, so RanOn receives the
    // main thread's ID.
    TThread::Synchronize([&] { RanOn = GetCurrentThreadId(); });
    try {
      // An exception thrown on the main thread is raised again in the worker.
      TThread::Synchronize([] { throw ETestError(L"from main"); });
    } catch (const Exception& E) {
      Caught = E.Message();
    }
  };
  W.Start();
  // Finished turns true only after both synchronised calls have returned, so they must be served
  // while the main thread waits here.
  ASSERT_TRUE(PumpUntil([&] { return W.Finished(); }));
  EXPECT_EQ(RanOn, GetCurrentThreadId());
  EXPECT_EQ(Caught, L"from main");
}

TEST(Threads, WaitForServesSynchronisedCallsOfTheThread) {
  int Calls = 0;
  TWorker W;
  W.Body = [&] {
    for (int I = 0; I < 5; ++I) TThread::Synchronize([&] { ++Calls; });
  };
  W.Start();
  W.WaitFor();  // no pumping here: the wait itself must serve the calls
  // All five calls ran, although no messages were pumped.
  EXPECT_EQ(Calls, 5);
}

// A wake-up message already looked at before the wait (as a COM call's modal
// loop does) must still be served: a wait wakes only for messages new since
// the last look at the queue.
TEST(Threads, WaitForServesACallWhoseWakeUpWasAlreadySeen) {
  int Calls = 0;
  TWorker W;
  W.Body = [&] { TThread::Synchronize([&] { ++Calls; }); };
  W.Start();
  MSG Msg;
  // The wait for a queued message gives up after 10 s.
  const ULONGLONG Until = GetTickCount64() + 10000;
  while (!PeekMessageW(&Msg, nullptr, 0, 0, PM_NOREMOVE) && GetTickCount64() < Until) Sleep(1);
  // A hang would be the fault: a watchdog wakes the wait and says so.
  std::atomic<bool> TimedOut{false};
  // The watchdog needs the main thread's ID to post the wake-up to it.
  const DWORD Main = GetCurrentThreadId();
  std::thread Watchdog([&] {
    // Up to 1000 sleeps of 10 ms, so 10 s, before it steps in.
    for (int I = 0; I < 1000 && !W.Finished(); ++I) Sleep(10);
    if (!W.Finished()) {
      TimedOut = true;
      // An empty message ends a wait that missed the call, and TimedOut reports the miss.
      PostThreadMessageW(Main, WM_NULL, 0, 0);
    }
  });
  W.WaitFor();
  // Joined before the checks, so TimedOut has its final value.
  Watchdog.join();
  EXPECT_FALSE(TimedOut.load());
  EXPECT_EQ(Calls, 1);
}

// A queued call that waits for a thread (a component disposed of after its
// handler freed it does) must serve that thread's synchronised call, also when
// the two were handed over together.
TEST(Threads, AQueuedCallThatWaitsForAThreadServesItsCallsBehindIt) {
  int Calls = 0;
  bool QueuedRan = false;
  TWorker W;
  W.Body = [&] { TThread::Synchronize([&] { ++Calls; }); };
  // Queued before the worker starts, so this call is ahead of the worker's Synchronize.
  TThread::Queue([&] {
    // Without serving the worker's call here, each would wait for the other forever.
    W.WaitFor();
    QueuedRan = true;
  });
  W.Start();
  // Gives the worker time to reach its Synchronize.
  Sleep(100);  // both wait now, the queued call first
  // true: something ran.
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_TRUE(QueuedRan);
  EXPECT_EQ(Calls, 1);
  EXPECT_FALSE(CheckSynchronize());  // nothing runs twice
}

TEST(Threads, QueuedCallsRunLaterInOrderAndTheirExceptionsStayThere) {
  std::vector<int> Ran;
  TThread::Queue([&] { Ran.push_back(1); });
  // The exception stays in the queue's processing, and the call queued after it still runs.
  TThread::Queue([] { throw ETestError(L"queued"); });
  // Queued from another thread after the two above, so it runs after 1.
  std::thread Other([&] { TThread::Queue([&] { Ran.push_back(2); }); });
  Other.join();
  EXPECT_TRUE(Ran.empty());  // not run where they were queued
  EXPECT_TRUE(PumpUntil([&] { return Ran.size() == 2; }));
  EXPECT_EQ(Ran, std::vector<int>({1, 2}));
}

// Plain values are copied and cleared as records; the others still through
// the system, deeply.
TEST(Variants, PlainTypesAreCopiedAsRecordsOthersDeeply) {
  // The exact types treated as plain records; any other value, flag combinations included, is not
  // plain.
  const VARTYPE Plain[] = {VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_ERROR, VT_BOOL,
                           VT_DECIMAL, VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT};
  // Checks all 65536 VARTYPE values against the list.
  for (unsigned Vt = 0; Vt < 0x10000; ++Vt) {
    const bool Expected = std::find(std::begin(Plain), std::end(Plain), Vt) != std::end(Plain);
    ASSERT_EQ(IsPlainVarType(static_cast<VARTYPE>(Vt)), Expected) << Vt;
  }
  VARIANT Dec;
  VariantInit(&Dec);
  // In a VARIANT the DECIMAL shares its first field with vt, so vt is set after the value has been
  // written.
  ASSERT_EQ(VarDecFromR8(-12345.678, &Dec.decVal), S_OK);
  Dec.vt = VT_DECIMAL;
  TVariant D(Dec);
  // The decimal is copied byte for byte.
  EXPECT_EQ(std::memcmp(&D.get()->decVal, &Dec.decVal, sizeof(DECIMAL)), 0);
  TVariant Text(L"abc");
  TVariant Copy(Text);
  // The BSTR is copied deeply: a different pointer holding the same text.
  EXPECT_NE(Copy.get()->bstrVal, Text.get()->bstrVal);
  EXPECT_STREQ(Copy.get()->bstrVal, L"abc");
  Copy = D;  // a text replaced by a plain value: the text is freed, the value taken
  EXPECT_EQ(Copy.vt(), VT_DECIMAL);
  // The text variant takes the decimal's bytes, and Copy reports S_OK.
  EXPECT_EQ(Text.Copy(*D.get()), S_OK);
  EXPECT_EQ(std::memcmp(&Text.get()->decVal, &Dec.decVal, sizeof(DECIMAL)), 0);
}

// Each C++ type makes the VARTYPE of its size and sign; narrow text is UTF-8.
TEST(Variants, EachTypeMakesItsOwnVarType) {
  // A pointer would otherwise convert to bool and make a VT_BOOL.
  static_assert(!std::is_constructible_v<TVariant, const int*>, "a pointer is no Boolean");
  static_assert(!std::is_constructible_v<TVariant, void*>);
  static_assert(!std::is_constructible_v<TVariant, TVariant*>);
  const struct {
    TVariant Value;
    VARTYPE Type;
    const wchar_t* Text;
  } Cases[] = {
      {TVariant("50"), VT_BSTR, L"50"},
      {TVariant(std::string("50")), VT_BSTR, L"50"},
      {TVariant(std::string_view("50x").substr(0, 2)), VT_BSTR, L"50"},
      {TVariant("gr\xC3\xBC\xC3\x9F"), VT_BSTR, L"gr\u00FC\u00DF"},
      {TVariant(static_cast<const char*>(nullptr)), VT_BSTR, L""},
      {TVariant(std::wstring(L"50")), VT_BSTR, L"50"},
      {TVariant(std::wstring_view(L"50x").substr(0, 2)), VT_BSTR, L"50"},
      {TVariant(L"50"), VT_BSTR, L"50"},
      {TVariant(true), VT_BOOL, L"True"},
      {TVariant(42), VT_I4, L"42"},
      {TVariant(42u), VT_UI4, L"42"},
      {TVariant(42L), VT_I4, L"42"},
      {TVariant(DWORD(42)), VT_UI4, L"42"},
      {TVariant(int16_t(-42)), VT_I2, L"-42"},
      {TVariant(uint8_t(42)), VT_UI1, L"42"},
      {TVariant(int64_t(-5000000000)), VT_I8, L"-5000000000"},
      {TVariant(uint64_t(18446744073709551615ull)), VT_UI8, L"18446744073709551615"},
  };
  // long is 32 bits here and makes VT_I4; DWORD makes VT_UI4.
  for (const auto& C : Cases) {
    EXPECT_EQ(C.Value.vt(), C.Type) << WideToUtf8(C.Text);
    EXPECT_EQ(C.Value.AsString(), C.Text);
  }
  // AsUtf8 gives back the same UTF-8 bytes.
  EXPECT_EQ(TVariant("gr\xC3\xBC\xC3\x9F").AsUtf8(), "gr\xC3\xBC\xC3\x9F");
  // Bytes that are not UTF-8 are refused, not mangled.
  for (const char* Bad : {"\xFF", "ab\xC3", "\xC0\xAF", "\xED\xA0\x80"})
    EXPECT_THROW(TVariant{Bad}, EConvertError) << Bad;
}

TEST(Variants, TypedGettersConvertOrSayWhyNot) {
  EXPECT_EQ(TVariant("50").AsDouble(), 50.0);
  EXPECT_EQ(TVariant("50").AsInt64(), 50);
  // A whole double converts to an integer.
  EXPECT_EQ(TVariant(2.0).AsInt32(), 2);
  EXPECT_EQ(TVariant(int64_t(-5000000000)).AsInt64(), -5000000000);
  EXPECT_EQ(TVariant(uint64_t(18446744073709551615ull)).AsUInt64(), 18446744073709551615ull);
  EXPECT_EQ(TVariant(7u).AsUInt32(), 7u);
  EXPECT_TRUE(TVariant(1).AsBool());
  EXPECT_FALSE(TVariant(0.0).AsBool());
  EXPECT_EQ(TVariant(false).AsString(), L"False");

  // Each failure must raise EConvertError whose message contains this part, naming the source and
  // target types and the reason.
  const struct {
    std::function<void()> Get;
    const wchar_t* Message;  // a part of the error's text
  } Failures[] = {
      {[] { TVariant("abc").AsDouble(); }, L"VT_BSTR to VT_R8"},
      {[] { TVariant(int64_t(-1)).AsUInt64(); }, L"VT_I8 to VT_UI8: the value is out of its range"},
      {[] { TVariant("-1").AsUInt32(); }, L"VT_BSTR to VT_UI4: the value is out of its range"},
      {[] { TVariant(int64_t(5000000000)).AsInt32(); }, L"VT_I8 to VT_I4: the value is out of its range"},
      {[] { TVariant().AsInt64(); }, L"VT_EMPTY to VT_I8: there is no value"},
      {[] { TVariant::Null().AsString(); }, L"VT_NULL to VT_BSTR: there is no value"},
      {[] {
         // An array variant, built by hand and handed to Attach.
         VARIANT A;
         VariantInit(&A);
         A.vt = VT_ARRAY | VT_I4;
         A.parray = SafeArrayCreateVector(VT_I4, 0, 1);
         TVariant::Attach(A).AsDouble();
       },
       L"VT_ARRAY|VT_I4 to VT_R8"},
  };
  for (const auto& F : Failures) {
    try {
      F.Get();
      // Reaching this line means no conversion error was raised.
      ADD_FAILURE() << "no error: " << WideToUtf8(F.Message);
    } catch (const EConvertError& E) {
      EXPECT_NE(E.Message().find(F.Message), std::wstring::npos) << WideToUtf8(E.Message());
    }
  }
}

TEST(Threads, ManualResetEvent) {
  TEvent E;
  // A new event starts unset.
  EXPECT_EQ(E.WaitFor(0), TWaitResult::wrTimeout);
  std::thread T([&] { E.SetEvent(); });
  EXPECT_EQ(E.WaitFor(5000), TWaitResult::wrSignaled);
  // A manual-reset event stays set after a successful wait.
  EXPECT_EQ(E.WaitFor(0), TWaitResult::wrSignaled);  // stays set until reset
  E.ResetEvent();
  EXPECT_EQ(E.WaitFor(0), TWaitResult::wrTimeout);
  // Joined only after the waits, since the thread is the one that sets the event.
  T.join();
}

}  // namespace
