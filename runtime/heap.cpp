// The heap services of the format libraries: large blocks (bitmaps and
// whole-picture work buffers) with a bounded reserve of recently freed ones,
// and the trim that ends every instance's release, which keeps free heap
// memory within the same reserve.
//
// Every release trims the heap, so without a reserve each picture's large
// buffers are fresh memory: a page fault and the kernel's clearing for every
// page, which costs more than the whole decode of an ordinary 640 x 400
// picture. A few freed blocks, at most ZARVEL_HEAP_RESERVE bytes together,
// stay mapped for the next picture; the rest of the heap is trimmed as
// before. The blocks are separate mappings, so a kept block never pins the
// heap and the trim still returns everything else.
#include <zarvel/zvrt.h>

#include <malloc.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Under AddressSanitizer every block is an exact malloc block and none is
// kept: the sanitizer then sees every byte past the end, every use after
// free and every leak.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kExactBlocks = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kExactBlocks = true;
#else
constexpr bool kExactBlocks = false;
#endif
#else
constexpr bool kExactBlocks = false;
#endif

// Measured (bench_ordinary, bench_jpeg): 8 MiB already holds every buffer of
// a 640 x 400 or 1024 x 1024 picture; nothing between that and 64 MiB helps
// more, and 64 MiB holds the 48 MiB bitmap of a 4096 x 4096 24-bit picture,
// a sixth of its decode.
constexpr size_t kDefaultReserve = size_t{64} << 20;
constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;
// Below this a block comes from malloc: the heap keeps such sizes warm well
// enough, and a mapping of its own would cost a system call each time.
constexpr size_t kMappedMin = size_t{16} << 10;
// An instance has up to five buffers this large (MAG's decoder: the record,
// both flag buffers, the work picture and the bitmap); a few more let two
// pictures of different sizes alternate.
constexpr size_t kKeptBlocks = 8;
constexpr uint64_t kMagic = 0x5A564C4152474542ULL;

// Right in front of every block's data; 64 bytes keep the data cache-line
// aligned. A mapped block's head is at the end of a page of its own before
// the data, so that a buffer of whole huge pages takes no more of them.
struct alignas(64) BlockHead {
    uint64_t magic;
    void* base;      // the malloc block; the data for a mapped block
    size_t capacity; // data bytes of a mapped block; 0 for a malloc block
    size_t bytes;    // a malloc block's size, head included
};
static_assert(sizeof(BlockHead) == 64);

struct Kept {
    void* data;
    size_t capacity;
};

struct Reserve {
    std::mutex lock;
    Kept blocks[kKeptBlocks]; // most recently freed first
    size_t count = 0;
    size_t bytes = 0;
};

Reserve& reserve()
{
    static Reserve r;
    return r;
}

size_t parseReserve()
{
    const char* text = std::getenv("ZARVEL_HEAP_RESERVE");
    if (!text || *text < '0' || *text > '9') return kDefaultReserve;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno || *end) return kDefaultReserve;
    return static_cast<size_t>(std::min<unsigned long long>(value, SIZE_MAX / 2));
}

