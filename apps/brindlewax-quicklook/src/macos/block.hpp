// Blocks laid out by the Blocks ABI, for blocks the extensions hand to the
// platform and blocks the platform hands to them.
#pragma once

#include <Block.h>

#include <new>
#include <utility>

#include "macos/objc.hpp"

extern "C" void* _NSConcreteStackBlock[];

namespace macos {

// The fixed head every block starts with.
struct BlockHead {
  void* isa;
  int flags;
  int reserved;
  void* invoke;
  const void* descriptor;
};

// Calls a block the platform lent us; `block` must not be null.
template <class R, class... A>
R call_block(Block* block, A... args) {
  auto* head = reinterpret_cast<BlockHead*>(block);
  return reinterpret_cast<R (*)(BlockHead*, A...)>(head->invoke)(head, args...);
}

// A block made on the stack whose captures C are a callable C++ object
// (`R operator()(A...)`). `_Block_copy` moves the captures into the heap copy,
// which from then on is their only holder; the last `_Block_release` of the
// heap copy destroys them. The stack block keeps only the moved-from shell.
template <class C, class R, class... A>
class StackBlock {
 public:
  explicit StackBlock(C captures)
      : head_{static_cast<void*>(_NSConcreteStackBlock), kHasCopyDispose, 0,
              reinterpret_cast<void*>(&invoke), &kDescriptor},
        captures_(std::move(captures)) {}
  StackBlock(const StackBlock&) = delete;
  StackBlock& operator=(const StackBlock&) = delete;

  // A heap copy owning the captures, as the platform's block type; the
  // caller releases it with _Block_release.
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
    auto* from = const_cast<StackBlock*>(static_cast<const StackBlock*>(src));
    new (&static_cast<StackBlock*>(dst)->captures_) C(std::move(from->captures_));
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

}  // namespace macos
