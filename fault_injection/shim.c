/* Fault-injection shim, preloaded (LD_PRELOAD) into a scenario process.
 *
 * Once armed, it counts the process's allocations (malloc, calloc, realloc,
 * aligned allocations; operator new goes through malloc) or its thread
 * starts (pthread_create), from every thread, and makes the Nth counted call
 * fail: once, or that call and every later one. A failed allocation returns
 * NULL with errno ENOMEM; a failed thread start returns EAGAIN.
 *
 * Settings, read when armed:
 *   FLOWLOOM_FAULT_KIND  alloc | thread
 *   FLOWLOOM_FAULT_AT    N, counting from 1
 *   FLOWLOOM_FAULT_MODE  once | persistent
 * The scenario calls flowloom_fault_arm() right before the work under test
 * and flowloom_fault_disarm() before it checks the outcome;
 * flowloom_fault_injected() tells whether the Nth call came at all.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

enum kind { KIND_ALLOC, KIND_THREAD };

static atomic_int armed;
static atomic_long counted;
static atomic_int injected;
static long fail_at;
static int persistent;
static enum kind fault_kind;

typedef int (*pthread_create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static pthread_create_fn real_pthread_create;

/* With FLOWLOOM_FAULT_BACKTRACE set, an abort prints the aborting thread's
 * stack (module and offset per frame, for addr2line) before it ends. */
static void print_backtrace(int signal_number) {
  void* frames[64];
  const int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

__attribute__((constructor)) static void resolve_real_functions(void) {
  real_pthread_create = (pthread_create_fn)dlsym(RTLD_NEXT, "pthread_create");
  if (getenv("FLOWLOOM_FAULT_BACKTRACE") != NULL) {
    void* warm_up[1];
    backtrace(warm_up, 1); /* loads what backtrace needs while memory is there */
    signal(SIGABRT, print_backtrace);
    signal(SIGSEGV, print_backtrace);
    signal(SIGBUS, print_backtrace);
  }
}

void flowloom_fault_arm(void) {
  const char* kind = getenv("FLOWLOOM_FAULT_KIND");
  const char* at = getenv("FLOWLOOM_FAULT_AT");
  const char* mode = getenv("FLOWLOOM_FAULT_MODE");
  if (kind == NULL || at == NULL) return;
  fault_kind = strcmp(kind, "thread") == 0 ? KIND_THREAD : KIND_ALLOC;
  fail_at = atol(at);
  persistent = mode != NULL && strcmp(mode, "persistent") == 0;
  atomic_store(&counted, 0);
  atomic_store(&injected, 0);
  atomic_store(&armed, fail_at > 0);
}

void flowloom_fault_disarm(void) { atomic_store(&armed, 0); }

int flowloom_fault_injected(void) { return atomic_load(&injected); }

/* Whether this call of `kind` is to fail. */
static int should_fail(enum kind kind) {
  if (!atomic_load_explicit(&armed, memory_order_relaxed) || kind != fault_kind) return 0;
  const long n = atomic_fetch_add(&counted, 1) + 1;
  if (n == fail_at || (persistent && n > fail_at)) {
    atomic_store(&injected, 1);
    return 1;
  }
  return 0;
}

void* malloc(size_t size) {
  if (should_fail(KIND_ALLOC)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (should_fail(KIND_ALLOC)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
  if (size != 0 && should_fail(KIND_ALLOC)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  if (should_fail(KIND_ALLOC)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** result, size_t alignment, size_t size) {
  void* pointer = memalign(alignment, size);
  if (pointer == NULL) return ENOMEM;
  *result = pointer;
  return 0;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  if (should_fail(KIND_THREAD)) return EAGAIN;
  return real_pthread_create(thread, attributes, start, argument);
}
