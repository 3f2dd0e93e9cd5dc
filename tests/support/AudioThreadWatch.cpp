// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Replacements for the C library's allocation, locking and system-call functions. Each notes the
// call when a watch is armed on the calling thread and then does what the original does: the
// allocation functions through glibc's own allocator (__libc_malloc and kin), the others through
// the next definition in the lookup order (dlsym RTLD_NEXT). The binary exports these symbols
// (ENABLE_EXPORTS), so shared libraries such as FFTW's and the C++ runtime call them too; calls
// inside the C library itself are not seen, except that its allocator entry points are ours.

#include "AudioThreadWatch.h"

#include <atomic>
#include <cerrno>
#include <cxxabi.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

// These are the C library's own allocator entry points. The replacements below call them directly,
// so the replaced malloc never reaches itself and needs no symbol lookup before it can allocate.
extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void __libc_free (void*);
void* __libc_memalign (size_t, size_t);
void* __libc_valloc (size_t);
void* __libc_pvalloc (size_t);
}

namespace
{
// Each kind maps to one counter in AudioThreadReport: allocations, locks or systemCalls.
enum class Kind { allocation, lock, systemCall };

// This flag is per thread, so only the thread inside watchAudioThread counts anything. Every other
// thread, and this one outside a watch, sees false and passes straight through.
thread_local bool armed = false;
// The report is also per thread. watchAudioThread clears it before arming and copies it out after
// disarming.
thread_local qvn::test::AudioThreadReport report;

// Must call nothing that is watched.
void noteCall (Kind kind, const char* name, const void* caller) noexcept
{
    // When unarmed, the whole cost of a watched call is this one test of a thread-local flag.
    if (! armed)
        return;

    switch (kind)
    {
        case Kind::allocation: ++report.allocations; break;
        case Kind::lock:       ++report.locks; break;
        case Kind::systemCall: ++report.systemCalls; break;
    }

    // Only the earliest noted call is kept. Later calls add to the counts but leave first and
    // caller alone. The names passed in are string literals, so first stays valid after the watch
    // ends.
    if (report.first == nullptr)
    {
        report.first = name;
        report.caller = caller;
    }
}

// Looks up the next definition of name once and caches it in slot. Relaxed ordering is enough
// because every thread that races here gets the same address from dlsym and stores that same
// value.
void* resolve (std::atomic<void*>& slot, const char* name) noexcept
{
    auto* function = slot.load (std::memory_order_relaxed);

    if (function == nullptr)
    {
        function = dlsym (RTLD_NEXT, name);

        // With no further definition there is nothing to forward to, so the process stops.
        if (function == nullptr)
            std::abort();

        slot.store (function, std::memory_order_relaxed);
    }

    return function;
}

// The return address is taken in whichever function expands this macro, so caller points into the
// code that called that function.
#define QVN_NOTE(kind, name) noteCall (Kind::kind, name, __builtin_return_address (0))
} // namespace

