/// @file
/// Object model of the library: objects freed through Free, plain lists, string
/// lists with objects and name=value lines, components with owner, name, tag,
/// loading and designing states and removal notification, and collections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovi/SysUtils.h"

namespace tovi {

class TPropList;

/// Base of every object handed around by reference. Disposal goes through Free,
/// which lets the most derived class run its ordered tear-down (BeforeDestruction)
/// while the whole object still exists, then deletes it.
class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;

  /// Disposes of the object: BeforeDestruction, then the destructors. Put off
  /// when the object asks for it (DeferFree: a component freed inside its own
  /// event handler goes once the handler has returned).
  void Free();
  /// The name of the object's class.
  virtual std::wstring ClassName() const { return L"TObject"; }
  /// Runs before any destructor, with virtual calls still reaching the most derived class.
  virtual void BeforeDestruction() {}

protected:
  virtual ~TObject() = default;
  /// True puts the disposal Free asks for off: the object disposes of itself
  /// later. An object whose own event handler frees it finishes its work first.
  virtual bool DeferFree() { return false; }
};

/// Obj->Free(); nothing for null.
inline void FreeObject(TObject* Obj) {
  if (Obj) Obj->Free();
}

template <class T>
/// Sets Obj to null, then frees what it pointed to.
void FreeAndNil(T*& Obj) {
  T* Tmp = Obj;
  Obj = nullptr;
  FreeObject(Tmp);
}

/// Deleter of TOwned: frees through Free, never delete.
struct TFreeDeleter {
  /// Frees Obj (nothing for null).
  void operator()(TObject* Obj) const { FreeObject(Obj); }
};
template <class T>
/// An owning pointer to a TObject descendant, freed through Free.
using TOwned = std::unique_ptr<T, TFreeDeleter>;

/// Plain list of untyped pointers; an object itself, so that it can travel as
/// the object of a message or of a string-list line.
class TList : public TObject {
public:
  TList() = default;
  ~TList() override = default;
  std::wstring ClassName() const override { return L"TList"; }
  /// The number of entries.
  int Count() const { return static_cast<int>(FItems.size()); }
  /// The room allocated, in entries.
  int Capacity() const { return static_cast<int>(FItems.capacity()); }
  /// Room for Value entries without growing again; never below Count.
  void SetCapacity(int Value);
  /// The entry at Index; raises EListError for an index out of bounds.
  void* Items(int Index) const;
  /// The operations that change entries are virtual, so that a descendant
  /// keeping something per entry stays in step whichever way it is called.
  virtual void SetItems(int Index, void* Item);
  /// Appends Item; its index.
  virtual int Add(void* Item);
  /// Inserts Item at Index (0 to Count); raises EListError otherwise.
  virtual void Insert(int Index, void* Item);
  /// Removes the entry at Index (not what it points to); raises EListError for
  /// an index out of bounds.
  virtual void Delete(int Index);
  /// The index of the first entry that is Item, or -1.
  int IndexOf(const void* Item) const;
  /// Deletes the first entry that is Item (through Delete); its index, or -1.
  int Remove(const void* Item);
  /// Descendants that own their entries dispose of them here.
  virtual void Clear() { FItems.clear(); }
  /// The first entry; raises EListError when the list is empty.
  void* First() const { return Items(0); }
  /// The last entry; raises EListError when the list is empty.
  void* Last() const { return Items(Count() - 1); }

private:
  std::vector<void*> FItems;
};

/// Raises EListError "List index out of bounds (Index)".
[[noreturn]] void ListIndexError(int Index);

/// Disposes of every entry of List (taken as objects), last to first, then empties it.
void FreeObjects(TList& List);

/// String list with an object per line and name=value access. Comparisons of
/// lines and names ignore ASCII case. With OwnsObjects the list frees its objects.
class TStringList {
public:
  TStringList() = default;
  /// An empty list; AOwnsObjects: it frees the objects of its lines.
  explicit TStringList(bool AOwnsObjects) : FOwnsObjects(AOwnsObjects) {}
  /// A copy of Other's lines and object references (see Assign).
  TStringList(const TStringList& Other) { Assign(Other); }
  /// Replaces the lines by a copy of Other's (see Assign).
  TStringList& operator=(const TStringList& Other) {
    if (this != &Other) Assign(Other);
    return *this;
  }
  ~TStringList() { Clear(); }

