// Counts the process's heap allocations, for proxy/bench/allocs: loaded with LD_PRELOAD, it
// forwards each call to glibc's own allocator and, when the process exits, writes one line to
// stderr:  ALLOCATIONS malloc=N calloc=N realloc=N aligned=N
// Not part of any build; the script compiles it with cc.
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static atomic_ulong mallocs, callocs, reallocs, aligned;

static void count(atomic_ulong* counter) {
    atomic_fetch_add_explicit(counter, 1, memory_order_relaxed);
}

void* malloc(size_t n) {
    count(&mallocs);
    return __libc_malloc(n);
}
void* calloc(size_t count_of, size_t n) {
    count(&callocs);
    return __libc_calloc(count_of, n);
}
void* realloc(void* p, size_t n) {
    count(&reallocs);
    return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
    count(&aligned);
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
    count(&aligned);
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
    count(&aligned);
    void* p = __libc_memalign(alignment, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }

__attribute__((destructor)) static void report(void) {
    char line[160];
    const int n = snprintf(line, sizeof line, "ALLOCATIONS malloc=%lu calloc=%lu realloc=%lu aligned=%lu\n",
                           atomic_load(&mallocs), atomic_load(&callocs), atomic_load(&reallocs),
                           atomic_load(&aligned));
    if (n > 0) (void)!write(2, line, (size_t)n);
}
