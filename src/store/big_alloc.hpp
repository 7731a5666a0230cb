// An allocator for the store's large arrays: big blocks are mapped directly and marked for
// transparent huge pages, so filling a store of millions of records takes a few hundred page
// faults instead of tens of thousands.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

// `Huge`: ask for huge pages by default. Where the kernel compacts memory for them on the fault
// (its defrag setting "madvise", the usual one), a fault can stall for as long as compaction
// takes once the page cache has filled memory, as after a scan of a large tree: arrays that live
// only for one call are better off without.
template <class T, bool Huge = true>
struct bigAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = bigAllocator<U, Huge>;
  };
  static constexpr size_t mappedBlockFrom = size_t{1} << 20;  // smaller blocks come from malloc
  static constexpr size_t hugePage = size_t{2} << 20;

  // Mappings are whole huge pages long, so that the kernel can place them on huge-page
  // boundaries and back all of them with huge pages.
  static size_t mappedLength(size_t bytes) { return (bytes + hugePage - 1) & ~(hugePage - 1); }

  bigAllocator() = default;
  template <class U>
  bigAllocator(const bigAllocator<U, Huge> &) {}

  // `hugePages`: ask for them. Memory that fills slowly, a little at a time, is better off
  // without: a huge page is resident whole from its first byte.
  T *allocate(size_t n, bool hugePages = Huge) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < mappedBlockFrom) {
      void *p = std::malloc(bytes == 0 ? 1 : bytes);
      if (p == nullptr) throw std::bad_alloc();
      return static_cast<T *>(p);
    }
    if (bytes > SIZE_MAX - hugePage) throw std::bad_alloc();
    void *p = ::mmap(nullptr, mappedLength(bytes), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Advice only: without huge pages it still works.
    ::madvise(p, mappedLength(bytes), hugePages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#endif
    return static_cast<T *>(p);
  }

  void deallocate(T *p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < mappedBlockFrom) {
      std::free(p);
    } else {
      ::munmap(p, mappedLength(bytes));
    }
  }

  // An element made without a value is left as it comes (default-initialised, as in an array):
  // the arrays are written before they are read, and zeroing them first would cost a pass.
  template <class U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const bigAllocator<U, Huge> &) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const bigAllocator<U, Huge> &) const noexcept {
    return false;
  }
};