  /// The number of lines.
  int Count() const { return static_cast<int>(FLines.size()); }
  /// The line at Index; raises EListError for an index out of bounds.
  const std::wstring& Strings(int Index) const;
  /// Replaces the text of the line at Index; raises EListError for an index out of bounds.
  void SetStrings(int Index, const std::wstring& S);
  /// The object of the line at Index (null when none); raises EListError for an
  /// index out of bounds.
  TObject* Objects(int Index) const;
  /// Sets the object of the line at Index; raises EListError for an index out of bounds.
  void SetObjects(int Index, TObject* Obj);
  /// Appends line S; its index.
  int Add(const std::wstring& S) { return AddObject(S, nullptr); }
  /// Appends line S with object Obj (owned by the list when OwnsObjects); its index.
  int AddObject(const std::wstring& S, TObject* Obj);
  /// Inserts line S at Index (0 to Count); raises EListError otherwise.
  void Insert(int Index, const std::wstring& S);
  /// Removes the line at Index (freeing its object when OwnsObjects); raises
  /// EListError for an index out of bounds.
  void Delete(int Index);
  /// Removes every line (freeing the objects when OwnsObjects).
  void Clear();
  /// The index of the first line equal to S (ASCII case ignored), or -1.
  int IndexOf(const std::wstring& S) const;
  /// The index of the first name=value line of Name (ASCII case ignored), or -1.
  int IndexOfName(const std::wstring& Name) const;
  /// The index of the first line whose object is Obj, or -1.
  int IndexOfObject(const TObject* Obj) const;
  /// Copies lines and object references; the copy never owns the objects.
  void Assign(const TStringList& Source);

  /// The name part of the line at Index (before the first '='); empty for a line without one.
  std::wstring Names(int Index) const;
  /// The value part of the line at Index (after the first '='); empty for a line without one.
  std::wstring ValueFromIndex(int Index) const;
  /// The value of the first line named Name; empty when there is none.
  std::wstring Values(const std::wstring& Name) const;
  /// Setting an empty value removes the name's line.
  void SetValues(const std::wstring& Name, const std::wstring& Value);

  ///@{
  std::wstring Text() const;  ///< lines joined with CR LF, each line terminated
  /// Replaces the lines by those of Text (split at CR LF, LF or CR).
  void SetText(const std::wstring& Text);
  ///@}
  /// Whether the list frees the objects of its lines (on Delete, Clear and destruction).
  ///@{
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool Value) { FOwnsObjects = Value; }
  ///@}

private:
  struct TLine {
    std::wstring S;
    TObject* Obj = nullptr;
  };
  std::vector<TLine> FLines;
  bool FOwnsObjects = false;
};

/// Objects whose published properties can be stored as text (see PropText.h).
class TPersistent : public TObject {
public:
  std::wstring ClassName() const override { return L"TPersistent"; }
  /// Lists the published properties, inherited ones first.
  virtual void GetPublishedProperties(TPropList& /*List*/) {}
};

/// Bits of TComponent::ComponentState.
enum TComponentStateFlag : unsigned {
  csLoading = 1,
  csReading = 2,
  csWriting = 4,
  csDestroying = 8,
  csDesigning = 16,
};

/// What TComponent::Notification reports.
enum class TOperation { opInsert, opRemove };

/// A component: owned by its owner (which frees it with itself), with a name
/// unique among the owner's components, a tag, loading and designing states,
/// and notification when a component it watches goes away.
class TComponent : public TPersistent {
public:
  /// A component owned by AOwner (null: owned by whoever made it, who frees it).
  explicit TComponent(TComponent* AOwner);
  std::wstring ClassName() const override { return L"TComponent"; }

  /// The owner; null without one.
  TComponent* Owner() const { return FOwner; }
  /// The component's name (may be empty).
  ///@{
  const std::wstring& Name() const { return FName; }
  /// Renames the component; raises EComponentError for a name that is not an
  /// identifier or one a sibling already has.
  void SetName(const std::wstring& NewName);
  ///@}
  /// A value of the program's own; the library never reads it.
  ///@{
  intptr_t Tag() const { return FTag; }
  void SetTag(intptr_t Value) { FTag = Value; }
  ///@}

