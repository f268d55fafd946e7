// Preloaded into the tool by bench/run: counts the heap calls and the clock
// reads made while the tool's main runs, by the object whose code made each
// call (the tool itself, the C library, anything else).
//
// The heap functions forward to the C library's own entry points, never to
// dlsym: dlsym may itself allocate, and would then recurse into us before it
// has an answer. Calls made inside the C library still reach us, because the
// library calls its allocator through the symbol table precisely so that it
// can be replaced like this.
//
// At the end of main (or at exit, if main never returns) one line of JSON
// goes to the file named by ISP51_BENCH_COUNTS.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <time.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t n, size_t size) noexcept;
void* __libc_realloc(void* p, size_t size) noexcept;
void __libc_free(void* p) noexcept;
void* __libc_memalign(size_t align, size_t size) noexcept;
}

namespace {

enum Origin { kTool, kLibc, kOther, kOrigins };
const char* const kOriginNames[kOrigins] = {"tool", "libc", "other"};

enum Phase { kBefore, kMain, kAfter, kPhases };
const char* const kPhaseNames[kPhases] = {"before_main", "main", "after_main"};

struct Counts {
    unsigned long allocs[kOrigins];
    unsigned long long alloc_bytes[kOrigins];
    unsigned long frees[kOrigins];
    unsigned long clock_reads[kOrigins];
    unsigned long long largest[kOrigins];
};

// Plain zero-initialised statics: the allocator is called before any
// constructor of ours has run.
Counts g_counts[kPhases];
volatile int g_phase = kBefore;
bool g_written = false;

struct Range {
    uintptr_t lo, hi;
    Origin origin;
};
Range g_ranges[64];
int g_range_count = 0;
bool g_ranges_ready = false;

int (*g_real_main)(int, char**, char**) = nullptr;
int (*g_real_clock_gettime)(clockid_t, timespec*) = nullptr;

int note_object(dl_phdr_info* info, size_t, void*)
{
    // The first object is the program; the C library is known by its name.
    const char* name = info->dlpi_name ? info->dlpi_name : "";
    Origin origin = kOther;
    if (g_range_count == 0 && name[0] == '\0')
        origin = kTool;
    else if (std::strstr(name, "/libc.so") || std::strncmp(name, "libc.so", 7) == 0)
        origin = kLibc;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X))
            continue;
        if (g_range_count == static_cast<int>(sizeof g_ranges / sizeof g_ranges[0]))
            return 1;
        const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        g_ranges[g_range_count++] = {lo, lo + ph.p_memsz, origin};
    }
    return 0;
}

Origin origin_of(const void* return_address)
{
    const auto a = reinterpret_cast<uintptr_t>(return_address);
    for (int i = 0; i < g_range_count; ++i)
        if (a >= g_ranges[i].lo && a < g_ranges[i].hi)
            return g_ranges[i].origin;
    return kOther;
}

void count_alloc(const void* caller, size_t size)
{
    Counts& c = g_counts[g_phase];
    const Origin o = g_ranges_ready ? origin_of(caller) : kOther;
    ++c.allocs[o];
    c.alloc_bytes[o] += size;
    if (size > c.largest[o])
        c.largest[o] = size;
}

void count_free(const void* caller, const void* p)
{
    if (p)
        ++g_counts[g_phase].frees[g_ranges_ready ? origin_of(caller) : kOther];
}

// The report is put together by hand: nothing on the way out may allocate
// or it would count itself.
struct Out {
    char buf[4096];
    size_t len = 0;

    void text(const char* t)
    {
        for (; *t && len < sizeof buf; ++t)
            buf[len++] = *t;
    }
    void number(unsigned long long v)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n > 0 && len < sizeof buf)
            buf[len++] = digits[--n];
    }
};

