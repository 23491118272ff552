/*
 * Carries store calls over to the brain thread. A method packs copies of its arguments into a
 * closure and hands it to _Call with the result to return if the call is abandoned; _Call runs the
 * closure through DoVoidFuncSync and brings the answer back in a shared cell. Output vectors
 * travel as shared copies that are moved to the caller after completion, and visitors are wrapped
 * so that they can be switched off when the caller leaves. The context operations bypass this path
 * and answer directly.
 */
#include "core/key_storage_proxy.h"

#include <mutex>

#include "core/base_brain.h"

namespace Storage {

KeyStorageProxy::KeyStorageProxy(std::shared_ptr<IKeyStorage> storage, Core::BaseBrain& brain)
    : _brain(brain), _storage(std::move(storage)) {}

std::shared_ptr<IKeyStorage> CreateKeyStorageProxy(std::shared_ptr<IKeyStorage> storage, Core::BaseBrain& brain) {
  return std::make_shared<KeyStorageProxy>(std::move(storage), brain);
}

// op is kept in a non-mutable closure, so it must be callable as const; the lambdas below
// therefore pass their captures on without moving them out.
template <class R, class Op>
R KeyStorageProxy::_Call(R givenUp, Op op) const {
  // The closure owns the store, the arguments and the result cell: a call that runs after its
  // caller has given up writes only into these.
  auto cell = std::make_shared<R>(givenUp);
  // A local copy, so the closure captures the store and not this proxy.
  std::shared_ptr<IKeyStorage> storage = _storage;
  const bool done = _brain.DoVoidFuncSync([storage, cell, op = std::move(op)] { *cell = op(*storage); });
  // When the call did not complete the cell must not be read, since the closure may be writing it
  // on the brain thread at that moment.
  return done ? *cell : givenUp;
}

ContextAutoRemover KeyStorageProxy::SetScopedContext(std::shared_ptr<OperationInfo>) {
  return ContextAutoRemover(*this, false);
}
std::shared_ptr<OperationInfo> KeyStorageProxy::GetContext() const { return nullptr; }
bool KeyStorageProxy::SetContext(std::shared_ptr<OperationInfo>) { return false; }
void KeyStorageProxy::RemoveContext() {}

std::shared_ptr<const ValueBase> KeyStorageProxy::GetAnyTypeValue(const std::wstring& key) const {
  return _Call(std::shared_ptr<const ValueBase>(), [key](IKeyStorage& s) { return s.GetAnyTypeValue(key); });
}

bool KeyStorageProxy::GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& values,
                                               const std::wstring& typeId) const {
  using Out = std::vector<std::shared_ptr<const ValueBase>>;
  struct Result {
    bool ok = false;
    std::shared_ptr<Out> out;
  };
  // Starts as a copy of the caller's vector, so the store works on the same contents as in a
  // direct call. With one element passed in and a timeout, r.out is null and that one element
  // stays in place.
  auto out = std::make_shared<Out>(values);
  Result r = _Call(Result{false, nullptr}, [out, typeId](IKeyStorage& s) {
    const bool ok = s.GetAnyTypeValuesByTypeId(*out, typeId);
    return Result{ok, out};
  });
  // Depends on completion, not on ok: a store that ran and answered false still hands back its
  // vector.
  if (r.out) values = std::move(*r.out);
  return r.ok;
}

bool KeyStorageProxy::GetValuesByTypeId(std::vector<SetValuesArgItem>& items, const std::wstring& typeId) {
  using Out = std::vector<SetValuesArgItem>;
  struct Result {
    bool ok = false;
    std::shared_ptr<Out> out;
  };
  auto out = std::make_shared<Out>(items);
  Result r = _Call(Result{false, nullptr}, [out, typeId](IKeyStorage& s) {
    const bool ok = s.GetValuesByTypeId(*out, typeId);
    return Result{ok, out};
  });
  if (r.out) items = std::move(*r.out);
  return r.ok;
}

// False does not prove that nothing was written: a call abandoned while queued can still store the
// value later.
bool KeyStorageProxy::SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                                      std::shared_ptr<OperationInfo> operation) {
  return _Call(false, [key, value, operation](IKeyStorage& s) { return s.SetAnyTypeValue(key, value, operation); });
}

