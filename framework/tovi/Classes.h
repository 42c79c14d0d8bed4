// Object model of the library: objects freed through Free, plain lists, string
// lists with objects and name=value lines, components with owner, name, tag,
// loading and designing states and removal notification, and collections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovi/SysUtils.h"

namespace tovi {

class TPropList;

// Base of every object handed around by reference. Disposal goes through Free,
// which lets the most derived class run its ordered tear-down (BeforeDestruction)
// while the whole object still exists, then deletes it.
class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;

  void Free();
  virtual std::wstring ClassName() const { return L"TObject"; }
  // Runs before any destructor, with virtual calls still reaching the most derived class.
  virtual void BeforeDestruction() {}

protected:
  virtual ~TObject() = default;
  // True puts the disposal Free asks for off: the object disposes of itself
  // later. An object whose own event handler frees it finishes its work first.
  virtual bool DeferFree() { return false; }
};

inline void FreeObject(TObject* Obj) {
  if (Obj) Obj->Free();
}

template <class T>
void FreeAndNil(T*& Obj) {
  T* Tmp = Obj;
  Obj = nullptr;
  FreeObject(Tmp);
}

struct TFreeDeleter {
  void operator()(TObject* Obj) const { FreeObject(Obj); }
};
template <class T>
using TOwned = std::unique_ptr<T, TFreeDeleter>;

// Plain list of untyped pointers; an object itself, so that it can travel as
// the object of a message or of a string-list line.
class TList : public TObject {
public:
  TList() = default;
  ~TList() override = default;
  std::wstring ClassName() const override { return L"TList"; }
  int Count() const { return static_cast<int>(FItems.size()); }
  int Capacity() const { return static_cast<int>(FItems.capacity()); }
  // Room for Value entries without growing again; never below Count.
  void SetCapacity(int Value);
  void* Items(int Index) const;
  // The operations that change entries are virtual, so that a descendant
  // keeping something per entry stays in step whichever way it is called.
  virtual void SetItems(int Index, void* Item);
  virtual int Add(void* Item);
  virtual void Insert(int Index, void* Item);
  virtual void Delete(int Index);
  int IndexOf(const void* Item) const;
  // Deletes the first entry that is Item (through Delete); its index, or -1.
  int Remove(const void* Item);
  // Descendants that own their entries dispose of them here.
  virtual void Clear() { FItems.clear(); }
  void* First() const { return Items(0); }
  void* Last() const { return Items(Count() - 1); }

private:
  std::vector<void*> FItems;
};

[[noreturn]] void ListIndexError(int Index);

// Disposes of every entry of List (taken as objects), last to first, then empties it.
void FreeObjects(TList& List);

// String list with an object per line and name=value access. Comparisons of
// lines and names ignore ASCII case. With OwnsObjects the list frees its objects.
class TStringList {
public:
  TStringList() = default;
  explicit TStringList(bool AOwnsObjects) : FOwnsObjects(AOwnsObjects) {}
  TStringList(const TStringList& Other) { Assign(Other); }
  TStringList& operator=(const TStringList& Other) {
    if (this != &Other) Assign(Other);
    return *this;
  }
  ~TStringList() { Clear(); }

  int Count() const { return static_cast<int>(FLines.size()); }
  const std::wstring& Strings(int Index) const;
  void SetStrings(int Index, const std::wstring& S);
  TObject* Objects(int Index) const;
  void SetObjects(int Index, TObject* Obj);
  int Add(const std::wstring& S) { return AddObject(S, nullptr); }
  int AddObject(const std::wstring& S, TObject* Obj);
  void Insert(int Index, const std::wstring& S);
  void Delete(int Index);
  void Clear();
  int IndexOf(const std::wstring& S) const;
  int IndexOfName(const std::wstring& Name) const;
  int IndexOfObject(const TObject* Obj) const;
  // Copies lines and object references; the copy never owns the objects.
  void Assign(const TStringList& Source);

  std::wstring Names(int Index) const;
  std::wstring ValueFromIndex(int Index) const;
  std::wstring Values(const std::wstring& Name) const;
  // Setting an empty value removes the name's line.
  void SetValues(const std::wstring& Name, const std::wstring& Value);

  std::wstring Text() const;  // lines joined with CR LF, each line terminated
  void SetText(const std::wstring& Text);
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool Value) { FOwnsObjects = Value; }