  /// The state bits (TComponentStateFlag).
  unsigned ComponentState() const { return FComponentState; }
  /// True between BeginLoading and EndLoading.
  bool IsLoading() const { return (FComponentState & csLoading) != 0; }
  /// True in designing state: connecting then only checks settings.
  bool IsDesigning() const { return (FComponentState & csDesigning) != 0; }
  /// True once destruction has begun.
  bool IsDestroying() const { return (FComponentState & csDestroying) != 0; }
  /// Designing state of this component and of the components it owns.
  void SetDesigning(bool Value);
  /// Loading brackets, used while properties are read from a stream.
  void BeginLoading() { FComponentState |= csLoading | csReading; }
  /// Ends the loading bracket (without Loaded).
  void EndLoading() { FComponentState &= ~(csLoading | csReading); }
  /// End of loading: leaves the loading state. Descendants call it first, then
  /// act on the properties read meanwhile.
  virtual void Loaded();

  /// The number of components this one owns.
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  /// The owned component at Index; raises EListError for an index out of bounds.
  TComponent* Components(int Index) const;
  /// The owned component named AName (ASCII case ignored), or null.
  TComponent* FindComponent(const std::wstring& AName) const;

  /// Asks for a Notification(opRemove) when AComponent goes away.
  void FreeNotification(TComponent* AComponent);
  /// Undoes FreeNotification.
  void RemoveFreeNotification(TComponent* AComponent);

  void BeforeDestruction() override;

protected:
  ~TComponent() override;
  /// Marks the component as being destroyed; descendants that tear down in
  /// BeforeDestruction call it first.
  void Destroying() { FComponentState |= csDestroying; }
  /// Leaves the owner's list now, for a component whose disposal was put off:
  /// an owner being destroyed must not wait for it.
  void DetachFromOwner();
  /// AComponent was inserted or is going away (opRemove): descendants holding a
  /// pointer to it let go of it here.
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

/// True for an identifier: a letter or underscore, then letters, digits or underscores.
bool IsValidIdent(const std::wstring& S);

class TCollection;

/// An item of a TCollection, which owns it.
class TCollectionItem : public TPersistent {
public:
  /// Adds itself to ACollection when given.
  explicit TCollectionItem(TCollection* ACollection);
  std::wstring ClassName() const override { return L"TCollectionItem"; }
  /// The collection the item belongs to; null when detached.
  ///@{
  TCollection* Collection() const { return FCollection; }
  /// Moves the item to collection Value (null: detaches it).
  void SetCollection(TCollection* Value);
  ///@}
  /// The item's ID: unique in its collection, never reused.
  int ID() const { return FID; }
  /// The item's position in its collection; -1 when detached.
  int Index() const;

protected:
  ~TCollectionItem() override;
  /// Tells the collection that this item changed.
  void Changed(bool AllItems);

private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FID = 0;
};

/// Owned list of items. IDs are never reused within a collection; changes inside
/// BeginUpdate/EndUpdate brackets are reported once, at the outermost EndUpdate.
class TCollection : public TPersistent {
public:
  /// Makes one item of the collection's class (the argument: the collection, or null for a detached item).
  using TItemFactory = std::function<TCollectionItem*(TCollection*)>;
  /// An empty collection whose items AFactory makes.
  explicit TCollection(TItemFactory AFactory);
  std::wstring ClassName() const override { return L"TCollection"; }

  /// The number of items.
  int Count() const { return static_cast<int>(FItems.size()); }
  /// The item at Index; raises EListError for an index out of bounds.
  TCollectionItem* Items(int Index) const;
  /// A new item at the end, made by the factory; owned by the collection.
  TCollectionItem* Add();
  /// Frees the item at Index; raises EListError for an index out of bounds.
  void Delete(int Index);
  /// Descendants whose items stand for something outside let go of it here.
  virtual void Clear();
  /// The item with that ID, or null.
  TCollectionItem* FindItemID(int ID) const;
  /// Opens an update bracket: changes are reported once, at the outermost EndUpdate.
  void BeginUpdate();
  /// Closes an update bracket.
  void EndUpdate();
  /// The depth of open update brackets.
  int UpdateCount() const { return FUpdateCount; }
  /// Makes an item that belongs to no collection (used to learn an item's properties).
  TCollectionItem* CreateDetachedItem() { return FFactory(nullptr); }

protected:
  ~TCollection() override;
  /// Item is the changed item, or null when the whole collection changed.
  virtual void Update(TCollectionItem* /*Item*/) {}
  /// Item was added (Added) or is being removed; nothing here.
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