void write_counts()
{
    if (g_written)
        return;
    g_written = true;
    const char* path = getenv("ISP51_BENCH_COUNTS");
    if (!path || !*path)
        return;
    Out out;
    out.text("{");
    for (int ph = 0; ph < kPhases; ++ph) {
        const Counts& c = g_counts[ph];
        out.text(ph ? ", \"" : "\"");
        out.text(kPhaseNames[ph]);
        out.text("\": {");
        const struct {
            const char* name;
            const unsigned long long* wide;
            const unsigned long* narrow;
        } fields[] = {
            {"allocs", nullptr, c.allocs},
            {"alloc_bytes", c.alloc_bytes, nullptr},
            {"largest_alloc", c.largest, nullptr},
            {"frees", nullptr, c.frees},
            {"clock_reads", nullptr, c.clock_reads},
        };
        for (size_t f = 0; f < sizeof fields / sizeof fields[0]; ++f) {
            out.text(f ? ", \"" : "\"");
            out.text(fields[f].name);
            out.text("\": {");
            for (int o = 0; o < kOrigins; ++o) {
                out.text(o ? ", \"" : "\"");
                out.text(kOriginNames[o]);
                out.text("\": ");
                out.number(fields[f].wide ? fields[f].wide[o] : fields[f].narrow[o]);
            }
            out.text("}");
        }
        out.text("}");
    }
    out.text("}\n");
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < out.len) {
        const ssize_t n = write(fd, out.buf + done, out.len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

int main_hook(int argc, char** argv, char** envp)
{
    g_phase = kMain;
    const int status = g_real_main(argc, argv, envp);
    g_phase = kAfter;
    write_counts();
    return status;
}

__attribute__((constructor)) void start()
{
    dl_iterate_phdr(note_object, nullptr);
    g_ranges_ready = true;
    g_real_clock_gettime =
        reinterpret_cast<int (*)(clockid_t, timespec*)>(dlsym(RTLD_NEXT, "clock_gettime"));
}

// A main that ends in exit() never comes back to main_hook.
__attribute__((destructor)) void stop()
{
    write_counts();
}

} // namespace

extern "C" {

int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(),
                      void (*fini)(), void (*rtld_fini)(), void* stack_end)
{
    using Start = int (*)(int (*)(int, char**, char**), int, char**, void (*)(), void (*)(),
                          void (*)(), void*);
    const auto real = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "__libc_start_main"));
    g_real_main = main;
    return real(main_hook, argc, argv, init, fini, rtld_fini, stack_end);
}

void* malloc(size_t size) noexcept
{
    count_alloc(__builtin_return_address(0), size);
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) noexcept
{
    count_alloc(__builtin_return_address(0), n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) noexcept
{
    count_alloc(__builtin_return_address(0), size);
    return __libc_realloc(p, size);
}

void* reallocarray(void* p, size_t n, size_t size) noexcept
{
    count_alloc(__builtin_return_address(0), n * size);
    if (size && n > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, n * size);
}

void free(void* p) noexcept
{
    count_free(__builtin_return_address(0), p);
    __libc_free(p);
}

void* memalign(size_t align, size_t size) noexcept
{
    count_alloc(__builtin_return_address(0), size);
    return __libc_memalign(align, size);
}

void* aligned_alloc(size_t align, size_t size) noexcept
{
    count_alloc(__builtin_return_address(0), size);
    return __libc_memalign(align, size);
}

int posix_memalign(void** out, size_t align, size_t size) noexcept
{
    count_alloc(__builtin_return_address(0), size);
    if (align % sizeof(void*) || (align & (align - 1)))
        return EINVAL;
    void* p = __libc_memalign(align, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t size) noexcept
{
    count_alloc(__builtin_return_address(0), size);
    return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

int clock_gettime(clockid_t clock, timespec* ts) noexcept
{
    ++g_counts[g_phase].clock_reads[g_ranges_ready ? origin_of(__builtin_return_address(0)) : kOther];
    if (!g_real_clock_gettime) {
        errno = ENOSYS;
        return -1;
    }
    return g_real_clock_gettime(clock, ts);
}

} // extern "C"
