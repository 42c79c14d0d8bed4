/*
 * Keeps process-wide atomic counters of live COM objects per kind, outstanding references, held
 * sinks, group items, pending transactions, stream bytes, schedulers and server locks.
 * TSimObject's constructor, destructor, DoAddRef and DoRelease keep the object and reference
 * counts, while the detail functions let the other objects move the rest. SimResourceCounts
 * snapshots them all, and SimCanUnload compares the live ones with what the server keeps for its
 * own life.
 */
#include "SimCom.h"

#include "SimEnum.h"

namespace tovi::sim {

namespace {
// Indexed by the TSimObjectKind cast to int, and sized by Count_, so every kind must come before
// Count_.
std::atomic<long> GObjects[static_cast<int>(TSimObjectKind::Count_)];
std::atomic<long> GReferences{0};
std::atomic<long> GSinks{0};
std::atomic<long> GServerLocks{0};
std::atomic<long> GItems{0}, GPending{0}, GStreamBytes{0}, GSchedulers{0};
}  // namespace

long TSimResourceCounts::LiveObjects() const {
  long N = 0;
  for (int K = 0; K < static_cast<int>(TSimObjectKind::Count_); ++K)
    if (K != static_cast<int>(TSimObjectKind::ClassFactory)) N += Objects[K];
  return N;
}

TSimResourceCounts SimResourceCounts() {
  TSimResourceCounts R;
  for (int K = 0; K < static_cast<int>(TSimObjectKind::Count_); ++K) R.Objects[K] = GObjects[K].load();
  R.References = GReferences.load();
  R.Sinks = GSinks.load();
  R.Items = GItems.load();
  R.Pending = GPending.load();
  R.StreamBytes = GStreamBytes.load();
  R.Schedulers = GSchedulers.load();
  return R;
}

void SimLockServer(bool Lock) {
  if (Lock)
    ++GServerLocks;
  else
    --GServerLocks;
}

bool SimCanUnload(const TSimResourceCounts& Kept) {
  // Kept is the baseline the server holds for itself: with Kept counting one Server, one live
  // Server still allows unloading, while two do not.
  if (GServerLocks.load() > 0 || GSchedulers.load() > Kept.Schedulers) return false;
  for (int K = 0; K < static_cast<int>(TSimObjectKind::Count_); ++K)
    if (K != static_cast<int>(TSimObjectKind::ClassFactory) && GObjects[K].load() > Kept.Objects[K]) return false;
  return true;
}

namespace detail {
void CountSink(int Delta) { GSinks += Delta; }
void CountItems(long Delta) { GItems += Delta; }
void CountPending(long Delta) { GPending += Delta; }
void CountStreamBytes(long Delta) { GStreamBytes += Delta; }
void CountSchedulers(long Delta) { GSchedulers += Delta; }
}  // namespace detail

TSimObject::TSimObject(TSimObjectKind Kind) : FKind(Kind) {
  ++GObjects[static_cast<int>(FKind)];
  // The reference that FRefs starts with is counted here, so References tracks the sum of
  // reference counts over the non-factory objects.
  if (FKind != TSimObjectKind::ClassFactory) ++GReferences;
}

TSimObject::~TSimObject() { --GObjects[static_cast<int>(FKind)]; }

ULONG TSimObject::DoAddRef() {
  if (FKind != TSimObjectKind::ClassFactory) ++GReferences;
  return ++FRefs;
}

ULONG TSimObject::DoRelease() {
  if (FKind != TSimObjectKind::ClassFactory) --GReferences;
  ULONG R = --FRefs;
  // R holds the new count locally because FRefs is gone once the object is deleted.
  if (R == 0) delete this;
  return R;
}

TComPtr<IEnumConnectionPoints> SimCreateCPEnum(IConnectionPoint* Point) {
  using TCPEnum = TSimRefEnum<IEnumConnectionPoints, IID_IEnumConnectionPoints, IConnectionPoint>;
  // A one-element list, shared with any clones of the enumerator.
  auto Points = std::make_shared<const std::vector<TComPtr<IConnectionPoint>>>(1, TComPtr<IConnectionPoint>(Point));
  return TComPtr<IEnumConnectionPoints>::Attach(new TCPEnum(TSimObjectKind::ConnectionPointEnumerator, std::move(Points)));
}

FILETIME SimUtcNow() {
  FILETIME Ft;
  GetSystemTimeAsFileTime(&Ft);
  return Ft;
}

}  // namespace tovi::sim
