/*
 * Provides three kinds of containers: bounds-checked lists, an owner tree of components, and
 * collections of numbered items. TList holds raw pointers. TStringList holds string and object
 * pairs, can own the objects, and adds name=value lookups and line splitting. TComponent keeps an
 * owner with its children and a two-way list of free notifications: destroying a component tells
 * each linked component, then frees its children, then leaves its own owner. TCollection makes its
 * items through a factory and gives each one a new ID; every insert and removal goes through
 * Notify and Changed, and Update is called only when no BeginUpdate is pending.
 */
#include "tovi/Classes.h"

#include <algorithm>

namespace tovi {

// When DeferFree returns true, the object stays alive for now. Otherwise BeforeDestruction runs
// while the object is still whole, and only then is it deleted.
void TObject::Free() {
  if (DeferFree()) return;
  BeforeDestruction();
  delete this;
}

// ---- TList ----

void ListIndexError(int Index) { throw EListError(Format(L"List index out of bounds (%d)", Index)); }

// Every indexed access here checks the index through ListIndexError, which throws EListError. For
// example, with Count 3, Items(3) throws "List index out of bounds (3)".
void* TList::Items(int Index) const {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  return FItems[Index];
}

void TList::SetItems(int Index, void* Item) {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  FItems[Index] = Item;
}

// Only ever reserves more room. A value at or below Count does nothing, and Count itself never
// changes.
void TList::SetCapacity(int Value) {
  if (Value > Count()) FItems.reserve(static_cast<size_t>(Value));
}

// Returns the new item's index, which is always the last one.
int TList::Add(void* Item) {
  FItems.push_back(Item);
  return Count() - 1;
}

void TList::Insert(int Index, void* Item) {
  // Index == Count is allowed here, unlike the other checks, so Insert can append at the end.
  if (Index < 0 || Index > Count()) ListIndexError(Index);
  FItems.insert(FItems.begin() + Index, Item);
}

void TList::Delete(int Index) {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  FItems.erase(FItems.begin() + Index);
}

// Compares pointers only and returns the first match, or -1 when the item is absent.
int TList::IndexOf(const void* Item) const {
  auto It = std::find(FItems.begin(), FItems.end(), Item);
  return It == FItems.end() ? -1 : static_cast<int>(It - FItems.begin());
}

// Removes only the first occurrence and returns the index it had, or -1 when nothing was removed.
int TList::Remove(const void* Item) {
  int I = IndexOf(Item);
  if (I >= 0) Delete(I);
  return I;
}

// Frees the entries from last to first, treating each one as a TObject. The qualified call then
// runs TList's own Clear, not an override, to empty the pointer list.
void FreeObjects(TList& List) {
  for (int I = List.Count() - 1; I >= 0; --I) FreeObject(static_cast<TObject*>(List.Items(I)));
  List.TList::Clear();
}

// ---- TStringList ----

const std::wstring& TStringList::Strings(int Index) const {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  return FLines[Index].S;
}

void TStringList::SetStrings(int Index, const std::wstring& S) {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  FLines[Index].S = S;
}

TObject* TStringList::Objects(int Index) const {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  return FLines[Index].Obj;
}

void TStringList::SetObjects(int Index, TObject* Obj) {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  FLines[Index].Obj = Obj;
}

int TStringList::AddObject(const std::wstring& S, TObject* Obj) {
  FLines.push_back({S, Obj});
  return Count() - 1;
}

void TStringList::Insert(int Index, const std::wstring& S) {
  if (Index < 0 || Index > Count()) ListIndexError(Index);
  FLines.insert(FLines.begin() + Index, TLine{S, nullptr});
}

// The object pointer is read before the line is erased, so the object can be freed after its line
// is gone. It is freed only when the list owns its objects.
void TStringList::Delete(int Index) {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  TObject* Obj = FLines[Index].Obj;
  FLines.erase(FLines.begin() + Index);
  if (FOwnsObjects) FreeObject(Obj);
}

// Swapping the lines out first means the list is already empty while the owned objects are being
// freed.
void TStringList::Clear() {
  std::vector<TLine> Old;
  Old.swap(FLines);
  if (FOwnsObjects)
    for (auto& L : Old) FreeObject(L.Obj);
}

int TStringList::IndexOf(const std::wstring& S) const {
  // Compares with SameText and returns the first matching line.
  for (int I = 0; I < Count(); ++I)
    if (SameText(FLines[I].S, S)) return I;
  return -1;
}

int TStringList::IndexOfName(const std::wstring& Name) const {
  for (int I = 0; I < Count(); ++I) {
    // A line's name is the text before its first '=': "Rate=1000" has the name "Rate". A line with
    // no '=' never matches.
    size_t P = FLines[I].S.find(L'=');
    if (P != std::wstring::npos && SameText(FLines[I].S.substr(0, P), Name)) return I;
  }
  return -1;
}

int TStringList::IndexOfObject(const TObject* Obj) const {
  for (int I = 0; I < Count(); ++I)
    if (FLines[I].Obj == Obj) return I;
  return -1;
}

// Clear frees the objects this list owns. The object pointers of Source are then copied as
// pointers, not as new objects.
void TStringList::Assign(const TStringList& Source) {
  if (&Source == this) return;
  Clear();
  FLines = Source.FLines;
}

std::wstring TStringList::Names(int Index) const {
  const std::wstring& S = Strings(Index);
  // Text before the first '=', so "A=B=C" gives "A". A line with no '=' gives an empty name.
  size_t P = S.find(L'=');
  return P == std::wstring::npos ? std::wstring() : S.substr(0, P);
}

std::wstring TStringList::ValueFromIndex(int Index) const {
  const std::wstring& S = Strings(Index);
  // Text after the first '=', so "A=B=C" gives "B=C". A line with no '=' gives an empty value.
  size_t P = S.find(L'=');
  return P == std::wstring::npos ? std::wstring() : S.substr(P + 1);
}

std::wstring TStringList::Values(const std::wstring& Name) const {
  int I = IndexOfName(Name);
  return I < 0 ? std::wstring() : ValueFromIndex(I);
}

void TStringList::SetValues(const std::wstring& Name, const std::wstring& Value) {
  int I = IndexOfName(Name);
  // An empty value removes the entry. Setting an existing name rewrites the whole line with the
  // spelling of Name given here: "rate=5" set by ("Rate", "7") becomes "Rate=7".
  if (Value.empty()) {
    if (I >= 0) Delete(I);
    return;
  }
  if (I < 0)
    Add(Name + L"=" + Value);
  else
    FLines[I].S = Name + L"=" + Value;
}

std::wstring TStringList::Text() const {
  std::wstring R;
  // Every line, the last one included, ends in CRLF. An empty list gives an empty string.
  for (auto& L : FLines) R += L.S + L"\r\n";
  return R;
}

// Splits on CR, LF or CRLF, and a CRLF counts as a single break. "a\r\nb\n" gives "a" and "b": a
// trailing break adds no empty line, while "a\n\nb" keeps the empty middle line.
void TStringList::SetText(const std::wstring& Text) {
  Clear();
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find_first_of(L"\r\n", Start);
    if (End == std::wstring::npos) {
      Add(Text.substr(Start));
      break;
    }
    Add(Text.substr(Start, End - Start));
    // Steps over the LF of a CRLF pair so that the pair does not yield an extra empty line.
    if (Text[End] == L'\r' && End + 1 < Text.size() && Text[End + 1] == L'\n') ++End;
    Start = End + 1;
  }
}