bool KeyStorageProxy::SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> operation) {
  return _Call(false, [items = std::move(items), operation](IKeyStorage& s) { return s.SetValues(items, operation); });
}

bool KeyStorageProxy::SetAnyTypeValueWithoutNotification(const std::wstring& key,
                                                         std::shared_ptr<const ValueBase> value) {
  return _Call(false, [key, value](IKeyStorage& s) { return s.SetAnyTypeValueWithoutNotification(key, value); });
}

uint64_t KeyStorageProxy::SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) {
  return _Call(kNoSubscription, [key, callback = std::move(callback)](IKeyStorage& s) {
    return s.SubscribeValueChangedByKey(key, callback);
  });
}

uint64_t KeyStorageProxy::SubscribeValueChangedByType(const std::wstring& typeId, ValueChangedCallback callback) {
  return _Call(kNoSubscription, [typeId, callback = std::move(callback)](IKeyStorage& s) {
    return s.SubscribeValueChangedByType(typeId, callback);
  });
}

uint64_t KeyStorageProxy::SubscribeAnyValueChanged(ValueChangedCallback callback) {
  return _Call(kNoSubscription,
               [callback = std::move(callback)](IKeyStorage& s) { return s.SubscribeAnyValueChanged(callback); });
}

bool KeyStorageProxy::UnsubscribeValueChanged(uint64_t id) {
  return _Call(false, [id](IKeyStorage& s) { return s.UnsubscribeValueChanged(id); });
}

// uint64_t{0} fixes R; a plain 0 would make it int and narrow the store's answer.
uint64_t KeyStorageProxy::GetSize() const {
  return _Call(uint64_t{0}, [](IKeyStorage& s) { return s.GetSize(); });
}

bool KeyStorageProxy::IsEmpty() const {
  return _Call(true, [](IKeyStorage& s) { return s.IsEmpty(); });
}

// _Call needs a result it can store, so the void operation returns a dummy true, which is dropped;
// the caller is not told whether the deletion completed.
void KeyStorageProxy::DeleteEverything() {
  _Call(true, [](IKeyStorage& s) {
    s.DeleteEverything();
    return true;
  });
}

void KeyStorageProxy::DeleteAllValues() {
  _Call(true, [](IKeyStorage& s) {
    s.DeleteAllValues();
    return true;
  });
}

namespace {

// A visitor that runs only while its caller waits: once the caller has returned (given up),
// the late run stops before the next value. The lock makes the caller wait for a visit in
// progress, so none outlives the caller's frame.
class GuardedVisitor {
 public:
  explicit GuardedVisitor(ValueVisitor visitor) : _state(std::make_shared<State>()) {
    _state->visitor = std::move(visitor);
  }
  ~GuardedVisitor() {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->visitor = nullptr;
  }
  // The returned function shares _state and not this object, so it may be called after the
  // destructor has run; it then finds no visitor and returns false.
  ValueVisitor Visitor() const {
    return [state = _state](const std::wstring& key, std::shared_ptr<const ValueBase> value) {
      std::lock_guard<std::mutex> lock(state->mutex);
      return state->visitor ? state->visitor(key, std::move(value)) : false;
    };
  }

 private:
  struct State {
    std::mutex mutex;
    ValueVisitor visitor;
  };
  std::shared_ptr<State> _state;
};

}  // namespace

void KeyStorageProxy::ForEach(ValueVisitor visitor) const {
  // Must be a local that outlives the _Call: its destructor at the end of this method is what
  // switches the visitor off.
  GuardedVisitor guarded(std::move(visitor));
  _Call(true, [visit = guarded.Visitor()](IKeyStorage& s) {
    s.ForEach(visit);
    return true;
  });
}

void KeyStorageProxy::ForEachWithType(const std::wstring& typeId, ValueVisitor visitor) const {
  GuardedVisitor guarded(std::move(visitor));
  _Call(true, [typeId, visit = guarded.Visitor()](IKeyStorage& s) {
    s.ForEachWithType(typeId, visit);
    return true;
  });
}

}  // namespace Storage