//==============================================================================
// The malloc family.
extern "C"
{
void* malloc (size_t size)
{
    QVN_NOTE (allocation, "malloc");
    return __libc_malloc (size);
}

void* calloc (size_t count, size_t size)
{
    QVN_NOTE (allocation, "calloc");
    return __libc_calloc (count, size);
}

void* realloc (void* p, size_t size)
{
    QVN_NOTE (allocation, "realloc");
    return __libc_realloc (p, size);
}

// No __libc_reallocarray is declared here, so the product is checked before realloc is reached.
// For example, on 64-bit, count 2^33 times size 2^32 overflows, so the call sets ENOMEM and
// returns null with p untouched. The call is still counted because the note comes first.
void* reallocarray (void* p, size_t count, size_t size)
{
    QVN_NOTE (allocation, "reallocarray");
    size_t total = 0;

    if (__builtin_mul_overflow (count, size, &total))
    {
        errno = ENOMEM;
        return nullptr;
    }

    return __libc_realloc (p, total);
}

// free(nullptr) does nothing, so it is not counted. It is still passed on to __libc_free.
void free (void* p)
{
    if (p != nullptr)
        QVN_NOTE (allocation, "free");

    __libc_free (p);
}

void* memalign (size_t alignment, size_t size)
{
    QVN_NOTE (allocation, "memalign");
    return __libc_memalign (alignment, size);
}

// aligned_alloc shares memalign's allocator path but keeps its own name in the report.
void* aligned_alloc (size_t alignment, size_t size)
{
    QVN_NOTE (allocation, "aligned_alloc");
    return __libc_memalign (alignment, size);
}

int posix_memalign (void** out, size_t alignment, size_t size)
{
    QVN_NOTE (allocation, "posix_memalign");

    // This rejects alignments below pointer size and non-powers of two. For example, 4 fails the
    // first test, and 24 fails the second because 24 & 23 is 16. A value of 32 passes because 32 &
    // 31 is 0. A power of two at least sizeof(void*) is also a multiple of it.
    if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;

    auto* p = __libc_memalign (alignment, size);

    // posix_memalign reports failure through its return value, not errno, and leaves *out
    // unchanged.
    if (p == nullptr)
        return ENOMEM;

    *out = p;
    return 0;
}

void* valloc (size_t size)
{
    QVN_NOTE (allocation, "valloc");
    return __libc_valloc (size);
}

void* pvalloc (size_t size)
{
    QVN_NOTE (allocation, "pvalloc");
    return __libc_pvalloc (size);
}
}