// ---- TComponent ----

bool IsValidIdent(const std::wstring& S) {
  // Only ASCII letters, underscore and digits are accepted, and the first character must not be a
  // digit. "Group1" passes; "1Group" and empty text fail.
  if (S.empty()) return false;
  auto Alpha = [](wchar_t C) { return (C >= L'a' && C <= L'z') || (C >= L'A' && C <= L'Z') || C == L'_'; };
  if (!Alpha(S[0])) return false;
  for (wchar_t C : S)
    if (!Alpha(C) && !(C >= L'0' && C <= L'9')) return false;
  return true;
}

TComponent::TComponent(TComponent* AOwner) {
  // InsertComponent sets FOwner, so the owner's list and the back pointer are linked from
  // construction on.
  if (AOwner) AOwner->InsertComponent(this);
}

// An empty name is always allowed and skips the duplicate check. The duplicate check looks only
// among the owner's components, and keeping one's own name is not a clash.
void TComponent::SetName(const std::wstring& NewName) {
  if (NewName == FName) return;
  if (!NewName.empty() && !IsValidIdent(NewName))
    throw EComponentError(Format(L"'%ls' is not a valid component name", NewName.c_str()));
  if (FOwner && !NewName.empty()) {
    TComponent* Other = FOwner->FindComponent(NewName);
    if (Other && Other != this)
      throw EComponentError(Format(L"A component named %ls already exists", NewName.c_str()));
  }
  FName = NewName;
}

void TComponent::SetDesigning(bool Value) {
  if (Value)
    FComponentState |= csDesigning;
  else
    FComponentState &= ~csDesigning;
  // The flag reaches every owned component, down the whole tree.
  for (TComponent* C : FComponents) C->SetDesigning(Value);
}

void TComponent::Loaded() { EndLoading(); }

TComponent* TComponent::Components(int Index) const {
  if (Index < 0 || Index >= ComponentCount()) ListIndexError(Index);
  return FComponents[Index];
}

TComponent* TComponent::FindComponent(const std::wstring& AName) const {
  // An empty name matches nothing, so unnamed components are never found.
  if (AName.empty()) return nullptr;
  for (TComponent* C : FComponents)
    if (SameText(C->FName, AName)) return C;
  return nullptr;
}

