// Blocks laid out by the Blocks ABI: calling blocks others lend us, and
// blocks with C++ captures made on the stack for others to copy.
#pragma once

#include <Block.h>

#include <new>
#include <type_traits>
#include <utility>

#include "objc_toolkit/runtime.hpp"

extern "C" void* _NSConcreteStackBlock[];

namespace objc_kit {

// The opaque type of block parameters (encoded "@?").
struct Block;

// The fixed head every block starts with.
struct BlockHead {
  void* isa;
  int flags;
  int reserved;
  void* invoke;
  const void* descriptor;
};

// Calls `block`, which must not be null, as a block returning R.
template <class R, class... A>
R call_block(const void* block, A... args) {
  auto* head = static_cast<BlockHead*>(const_cast<void*>(block));
  return reinterpret_cast<R (*)(BlockHead*, A...)>(head->invoke)(head, args...);
}

// A block made on the stack whose captures C are a callable C++ object
// (`R operator()(A...)`). Whoever receives the block may `_Block_copy` it any
// number of times while it is alive, so each heap copy copy-constructs the
// captures and owns its own; the last `_Block_release` of a heap copy
// destroys them, and the stack block's own captures go with it. Captures
// that hold something large share it (a shared_ptr) rather than copy it.
template <class C, class R, class... A>
class StackBlock {
  static_assert(std::is_copy_constructible_v<C>,
                "every _Block_copy of the stack block needs captures of its own");

 public:
  explicit StackBlock(C captures)
      : head_{static_cast<void*>(_NSConcreteStackBlock), kHasCopyDispose, 0,
              reinterpret_cast<void*>(&invoke), &kDescriptor},
        captures_(std::move(captures)) {}
  StackBlock(const StackBlock&) = delete;
  StackBlock& operator=(const StackBlock&) = delete;

  // A heap copy with captures of its own; the caller releases it with
  // _Block_release.
  Block* copy_to_heap() {
    void* heap = _Block_copy(this);
    if (heap == nullptr) fatal("_Block_copy returned no block");
    return static_cast<Block*>(heap);
  }

  Block* get() { return reinterpret_cast<Block*>(this); }

 private:
  struct Descriptor {
    unsigned long reserved;
    unsigned long size;
    void (*copy)(void*, const void*);
    void (*dispose)(const void*);
  };
  static constexpr int kHasCopyDispose = 1 << 25;

  static R invoke(StackBlock* self, A... args) { return self->captures_(args...); }
  static void copy(void* dst, const void* src) {
    new (&static_cast<StackBlock*>(dst)->captures_)
        C(static_cast<const StackBlock*>(src)->captures_);
  }
  static void dispose(const void* block) {
    const_cast<StackBlock*>(static_cast<const StackBlock*>(block))->captures_.~C();
  }
  static const Descriptor kDescriptor;

  BlockHead head_;
  C captures_;
};

template <class C, class R, class... A>
const typename StackBlock<C, R, A...>::Descriptor StackBlock<C, R, A...>::kDescriptor{
    0, sizeof(StackBlock<C, R, A...>), &StackBlock<C, R, A...>::copy,
    &StackBlock<C, R, A...>::dispose};

}  // namespace objc_kit
