// Node storage for the receive queue.  A burst of arrivals (a thousand
// slaves announcing themselves at once) can queue hundreds of messages for
// a moment; from the heap their nodes would stay resident for the daemon's
// life, held there by whatever was allocated between them.  Here they live
// in a region reserved for the most the queue may hold: its pages are
// touched only as nodes are taken, and go back to the system whenever the
// queue drains.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <new>

// Trivially destructible on purpose: the region lasts as long as the
// process, so that a container destroyed at exit may still give its nodes
// back, whatever the order of the static destructors.
class nodearena {
public:
    explicit constexpr nodearena(std::size_t capacity) : capacity_(capacity) {}
    nodearena(const nodearena &) = delete;
    nodearena &operator=(const nodearena &) = delete;

    // One node.  The first request sets the node size and reserves the
    // region; a larger request, or one when the region is full or could not
    // be reserved, is served by the heap.
    void *take(std::size_t size)
    {
        if (slot_ == 0)
            reserve(size);
        if (size > slot_ || base_ == nullptr)
            return ::operator new(size);
        ++live_;
        if (free_ != nullptr) {
            freenode *n = free_;
            free_ = n->next;
            return n;
        }
        if (touched_ < capacity_)
            return base_ + slot_ * touched_++;
        --live_;
        return ::operator new(size);
    }

    void give(void *p) noexcept
    {
        if (!inside(p)) {
            ::operator delete(p);
            return;
        }
        free_ = ::new (p) freenode{free_};
        if (--live_ == 0)
            release();
    }

    bool inside(const void *p) const noexcept
    {
        const auto *b = static_cast<const std::byte *>(p);
        return base_ != nullptr && b >= base_ && b < base_ + slot_ * capacity_;
    }
    const void *region() const noexcept { return base_; }
    std::size_t regionsize() const noexcept { return slot_ * capacity_; }
    std::size_t keptsize() const noexcept { return kept_; }

private:
    struct freenode {
        freenode *next;
    };

    void reserve(std::size_t nodesize) noexcept
    {
        constexpr std::size_t align = alignof(std::max_align_t);
        slot_ = (std::max(nodesize, sizeof(freenode)) + align - 1) / align * align;
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        kept_ = (KEPT_BYTES + page - 1) / page * page;
        void *p = mmap(nullptr, slot_ * capacity_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<std::byte *>(p);
    }

    // Every node is back: nodes are taken from the start once more, and the
    // pages touched past the first few, which a queue of everyday length
    // keeps using, are returned (they read as zero when touched again).
    void release() noexcept
    {
        if (slot_ * touched_ > kept_)
            madvise(base_ + kept_, slot_ * touched_ - kept_, MADV_DONTNEED);
        touched_ = 0;
        free_ = nullptr;
    }

    static constexpr std::size_t KEPT_BYTES = std::size_t{16} * 1024;

    std::size_t capacity_;
    std::size_t slot_ = 0;
    std::size_t kept_ = 0;  // bytes at the start of the region never returned
    std::byte *base_ = nullptr;
    std::size_t touched_ = 0;  // slots handed out since the last release
    std::size_t live_ = 0;     // of them, not yet given back
    freenode *free_ = nullptr;
};

// A standard allocator over one arena, for a node-based container whose
// nodes are all of one size.
template <class T, nodearena &arena>
struct arenaallocator {
    using value_type = T;
    arenaallocator() noexcept = default;
    template <class U>
    arenaallocator(const arenaallocator<U, arena> &) noexcept
    {
    }
    template <class U>
    struct rebind {
        using other = arenaallocator<U, arena>;
    };
    T *allocate(std::size_t n) { return static_cast<T *>(arena.take(n * sizeof(T))); }
    void deallocate(T *p, std::size_t) noexcept { arena.give(p); }
    friend bool operator==(const arenaallocator &, const arenaallocator &) noexcept { return true; }
};