// Registers the link on both sides and never adds a duplicate. Null and this are ignored.
void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
  if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
      AComponent->FFreeNotifies.end())
    AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (!AComponent) return;
  std::erase(FFreeNotifies, AComponent);
  std::erase(AComponent->FFreeNotifies, this);
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  // When a linked component goes away, the base class only drops it from the list.
  if (Operation == TOperation::opRemove) std::erase(FFreeNotifies, AComponent);
}

void TComponent::BeforeDestruction() { FComponentState |= csDestroying; }

// Each link is unhooked on both sides before Notification runs, so the notified component no
// longer finds this one in its list. Children are then freed from the back; each child's own
// destructor removes it from FComponents, which is what lets the loop end.
TComponent::~TComponent() {
  FComponentState |= csDestroying;
  // Tell everyone who holds a reference to us, then drop our references to them.
  while (!FFreeNotifies.empty()) {
    TComponent* C = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    std::erase(C->FFreeNotifies, this);
    C->Notification(this, TOperation::opRemove);
  }
  while (!FComponents.empty()) FComponents.back()->Free();
  if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::DetachFromOwner() {
  if (FOwner) FOwner->RemoveComponent(this);
}

// Does not remove the component from a previous owner. A component added to a designing owner is
// switched to designing too.
void TComponent::InsertComponent(TComponent* AComponent) {
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
  if (IsDesigning()) AComponent->SetDesigning(true);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  std::erase(FComponents, AComponent);
  // Clears the back pointer, so the removed component has no owner afterwards.
  AComponent->FOwner = nullptr;
}

// ---- TCollection ----

TCollectionItem::TCollectionItem(TCollection* ACollection) { SetCollection(ACollection); }

// An item that is destroyed directly still leaves its collection, through RemoveItem.
TCollectionItem::~TCollectionItem() {
  if (FCollection) FCollection->RemoveItem(this);
}

// Moving an item to another collection goes through InsertItem, so the item gets a new ID from
// that collection.
void TCollectionItem::SetCollection(TCollection* Value) {
  if (Value == FCollection) return;
  if (FCollection) FCollection->RemoveItem(this);
  if (Value) Value->InsertItem(this);
}

// Found by a linear search, so the value changes as earlier items are removed.
int TCollectionItem::Index() const {
  if (!FCollection) return -1;
  auto& V = FCollection->FItems;
  auto It = std::find(V.begin(), V.end(), this);
  return It == V.end() ? -1 : static_cast<int>(It - V.begin());
}

void TCollectionItem::Changed(bool AllItems) {
  // Nothing happens while an update is pending. AllItems passes nullptr to Update, which stands
  // for the whole collection.
  if (FCollection && FCollection->FUpdateCount == 0) FCollection->Update(AllItems ? nullptr : this);
}

TCollection::TCollection(TItemFactory AFactory) : FFactory(std::move(AFactory)) {}

TCollection::~TCollection() {
  // Each item's removal calls Changed. With the count set to 1, none of those calls reach Update.
  FUpdateCount = 1;  // no Update calls while the items go
  while (!FItems.empty()) FItems.back()->Free();
}

TCollectionItem* TCollection::Items(int Index) const {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  return FItems[Index];
}

// The factory may already have attached the item to this collection; it is attached here only if
// it has not been.
TCollectionItem* TCollection::Add() {
  TCollectionItem* Item = FFactory(this);
  if (Item->Collection() != this) Item->SetCollection(this);
  return Item;
}

void TCollection::Delete(int Index) { Items(Index)->Free(); }

// BeginUpdate turns one Update per removed item into a single Update at the end. The catch keeps
// the update count balanced if freeing an item throws.
void TCollection::Clear() {
  if (FItems.empty()) return;
  BeginUpdate();
  try {
    while (!FItems.empty()) FItems.back()->Free();
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int ID) const {
  for (TCollectionItem* I : FItems)
    if (I->FID == ID) return I;
  return nullptr;
}

void TCollection::BeginUpdate() { ++FUpdateCount; }

void TCollection::EndUpdate() {
  // An EndUpdate with no matching BeginUpdate is ignored. Only the call that brings the count to
  // zero runs Changed, which then calls Update(nullptr).
  if (FUpdateCount > 0 && --FUpdateCount == 0) Changed();
}

void TCollection::InsertItem(TCollectionItem* Item) {
  FItems.push_back(Item);
  Item->FCollection = this;
  // IDs only ever increase, so an ID freed by a deletion is never handed out again by this
  // collection.
  Item->FID = FNextID++;
  Notify(Item, true);
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* Item) {
  Notify(Item, false);
  std::erase(FItems, Item);
  Item->FCollection = nullptr;
  Changed();
}

void TCollection::Changed() {
  if (FUpdateCount == 0) Update(nullptr);
}

}  // namespace tovi