private:
  struct TLine {
    std::wstring S;
    TObject* Obj = nullptr;
  };
  std::vector<TLine> FLines;
  bool FOwnsObjects = false;
};

// Objects whose published properties can be stored as text (see PropText.h).
class TPersistent : public TObject {
public:
  std::wstring ClassName() const override { return L"TPersistent"; }
  // Lists the published properties, inherited ones first.
  virtual void GetPublishedProperties(TPropList& /*List*/) {}
};

enum TComponentStateFlag : unsigned {
  csLoading = 1,
  csReading = 2,
  csWriting = 4,
  csDestroying = 8,
  csDesigning = 16,
};

enum class TOperation { opInsert, opRemove };

class TComponent : public TPersistent {
public:
  explicit TComponent(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TComponent"; }

  TComponent* Owner() const { return FOwner; }
  const std::wstring& Name() const { return FName; }
  void SetName(const std::wstring& NewName);
  intptr_t Tag() const { return FTag; }
  void SetTag(intptr_t Value) { FTag = Value; }

  unsigned ComponentState() const { return FComponentState; }
  bool IsLoading() const { return (FComponentState & csLoading) != 0; }
  bool IsDesigning() const { return (FComponentState & csDesigning) != 0; }
  bool IsDestroying() const { return (FComponentState & csDestroying) != 0; }
  // Designing state of this component and of the components it owns.
  void SetDesigning(bool Value);
  // Loading brackets, used while properties are read from a stream.
  void BeginLoading() { FComponentState |= csLoading | csReading; }
  void EndLoading() { FComponentState &= ~(csLoading | csReading); }
  // End of loading: leaves the loading state. Descendants call it first, then
  // act on the properties read meanwhile.
  virtual void Loaded();

  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int Index) const;
  TComponent* FindComponent(const std::wstring& AName) const;

  // Asks for a Notification(opRemove) when AComponent goes away.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  void BeforeDestruction() override;

protected:
  ~TComponent() override;
  // Marks the component as being destroyed; descendants that tear down in
  // BeforeDestruction call it first.
  void Destroying() { FComponentState |= csDestroying; }
  // Leaves the owner's list now, for a component whose disposal was put off:
  // an owner being destroyed must not wait for it.
  void DetachFromOwner();
  virtual void Notification(TComponent* AComponent, TOperation Operation);

private:
  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);

  TComponent* FOwner = nullptr;
  std::wstring FName;
  intptr_t FTag = 0;
  unsigned FComponentState = 0;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
};

bool IsValidIdent(const std::wstring& S);

class TCollection;

class TCollectionItem : public TPersistent {
public:
  // Adds itself to ACollection when given.
  explicit TCollectionItem(TCollection* ACollection);
  std::wstring ClassName() const override { return L"TCollectionItem"; }
  TCollection* Collection() const { return FCollection; }
  void SetCollection(TCollection* Value);
  int ID() const { return FID; }
  int Index() const;

protected:
  ~TCollectionItem() override;
  // Tells the collection that this item changed.
  void Changed(bool AllItems);

private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FID = 0;
};

// Owned list of items. IDs are never reused within a collection; changes inside
// BeginUpdate/EndUpdate brackets are reported once, at the outermost EndUpdate.
class TCollection : public TPersistent {
public:
  using TItemFactory = std::function<TCollectionItem*(TCollection*)>;
  explicit TCollection(TItemFactory AFactory);
  std::wstring ClassName() const override { return L"TCollection"; }

  int Count() const { return static_cast<int>(FItems.size()); }
  TCollectionItem* Items(int Index) const;
  TCollectionItem* Add();
  void Delete(int Index);
  // Descendants whose items stand for something outside let go of it here.
  virtual void Clear();
  TCollectionItem* FindItemID(int ID) const;
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }
  // Makes an item that belongs to no collection (used to learn an item's properties).
  TCollectionItem* CreateDetachedItem() { return FFactory(nullptr); }

protected:
  ~TCollection() override;
  // Item is the changed item, or null when the whole collection changed.
  virtual void Update(TCollectionItem* /*Item*/) {}
  virtual void Notify(TCollectionItem* /*Item*/, bool /*Added*/) {}

private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* Item);
  void RemoveItem(TCollectionItem* Item);
  void Changed();

  TItemFactory FFactory;
  std::vector<TCollectionItem*> FItems;
  int FNextID = 0;
  int FUpdateCount = 0;
};

}  // namespace tovi