size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// A mapping of the head page and capacity data bytes; returns the data.
// Large data starts on a 2 MiB boundary and is offered to transparent huge
// pages whole: a bitmap of tens of megabytes then costs a few faults.
void* mapBlock(size_t capacity)
{
    size_t align = capacity >= kHugePage ? kHugePage : kPage;
    size_t span = capacity + align; // the head page and the data, wherever the alignment falls
    void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    uintptr_t raw = reinterpret_cast<uintptr_t>(p);
    uintptr_t data = (raw + kPage + align - 1) & ~(uintptr_t{align} - 1);
    uintptr_t head = data - kPage;
    if (head > raw) munmap(p, head - raw);
    if (raw + span > data + capacity) munmap(reinterpret_cast<void*>(data + capacity), raw + span - data - capacity);
#ifdef MADV_HUGEPAGE
    if (align == kHugePage) madvise(reinterpret_cast<void*>(data), capacity, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(data);
}

void unmapBlock(void* data, size_t capacity) { munmap(static_cast<BYTE*>(data) - kPage, kPage + capacity); }

// A kept block of at least capacity bytes and not more than twice that,
// the smallest such; removed from the reserve. Null when none fits.
void* takeKept(size_t capacity, size_t* got)
{
    Reserve& r = reserve();
    std::lock_guard<std::mutex> guard(r.lock);
    size_t best = r.count;
    for (size_t i = 0; i < r.count; ++i) {
        size_t c = r.blocks[i].capacity;
        if (c >= capacity && c / 2 <= capacity && (best == r.count || c < r.blocks[best].capacity)) best = i;
    }
    if (best == r.count) return nullptr;
    Kept k = r.blocks[best];
    std::memmove(&r.blocks[best], &r.blocks[best + 1], (r.count - best - 1) * sizeof(Kept));
    --r.count;
    r.bytes -= k.capacity;
    *got = k.capacity;
    return k.data;
}

// Keeps a freed mapping in the reserve, dropping the oldest kept blocks
// until the reserve's bound holds; what is not kept is unmapped.
void keepOrUnmap(void* data, size_t capacity)
{
    Kept dropped[kKeptBlocks + 1];
    size_t nDropped = 0;
    if (capacity > ZarvelHeapReserve()) {
        dropped[nDropped++] = {data, capacity};
    } else {
        Reserve& r = reserve();
        std::lock_guard<std::mutex> guard(r.lock);
        if (r.count == kKeptBlocks) dropped[nDropped++] = r.blocks[--r.count];
        std::memmove(&r.blocks[1], &r.blocks[0], r.count * sizeof(Kept));
        r.blocks[0] = {data, capacity};
        ++r.count;
        r.bytes += capacity;
        if (nDropped) r.bytes -= dropped[0].capacity;
        while (r.bytes > ZarvelHeapReserve()) {
            dropped[nDropped] = r.blocks[--r.count];
            r.bytes -= dropped[nDropped++].capacity;
        }
    }
    for (size_t i = 0; i < nDropped; ++i) unmapBlock(dropped[i].data, dropped[i].capacity);
}

[[maybe_unused]] size_t keptBytes()
{
    Reserve& r = reserve();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.bytes;
}

// Blocks below kMappedMin freed by this thread, kept for its next picture:
// identification alone makes and frees an instance record and a stream
// buffer of several kilobytes in each format library it asks, and the heap
// would sort its small free chunks again (malloc_consolidate) for every one
// of them. At most kCachedSmall blocks, so at most 128 KiB a thread.
constexpr size_t kCachedSmall = 8;

struct SmallCache {
    void* blocks[kCachedSmall] = {};
    size_t sizes[kCachedSmall] = {}; // bytes of each block, head included
    size_t count = 0;
    ~SmallCache()
    {
        for (size_t i = 0; i < count; ++i) std::free(blocks[i]);
    }
};

SmallCache& smallCache()
{
    thread_local SmallCache cache;
    return cache;
}

// A cached block of at least bytes and at most twice that, removed from the cache.
void* takeSmall(size_t bytes, size_t* got)
{
    SmallCache& c = smallCache();
    for (size_t i = 0; i < c.count; ++i) {
        if (c.sizes[i] < bytes || c.sizes[i] / 2 > bytes) continue;
        void* block = c.blocks[i];
        *got = c.sizes[i];
        --c.count;
        c.blocks[i] = c.blocks[c.count];
        c.sizes[i] = c.sizes[c.count];
        return block;
    }
    return nullptr;
}

void keepOrFreeSmall(void* base, size_t bytes)
{
    SmallCache& c = smallCache();
    if (c.count == kCachedSmall) {
        std::free(c.blocks[0]); // the oldest
        std::memmove(&c.blocks[0], &c.blocks[1], (kCachedSmall - 1) * sizeof(void*));
        std::memmove(&c.sizes[0], &c.sizes[1], (kCachedSmall - 1) * sizeof(size_t));
        --c.count;
    }
    c.blocks[c.count] = base;
    c.sizes[c.count] = bytes;
    ++c.count;
}

void* fromMalloc(size_t n, int zeroed)
{
    size_t bytes = roundUp(n + sizeof(BlockHead), alignof(BlockHead));
    void* base = kExactBlocks ? nullptr : takeSmall(bytes, &bytes);
    if (!base) base = std::aligned_alloc(alignof(BlockHead), bytes);
    if (!base) return nullptr;
    if (zeroed) std::memset(static_cast<BlockHead*>(base) + 1, 0, n);
    auto* head = static_cast<BlockHead*>(base);
    *head = {kMagic, base, 0, bytes};
    return head + 1;
}

constexpr unsigned kCountEvery = 16;

struct HeapWatch {
    std::atomic<uintptr_t> endAtCount{0};
    std::atomic<unsigned> releases{0};
};

HeapWatch& heapWatch()
{
    static HeapWatch w;
    return w;
}

// The main heap's end: the program break moves only when the heap grows or
// a trim gives its top back, and reading it is no system call.
uintptr_t heapEnd() { return reinterpret_cast<uintptr_t>(sbrk(0)); }

void rememberHeapEnd() { heapWatch().endAtCount.store(heapEnd(), std::memory_order_relaxed); }

[[maybe_unused]] bool heapMayHoldMore()
{
    HeapWatch& w = heapWatch();
    if (heapEnd() != w.endAtCount.load(std::memory_order_relaxed)) return true;
    return w.releases.fetch_add(1, std::memory_order_relaxed) % kCountEvery == kCountEvery - 1;
}

} // namespace

