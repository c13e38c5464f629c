// The heap record behind every callback.
//
// A `CallbackState` carries a reference count and three functions filled in
// by the code that binds: invoke runs the call, destroy frees the state with
// its bound arguments, and query_cancellation answers whether the call can
// still do anything. The bound function and arguments follow these fields in
// the same allocation. There is no virtual table: each kind of binding
// supplies its own triple.

#ifndef BASE_FUNCTIONAL_CALLBACK_STATE_H_
#define BASE_FUNCTIONAL_CALLBACK_STATE_H_

#include <atomic>
#include <cstdint>

namespace base {

// The question asked of a callback's cancellation query.
enum class CancelQueryKind : int32_t {
  // Is the call certainly cancelled?
  kAskIsCancelled = 0,
  // May the call still do something?
  kAskMightBeValid = 1,
};

class CallbackState;

// The query of callbacks that cannot be cancelled: never cancelled, always
// possibly valid. Callers recognise it by address and skip the call.
bool CallbackNeverCancelled(const CallbackState* state, CancelQueryKind kind);

// Reference count and function triple of one bound call.
class CallbackState {
 public:
  // Type-erased invoke function; callers cast it back to
  // R (*)(CallbackState*, Args&&...) for the callback's signature.
  using InvokeFunction = void (*)();
  using DestroyFunction = void (*)(CallbackState*);
  using QueryFunction = bool (*)(const CallbackState*, CancelQueryKind);

  // One reference, held by the creator.
  CallbackState(InvokeFunction invoke, DestroyFunction destroy)
      : CallbackState(invoke, destroy, &CallbackNeverCancelled) {}
  CallbackState(InvokeFunction invoke, DestroyFunction destroy, QueryFunction query)
      : invoke_(invoke), destroy_(destroy), query_cancellation_(query) {}

  CallbackState(const CallbackState&) = delete;
  CallbackState& operator=(const CallbackState&) = delete;

  // Adds a reference; traps when the state is already dead or dying.
  void AddRef();
  // Drops a reference; the last one destroys the state on this thread.
  void Release();

  InvokeFunction invoke() const { return invoke_; }
  QueryFunction query_cancellation() const { return query_cancellation_; }

 protected:
  // Only the destroy function deletes a state, as its concrete type.
  ~CallbackState() = default;

 private:
  std::atomic<int32_t> ref_count_{1};
  InvokeFunction invoke_;
  DestroyFunction destroy_;
  QueryFunction query_cancellation_;
};

}  // namespace base

#endif  // BASE_FUNCTIONAL_CALLBACK_STATE_H_