//==============================================================================
// operator new and delete (the runtime's own call malloc, but a replaced pair says so plainly).
namespace
{
// A zero-byte request is bumped to one byte, so new still returns a non-null pointer. A failed
// allocation throws bad_alloc at once.
void* newBlock (std::size_t size, const char* name)
{
    QVN_NOTE (allocation, name);

    if (auto* p = __libc_malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

// The alignment is passed to memalign as a plain size. The same one-byte rule applies to a
// zero-byte request.
void* newAlignedBlock (std::size_t size, std::align_val_t alignment, const char* name)
{
    QVN_NOTE (allocation, name);

    if (auto* p = __libc_memalign ((std::size_t) alignment, size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

// Every delete form funnels here and is counted under the single name "operator delete". Size and
// alignment arguments are dropped because __libc_free needs neither.
void deleteBlock (void* p) noexcept
{
    if (p != nullptr)
        QVN_NOTE (allocation, "operator delete");

    __libc_free (p);
}
} // namespace

// Plain and array forms share newBlock and differ only in the name they report.
void* operator new (std::size_t n) { return newBlock (n, "operator new"); }
void* operator new[] (std::size_t n) { return newBlock (n, "operator new[]"); }
// The nothrow forms still count the attempt. They turn bad_alloc into a null result.
void* operator new (std::size_t n, const std::nothrow_t&) noexcept { try { return newBlock (n, "operator new"); } catch (...) { return nullptr; } }
void* operator new[] (std::size_t n, const std::nothrow_t&) noexcept { try { return newBlock (n, "operator new[]"); } catch (...) { return nullptr; } }
void* operator new (std::size_t n, std::align_val_t a) { return newAlignedBlock (n, a, "operator new"); }
void* operator new[] (std::size_t n, std::align_val_t a) { return newAlignedBlock (n, a, "operator new[]"); }
// The sized and aligned deletes below differ only in arguments that deleteBlock ignores.
void operator delete (void* p) noexcept { deleteBlock (p); }
void operator delete[] (void* p) noexcept { deleteBlock (p); }
void operator delete (void* p, std::size_t) noexcept { deleteBlock (p); }
void operator delete[] (void* p, std::size_t) noexcept { deleteBlock (p); }
void operator delete (void* p, std::align_val_t) noexcept { deleteBlock (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { deleteBlock (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { deleteBlock (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { deleteBlock (p); }

//==============================================================================
// Locks and system calls with fixed arguments: one line each. The original is looked up once and
// kept; its type is that of the C library's declaration.
#define QVN_WATCHED(kind, result, name, parameters, arguments)                                    \
    namespace { std::atomic<void*> original_##name { nullptr }; }                                \
    extern "C" result name parameters                                                              \
    {                                                                                              \
        QVN_NOTE (kind, #name);                                                                    \
        return reinterpret_cast<decltype (&::name)> (resolve (original_##name, #name)) arguments;  \
    }

// Each line defines a slot named original_ plus the function name, holding the cached address, and
// a C-linkage function with the same signature. That function notes the call and then forwards it.
// The decltype cast gives the looked-up address the exact type of the library's declaration.
// Condition signals and waits, and semaphore posts and waits, count as locks too.
QVN_WATCHED (lock, int, pthread_mutex_lock, (pthread_mutex_t* m), (m))
QVN_WATCHED (lock, int, pthread_mutex_trylock, (pthread_mutex_t* m), (m))
QVN_WATCHED (lock, int, pthread_mutex_timedlock, (pthread_mutex_t* m, const timespec* t), (m, t))
QVN_WATCHED (lock, int, pthread_mutex_unlock, (pthread_mutex_t* m), (m))
QVN_WATCHED (lock, int, pthread_rwlock_rdlock, (pthread_rwlock_t* l), (l))
QVN_WATCHED (lock, int, pthread_rwlock_wrlock, (pthread_rwlock_t* l), (l))
QVN_WATCHED (lock, int, pthread_rwlock_tryrdlock, (pthread_rwlock_t* l), (l))
QVN_WATCHED (lock, int, pthread_rwlock_trywrlock, (pthread_rwlock_t* l), (l))
QVN_WATCHED (lock, int, pthread_rwlock_unlock, (pthread_rwlock_t* l), (l))
QVN_WATCHED (lock, int, pthread_spin_lock, (pthread_spinlock_t* l), (l))
QVN_WATCHED (lock, int, pthread_spin_trylock, (pthread_spinlock_t* l), (l))
QVN_WATCHED (lock, int, pthread_cond_signal, (pthread_cond_t* c), (c))
QVN_WATCHED (lock, int, pthread_cond_broadcast, (pthread_cond_t* c), (c))
QVN_WATCHED (lock, int, pthread_cond_wait, (pthread_cond_t* c, pthread_mutex_t* m), (c, m))
QVN_WATCHED (lock, int, pthread_cond_timedwait, (pthread_cond_t* c, pthread_mutex_t* m, const timespec* t), (c, m, t))
QVN_WATCHED (lock, int, pthread_cond_clockwait, (pthread_cond_t* c, pthread_mutex_t* m, clockid_t k, const timespec* t), (c, m, k, t))
QVN_WATCHED (lock, int, sem_post, (sem_t* s), (s))
QVN_WATCHED (lock, int, sem_wait, (sem_t* s), (s))
QVN_WATCHED (lock, int, sem_trywait, (sem_t* s), (s))
QVN_WATCHED (lock, int, sem_timedwait, (sem_t* s, const timespec* t), (s, t))

QVN_WATCHED (systemCall, ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
QVN_WATCHED (systemCall, ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
QVN_WATCHED (systemCall, ssize_t, readv, (int fd, const iovec* v, int n), (fd, v, n))
QVN_WATCHED (systemCall, ssize_t, writev, (int fd, const iovec* v, int n), (fd, v, n))
QVN_WATCHED (systemCall, ssize_t, pread, (int fd, void* b, size_t n, off_t o), (fd, b, n, o))
QVN_WATCHED (systemCall, ssize_t, pwrite, (int fd, const void* b, size_t n, off_t o), (fd, b, n, o))
QVN_WATCHED (systemCall, int, close, (int fd), (fd))
QVN_WATCHED (systemCall, FILE*, fopen, (const char* p, const char* m), (p, m))
QVN_WATCHED (systemCall, ssize_t, send, (int fd, const void* b, size_t n, int f), (fd, b, n, f))
QVN_WATCHED (systemCall, ssize_t, sendto, (int fd, const void* b, size_t n, int f, const sockaddr* a, socklen_t l), (fd, b, n, f, a, l))
QVN_WATCHED (systemCall, ssize_t, sendmsg, (int fd, const msghdr* m, int f), (fd, m, f))
QVN_WATCHED (systemCall, ssize_t, recv, (int fd, void* b, size_t n, int f), (fd, b, n, f))
QVN_WATCHED (systemCall, ssize_t, recvfrom, (int fd, void* b, size_t n, int f, sockaddr* a, socklen_t* l), (fd, b, n, f, a, l))
QVN_WATCHED (systemCall, ssize_t, recvmsg, (int fd, msghdr* m, int f), (fd, m, f))
QVN_WATCHED (systemCall, int, poll, (pollfd* f, nfds_t n, int t), (f, n, t))
QVN_WATCHED (systemCall, int, ppoll, (pollfd* f, nfds_t n, const timespec* t, const sigset_t* s), (f, n, t, s))
QVN_WATCHED (systemCall, int, select, (int n, fd_set* r, fd_set* w, fd_set* e, timeval* t), (n, r, w, e, t))
QVN_WATCHED (systemCall, int, epoll_wait, (int fd, epoll_event* e, int n, int t), (fd, e, n, t))
QVN_WATCHED (systemCall, int, eventfd_read, (int fd, eventfd_t* v), (fd, v))
QVN_WATCHED (systemCall, int, eventfd_write, (int fd, eventfd_t v), (fd, v))
QVN_WATCHED (systemCall, int, nanosleep, (const timespec* t, timespec* r), (t, r))
QVN_WATCHED (systemCall, int, clock_nanosleep, (clockid_t c, int f, const timespec* t, timespec* r), (c, f, t, r))
QVN_WATCHED (systemCall, int, usleep, (useconds_t u), (u))
QVN_WATCHED (systemCall, unsigned int, sleep, (unsigned int s), (s))
QVN_WATCHED (systemCall, int, sched_yield, (), ())
QVN_WATCHED (systemCall, void*, mmap, (void* a, size_t n, int p, int f, int fd, off_t o), (a, n, p, f, fd, o))
QVN_WATCHED (systemCall, int, munmap, (void* a, size_t n), (a, n))
QVN_WATCHED (systemCall, int, mprotect, (void* a, size_t n, int p), (a, n, p))
QVN_WATCHED (systemCall, int, madvise, (void* a, size_t n, int d), (a, n, d))
QVN_WATCHED (systemCall, int, pipe, (int* fds), (fds))
QVN_WATCHED (systemCall, int, pthread_create, (pthread_t* t, const pthread_attr_t* a, void* (*f) (void*), void* arg), (t, a, f, arg))
QVN_WATCHED (systemCall, int, pthread_join, (pthread_t t, void** r), (t, r))

#undef QVN_WATCHED

//==============================================================================
// The variadic ones pass their optional argument on as the C library reads it.
namespace
{
// These four take a variable argument list, which the macro cannot forward, so each gets its own
// slot and a hand-written body.
std::atomic<void*> originalSyscall { nullptr }, originalOpenat { nullptr }, originalIoctl { nullptr },
                   originalFcntl { nullptr };
}

// Six long-sized words after the number are read and passed on unconditionally. A call with up to
// six arguments therefore reaches the original with its arguments in the same positions.
extern "C" long syscall (long number, ...)
{
    QVN_NOTE (systemCall, "syscall");
    va_list args;
    va_start (args, number);
    long a[6];
    for (auto& v : a)
        v = va_arg (args, long);
    va_end (args);
    using Function = long (*) (long, ...);
    return reinterpret_cast<Function> (resolve (originalSyscall, "syscall")) (number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace
{
// The argument open and openat read only when they may create a file.
mode_t creationMode (int flags, va_list args)
{
    // The mode is read as int, the type a variadic mode_t is promoted to. For example, O_WRONLY |
    // O_CREAT with 0644 yields 0644. Flags with neither creation bit pass 0, which the original
    // does not read.
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t) va_arg (args, int) : 0;
}
} // namespace

// openat is noted here once, whether it was called directly or through open.
extern "C" int openat (int directory, const char* path, int flags, ...)
{
    QVN_NOTE (systemCall, "openat");
    va_list args;
    va_start (args, flags);
    const auto mode = creationMode (flags, args);
    va_end (args);
    using Function = int (*) (int, const char*, int, ...);
    return reinterpret_cast<Function> (resolve (originalOpenat, "openat")) (directory, path, flags, mode);
}

// open notes nothing itself. It becomes an openat relative to the current directory, so each open
// appears in the report once, under the name "openat".
extern "C" int open (const char* path, int flags, ...)
{
    va_list args;
    va_start (args, flags);
    const auto mode = creationMode (flags, args);
    va_end (args);
    return openat (AT_FDCWD, path, flags, mode);   // noted there
}

extern "C" int ioctl (int fd, unsigned long request, ...)
{
    QVN_NOTE (systemCall, "ioctl");
    va_list args;
    va_start (args, request);
    // One pointer-sized argument is taken whatever the request is and passed on unchanged.
    auto* argument = va_arg (args, void*);
    va_end (args);
    using Function = int (*) (int, unsigned long, ...);
    return reinterpret_cast<Function> (resolve (originalIoctl, "ioctl")) (fd, request, argument);
}

extern "C" int fcntl (int fd, int command, ...)
{
    QVN_NOTE (systemCall, "fcntl");
    va_list args;
    va_start (args, command);
    // As with ioctl, the single optional argument is read as a pointer and handed to the original
    // as is.
    auto* argument = va_arg (args, void*);
    va_end (args);
    using Function = int (*) (int, int, ...);
    return reinterpret_cast<Function> (resolve (originalFcntl, "fcntl")) (fd, command, argument);
}

#undef QVN_NOTE

//==============================================================================
namespace qvn::test
{
// The three counts are always printed. A first call is described only when one was noted.
std::ostream& operator<< (std::ostream& out, const AudioThreadReport& r)
{
    out << r.allocations << " allocation(s), " << r.locks << " lock operation(s), " << r.systemCalls << " system call(s)";

    if (r.first != nullptr)
    {
        Dl_info info {};
        // dladdr maps the caller address to the nearest symbol it can see. An address with no
        // symbol name prints as "?".
        const auto* symbol = dladdr (r.caller, &info) != 0 && info.dli_sname != nullptr ? info.dli_sname : "?";
        int status = 0;
        // A name that is not a mangled C++ name gives a non-zero status and a null result, so the
        // raw symbol is printed instead.
        auto* readable = abi::__cxa_demangle (symbol, nullptr, nullptr, &status);
        out << "; first " << r.first << " from " << (readable != nullptr ? readable : symbol) << " (" << r.caller << ")";
        // This free goes through the replacement above. It is only counted when this thread has a
        // watch armed.
        free (readable);
    }

    return out;
}

// Only work done on the calling thread is seen. Anything work hands to another thread runs unarmed
// there.
AudioThreadReport watchAudioThread (const std::function<void()>& work)
{
    // The report is cleared before arming, so a watch never carries counts from an earlier one.
    report = {};
    armed = true;
    work();
    // Disarming comes before the report is returned, so nothing done after work finishes is
    // counted.
    armed = false;
    return report;
}
} // namespace qvn::test