extern "C" {

size_t ZarvelHeapReserve(void)
{
    static const size_t bytes = parseReserve();
    return bytes;
}

void* ZarvelLargeAlloc(size_t n, int zeroed)
{
    if (n > SIZE_MAX / 4) return nullptr; // no mapping can be that large, and no sum below wraps
    if (kExactBlocks || n + sizeof(BlockHead) < kMappedMin) return fromMalloc(n, zeroed);
    size_t capacity = roundUp(n, n >= kHugePage ? kHugePage : kPage);
    size_t got = 0;
    void* data = takeKept(capacity, &got);
    bool recycled = data != nullptr;
    if (!data) {
        data = mapBlock(capacity);
        if (!data) return nullptr;
        got = capacity;
    }
    auto* head = static_cast<BlockHead*>(data) - 1;
    *head = {kMagic, data, got, 0};
    // A fresh mapping reads as zeros already; only a kept block is cleared.
    if (zeroed && recycled) std::memset(data, 0, n);
    return data;
}

void ZarvelLargeFree(void* p)
{
    if (!p) return;
    BlockHead* head = static_cast<BlockHead*>(p) - 1;
    if (head->magic != kMagic) std::abort();
    head->magic = 0;
    if (head->capacity == 0 && kExactBlocks)
        std::free(head->base);
    else if (head->capacity == 0)
        keepOrFreeSmall(head->base, head->bytes);
    else
        keepOrUnmap(p, head->capacity);
}

// The heap is trimmed unless what it holds free fits in the room the kept
// blocks leave in the reserve: the small buffers of the next picture (and
// libjpeg's and libpng's working memory) are then warm too, and the process
// still holds at most the reserve beyond what it holds in use. The free
// count includes memory an earlier trim returned already, so it errs on the
// side of trimming.
//
// Counting the free memory (mallinfo2) walks every bin of every arena, a
// large share of a small picture's cost, so it is done only when the heap
// may hold more: when its end moved since the last count or trim, and
// otherwise every kCountEvery-th release, for memory that was in use at the
// last count and has been freed since within the same extent.
void ZarvelHeapMin(void)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    const size_t limit = ZarvelHeapReserve();
    if (!kExactBlocks && limit > 0) {
        if (!heapMayHoldMore()) return;
        const size_t kept = keptBytes();
        const struct mallinfo2 heap = mallinfo2();
        if (kept <= limit && heap.fordblks <= limit - kept) {
            rememberHeapEnd();
            return;
        }
    }
#endif
#ifndef __EMSCRIPTEN__ // a WebAssembly memory never shrinks: nothing to give back
    malloc_trim(0);
#endif
    rememberHeapEnd();
}

} // extern "C"
