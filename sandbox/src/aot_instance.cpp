// The ahead-of-time engine: the rewritten module turned into C by wasm2c, compiled with the
// system C compiler into a shared object next to a small glue file (aot_cache.cpp builds and
// caches it), and loaded with dlopen from the checked file.
//
// Traps leave the generated code by longjmp to the glue's entry, which is C: no C++ frame is
// ever skipped. The glue's jump target is thread-local, so sandboxes on different threads may
// share a loaded module.
//
// Stack: the generated code, and the host code of the nested calls it makes, runs on a stack
// of the sandbox's own whose size follows from the module's depth limit and the compiler's
// stack-usage report: kMaxWasmFrames frames of the largest function's frame, plus room for the
// host's own frames at every level of nested calls. The module traps at its depth limit long
// before that stack can run out, whatever the frames hold, so the compiled engine stops deep
// recursion exactly where the interpreter does.
//
// The runtime's allocations (memory, tables, function types) are checked: one that fails
// traps with "out of host memory" rather than writing through a null pointer.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>

#include "sandbox/src/aot_cache.hpp"
#include "sandbox/src/instance.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

// tarvik_run_on_stack(top, function, argument): calls function(argument) with the stack pointer
// at `top` (16-byte aligned) and returns on the caller's stack. The frame pointer keeps the
// caller's stack pointer, so debuggers and unwinders walk through it.
#if defined(__x86_64__)
#define TARVIK_STACK_SWITCH 1
asm(R"(
  .text
  .p2align 4
  .type tarvik_run_on_stack, @function
tarvik_run_on_stack:
  .cfi_startproc
  endbr64
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  movq %rdi, %rsp
  movq %rdx, %rdi
  callq *%rsi
  movq %rbp, %rsp
  popq %rbp
  .cfi_def_cfa %rsp, 8
  retq
  .cfi_endproc
  .size tarvik_run_on_stack, .-tarvik_run_on_stack
)");
#elif defined(__aarch64__)
#define TARVIK_STACK_SWITCH 1
asm(R"(
  .text
  .p2align 2
  .type tarvik_run_on_stack, %function
tarvik_run_on_stack:
  .cfi_startproc
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset x29, -16
  .cfi_offset x30, -8
  mov x29, sp
  .cfi_def_cfa_register x29
  mov sp, x0
  mov x0, x2
  blr x1
  mov sp, x29
  .cfi_def_cfa sp, 16
  ldp x29, x30, [sp], #16
  .cfi_def_cfa_offset 0
  .cfi_restore x29
  .cfi_restore x30
  ret
  .cfi_endproc
  .size tarvik_run_on_stack, .-tarvik_run_on_stack
)");
#endif
#if defined(TARVIK_STACK_SWITCH)
extern "C" void tarvik_run_on_stack(void* top, void (*function)(void*), void* argument);
#endif

namespace tarvik::sandbox {

namespace {

// The interface of the glue, the same on both sides.
constexpr const char* kGlueInterface = R"(
#include <stdint.h>
typedef struct tarvik_host {
  int (*caller)(void* context, uint32_t* result);
  int (*callstack)(void* context, uint32_t* result);
  int (*call)(void* context, uint32_t id, uint32_t name, uint32_t name_length, uint32_t argument_length,
              uint64_t gas, uint32_t* result);
  int (*emit)(void* context, uint32_t topic, uint32_t topic_length, uint32_t payload_length);
  int (*panic)(void* context, uint32_t length);
  int (*mark)(void* context, uint32_t address, uint32_t length);
  void** (*trap_target)(void);
} tarvik_host;
typedef struct tarvik_memory {
  uint8_t* data;
  uint32_t pages, max_pages;
  uint32_t size;
} tarvik_memory;
/* 0: returned; else the trap: 1 out of bounds, 2 unreachable, 3 divide by zero, 4 overflow,
   5 conversion, 6 indirect call, 7 other, 8 out of host memory. */
typedef struct tarvik_module {
  uint32_t version;
  int (*create)(const tarvik_host* host, void* context, void** instance);
  void (*destroy)(void* instance);
  int (*run)(void* instance, uint32_t index, uint32_t argument, uint32_t* result);
  tarvik_memory* (*memory)(void* instance);
  uint32_t (*grow)(void* instance, uint32_t pages);
  void* (*global)(void* instance, uint32_t which); /* gas, depth, page0, page1, g0, g1... */
  /* Makes `data` (reserved for `reserved` bytes, of which `size` are in use) the memory. */
  void (*adopt)(void* instance, uint8_t* data, uint64_t reserved, uint32_t size);
} tarvik_module;
)";

extern "C" {
struct tarvik_host {
  int (*caller)(void* context, std::uint32_t* result);
  int (*callstack)(void* context, std::uint32_t* result);
  int (*call)(void* context, std::uint32_t id, std::uint32_t name, std::uint32_t name_length,
              std::uint32_t argument_length, std::uint64_t gas, std::uint32_t* result);
  int (*emit)(void* context, std::uint32_t topic, std::uint32_t topic_length, std::uint32_t payload_length);
  int (*panic)(void* context, std::uint32_t length);
  int (*mark)(void* context, std::uint32_t address, std::uint32_t length);
  void** (*trap_target)();
};
struct tarvik_memory {
  std::uint8_t* data;
  std::uint32_t pages, max_pages;
  std::uint32_t size;
};
struct tarvik_module {
  std::uint32_t version;
  int (*create)(const tarvik_host* host, void* context, void** instance);
  void (*destroy)(void* instance);
  int (*run)(void* instance, std::uint32_t index, std::uint32_t argument, std::uint32_t* result);
  tarvik_memory* (*memory)(void* instance);
  std::uint32_t (*grow)(void* instance, std::uint32_t pages);
  void* (*global)(void* instance, std::uint32_t which);
  void (*adopt)(void* instance, std::uint8_t* data, std::uint64_t reserved, std::uint32_t size);
};
}

constexpr std::uint32_t kGlueVersion = 4;
constexpr int kTrapHostMemory = 8;

// The glue's fixed part; `exports` and `instantiate` are filled in per module.
constexpr const char* kGlueBody = R"(
#include <pthread.h>
#include <setjmp.h>
#include <stdlib.h>
#include "wasm-rt-impl.h"
#include "contract.h"

#define TARVIK_TRAP_HOST_MEMORY 100

struct Z_env_instance_t { const tarvik_host* host; void* context; };
struct Z_tarvik_instance_t { struct Z_env_instance_t env; };

/* Where a trap jumps to: the innermost run of this thread, kept in the host's own thread-local
   slot. A thread-local of this object would be dynamic TLS, which every object loaded adds to
   each thread (and which LeakSanitizer misreads); the host's is one static slot for all. */
static void** (*tarvik_target_slot)(void);

/* The jump itself: GCC's own setjmp where GCC compiles this, which keeps the frame and stack
   pointers and a label only (nothing stays in registers across it): a few instructions where
   the library's saves every register and asks for the signal mask, on every call. The trap's
   code travels beside it. */
#if defined(__GNUC__) && !defined(__clang__)
typedef struct tarvik_jump { void* registers[5]; volatile int code; } tarvik_jump;
#define TARVIK_SETJMP(j) __builtin_setjmp((j)->registers)
#define TARVIK_LONGJMP(j) __builtin_longjmp((j)->registers, 1)
#else
typedef struct tarvik_jump { jmp_buf registers; volatile int code; } tarvik_jump;
#define TARVIK_SETJMP(j) setjmp((j)->registers)
#define TARVIK_LONGJMP(j) longjmp((j)->registers, 1)
#endif
static tarvik_jump** tarvik_target(void) {
  return (tarvik_jump**)__atomic_load_n(&tarvik_target_slot, __ATOMIC_RELAXED)();
}
__attribute__((noreturn, noinline)) void tarvik_trap(wasm_rt_trap_t code) {
  tarvik_jump* to = *tarvik_target();
  to->code = (int)code;
  TARVIK_LONGJMP(to);
}

#define HOST(env) ((env)->host)
#define FAIL_UNLESS(ok) do { if (!(ok)) wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE); } while (0)
u32 Z_envZ_caller(struct Z_env_instance_t* env) {
  u32 r = 0; FAIL_UNLESS(HOST(env)->caller(env->context, &r)); return r;
}
u32 Z_envZ_callstack(struct Z_env_instance_t* env) {
  u32 r = 0; FAIL_UNLESS(HOST(env)->callstack(env->context, &r)); return r;
}
u32 Z_envZ_c(struct Z_env_instance_t* env, u32 id, u32 name, u32 name_length, u32 argument_length, u64 gas) {
  u32 r = 0; FAIL_UNLESS(HOST(env)->call(env->context, id, name, name_length, argument_length, gas, &r)); return r;
}
void Z_envZ_emit(struct Z_env_instance_t* env, u32 topic, u32 topic_length, u32 payload_length) {
  FAIL_UNLESS(HOST(env)->emit(env->context, topic, topic_length, payload_length));
}
void Z_envZ_panic(struct Z_env_instance_t* env, u32 length) {
  HOST(env)->panic(env->context, length);
  wasm_rt_trap(WASM_RT_TRAP_UNREACHABLE);
}
void Z_tarvikZ_mark(struct Z_tarvik_instance_t* t, u32 address, u32 length) {
  FAIL_UNLESS(t->env.host->mark(t->env.context, address, length));
}

/* The runtime's allocations (runtime.c renames its malloc, calloc and realloc to these). */
void* tarvik_checked_malloc(size_t size) {
  void* p = malloc(size);
  if (!p && size) tarvik_trap((wasm_rt_trap_t)TARVIK_TRAP_HOST_MEMORY);
  return p;
}
void* tarvik_checked_calloc(size_t count, size_t size) {
  void* p = calloc(count, size);
  if (!p && count && size) tarvik_trap((wasm_rt_trap_t)TARVIK_TRAP_HOST_MEMORY);
  return p;
}
void* tarvik_checked_realloc(void* old, size_t size) {
  void* p = realloc(old, size);
  if (!p && size) tarvik_trap((wasm_rt_trap_t)TARVIK_TRAP_HOST_MEMORY);
  return p;
}

typedef struct box { Z_contract_instance_t module; struct Z_tarvik_instance_t imports; } box;
typedef u32 (*export_fn)(Z_contract_instance_t*, u32);

static int kind_of(int code) {
  switch (code) {
    case WASM_RT_TRAP_OOB: return 1;
    case WASM_RT_TRAP_UNREACHABLE: return 2;
    case WASM_RT_TRAP_DIV_BY_ZERO: return 3;
    case WASM_RT_TRAP_INT_OVERFLOW: return 4;
    case WASM_RT_TRAP_INVALID_CONVERSION: return 5;
    case WASM_RT_TRAP_CALL_INDIRECT: return 6;
    case TARVIK_TRAP_HOST_MEMORY: return 8;
    default: return 7;
  }
}

static pthread_once_t once = PTHREAD_ONCE_INIT;
static void init_once(void) { wasm_rt_init(); Z_contract_init_module(); }

static int create(const tarvik_host* host, void* context, void** instance) {
  __atomic_store_n(&tarvik_target_slot, host->trap_target, __ATOMIC_RELAXED);
  tarvik_jump** volatile target = tarvik_target();
  tarvik_jump here;
  tarvik_jump* volatile outer = *target;
  box* volatile b = NULL;
  here.code = 0;
  *target = &here;
  if (TARVIK_SETJMP(&here) == 0) {
    pthread_once(&once, init_once);
    b = tarvik_checked_calloc(1, sizeof(box));
    b->imports.env.host = host;
    b->imports.env.context = context;
    INSTANTIATE(&b->module, &b->imports);
  }
  int code = here.code;
  *target = outer;
  if (code != 0) {
    free(b);
    return kind_of(code);
  }
  *instance = b;
  return 0;
}

static void destroy(void* instance) {
  Z_contract_free(&((box*)instance)->module);
  free(instance);
}

static int run(void* instance, uint32_t index, uint32_t argument, uint32_t* result) {
  tarvik_jump** volatile target = tarvik_target();
  tarvik_jump here;
  tarvik_jump* volatile outer = *target;
  here.code = 0;
  *target = &here;
  if (TARVIK_SETJMP(&here) == 0) *result = exports[index](&((box*)instance)->module, argument);
  int code = here.code;
  *target = outer;
  return code == 0 ? 0 : kind_of(code);
}

static tarvik_memory* memory(void* instance) {
  return (tarvik_memory*)Z_contractZ_mem(&((box*)instance)->module);
}

static uint32_t grow(void* instance, uint32_t pages) {
  return wasm_rt_grow_memory(Z_contractZ_mem(&((box*)instance)->module), pages);
}

void tarvik_adopt_memory(wasm_rt_memory_t* memory, uint8_t* data, uint64_t reserved, uint32_t size);
static void adopt(void* instance, uint8_t* data, uint64_t reserved, uint32_t size) {
  tarvik_adopt_memory(Z_contractZ_mem(&((box*)instance)->module), data, reserved, size);
}

__attribute__((visibility("default"))) const tarvik_module tarvik_aot_module = {
    TARVIK_GLUE_VERSION, create, destroy, run, memory, grow, global, adopt};
)";

// The runtime: Debian's wasm-rt-impl.c with its allocations checked.
constexpr const char* kRuntimeSource = R"(
#include <stdlib.h>
void* tarvik_checked_malloc(size_t size);
void* tarvik_checked_calloc(size_t count, size_t size);
void* tarvik_checked_realloc(void* old, size_t size);
#define malloc tarvik_checked_malloc
#define calloc tarvik_checked_calloc
#define realloc tarvik_checked_realloc
#define wasm_rt_grow_memory tarvik_heap_grow_memory
#define wasm_rt_free_memory tarvik_heap_free_memory
#include "wasm-rt-impl.c"
#undef wasm_rt_grow_memory
#undef wasm_rt_free_memory

/* Memories the host mapped (a file's pages copy-on-write, see CompiledInstance::map_memory):
   reserved up to their maximum at once and zero beyond their size, so they grow in place and
   are unmapped, not freed. Any other memory is the runtime's own, on the heap. */
#include <pthread.h>
#include <sys/mman.h>
typedef struct tarvik_mapped {
  wasm_rt_memory_t* memory;
  uint64_t reserved;
  struct tarvik_mapped* next;
} tarvik_mapped;
static tarvik_mapped* tarvik_mapped_memories;
static pthread_mutex_t tarvik_mapped_lock = PTHREAD_MUTEX_INITIALIZER;

/* The entry of `memory` (unlinked from the list with `unlink`), or null when it is not mapped. */
static tarvik_mapped* tarvik_find_mapped(wasm_rt_memory_t* memory, int unlink) {
  pthread_mutex_lock(&tarvik_mapped_lock);
  tarvik_mapped** at = &tarvik_mapped_memories;
  while (*at && (*at)->memory != memory) at = &(*at)->next;
  tarvik_mapped* found = *at;
  if (found && unlink) *at = found->next;
  pthread_mutex_unlock(&tarvik_mapped_lock);
  return found;
}

void tarvik_adopt_memory(wasm_rt_memory_t* memory, uint8_t* data, uint64_t reserved, uint32_t size) {
  tarvik_mapped* entry = tarvik_find_mapped(memory, 1);
  if (entry) munmap(memory->data, entry->reserved);
  else tarvik_heap_free_memory(memory);
  if (!entry) entry = tarvik_checked_malloc(sizeof *entry);
  entry->memory = memory;
  entry->reserved = reserved;
  memory->data = data;
  memory->size = size;
  memory->pages = size / PAGE_SIZE;
  pthread_mutex_lock(&tarvik_mapped_lock);
  entry->next = tarvik_mapped_memories;
  tarvik_mapped_memories = entry;
  pthread_mutex_unlock(&tarvik_mapped_lock);
}

uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t delta) {
  tarvik_mapped* entry = tarvik_find_mapped(memory, 0);
  if (!entry) return tarvik_heap_grow_memory(memory, delta);
  uint32_t old_pages = memory->pages;
  uint64_t new_pages = (uint64_t)old_pages + delta;
  if (new_pages > memory->max_pages || new_pages * PAGE_SIZE > entry->reserved) return (uint32_t)-1;
  memory->pages = (uint32_t)new_pages;
  memory->size = (uint32_t)(new_pages * PAGE_SIZE);
  return old_pages;
}

void wasm_rt_free_memory(wasm_rt_memory_t* memory) {
  tarvik_mapped* entry = tarvik_find_mapped(memory, 1);
  if (!entry) {
    tarvik_heap_free_memory(memory);
    return;
  }
  munmap(memory->data, entry->reserved);
  free(entry);
}
)";

constexpr const char* kTrapHandler = "#include \"wasm-rt.h\"\nvoid tarvik_trap(wasm_rt_trap_t code);\n";

std::string glue_source(const MeteredModule& module) {
  std::ostringstream out;
  out << kGlueInterface << "#define TARVIK_GLUE_VERSION " << kGlueVersion << "\n";
  out << "#define INSTANTIATE(m, i) Z_contract_instantiate((m)"
      << (module.imported_services.empty() ? "" : ", &(i)->env") << ", (i))\n";
  // Exports and globals come first: the body refers to them.
  out << "#include \"wasm-rt-impl.h\"\n#include \"contract.h\"\n";
  out << "static u32 (*const exports[])(Z_contract_instance_t*, u32) = {";
  for (std::size_t i = 0; i < module.exports.size(); ++i) out << (i ? ", " : "") << "Z_contractZ_e" << i;
  if (module.exports.empty()) out << "0";
  out << "};\n";
  out << "static void* global(void* instance, uint32_t which) {\n"
      << "  Z_contract_instance_t* m = (Z_contract_instance_t*)instance;\n  switch (which) {\n"
      << "    case 0: return Z_contractZ_" << kGasExport << "(m);\n"
      << "    case 1: return Z_contractZ_" << kDepthExport << "(m);\n"
      << "    case 2: return Z_contractZ_" << kPageExports[0] << "(m);\n"
      << "    case 3: return Z_contractZ_" << kPageExports[1] << "(m);\n";
  for (std::size_t i = 0; i < module.state_globals.size(); ++i) {
    out << "    case " << i + 4 << ": return Z_contractZ_g" << i << "(m);\n";
  }
  out << "  }\n  return 0;\n}\n";
  out << kGlueBody;
  return out.str();
}

// Copies the `fd`'s bytes into `to` whole; false when that fails.
bool copy_whole(int fd, int to) {
  char chunk[65536];
  for (off_t at = 0;;) {
    ssize_t got = pread(fd, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    for (ssize_t written = 0; written < got;) {
      ssize_t wrote = write(to, chunk + written, static_cast<std::size_t>(got - written));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      written += wrote;
    }
    at += got;
  }
}

// Loaded shared objects stay loaded, one per cache key: instances point into them. Each is
// loaded from the very file that was checked, through its open descriptor (/proc/self/fd/N),
// which stays open while the object stays loaded: the name is then never reused, and the loader
// takes a name it has loaded before for the object it loaded then. The cache never writes a
// file in place (a new one is renamed over the name), so what was checked is what runs; mapping
// it, not copying it, spares a command three copies of the object and their page faults. Where
// there is no /proc, a copy in the cache folder named by the key is loaded and removed.
const tarvik_module* load(CompiledObject& object, std::string* error) {
  static std::mutex mutex;
  static std::map<std::string, const tarvik_module*> loaded;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto found = loaded.find(object.key); found != loaded.end()) return found->second;
  void* handle = nullptr;
  const char* why = nullptr;
  const std::string open_path = "/proc/self/fd/" + std::to_string(object.fd);
  if (access(open_path.c_str(), R_OK) == 0) {
    handle = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    why = dlerror();
    if (handle != nullptr) object.fd = -1;  // the name stays the object's
  } else {
    std::string directory = cache_directory(error);
    if (directory.empty()) return nullptr;
    std::string path = directory + "/load-" + object.key + "-" + std::to_string(getpid()) + ".so";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool complete = fd >= 0 && copy_whole(object.fd, fd);
    complete = fd >= 0 && close(fd) == 0 && complete;
    handle = complete ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    why = complete ? dlerror() : "cannot write a copy";
    unlink(path.c_str());
  }
  if (handle == nullptr) {
    *error = "cannot load the compiled module " + object.key + ": " + (why != nullptr ? why : "");
    return nullptr;
  }
  const auto* api = static_cast<const tarvik_module*>(dlsym(handle, "tarvik_aot_module"));
  if (api == nullptr || api->version != kGlueVersion) {
    *error = "the compiled module " + object.key + " was not made by this version of the sandbox";
    return nullptr;
  }
  loaded[object.key] = api;
  return api;
}

const char* trap_text(int kind) {
  switch (kind) {
    case 1:
      return kTrapOutOfBounds;
    case 2:
      return kTrapUnreachable;
    case 3:
      return kTrapDivideByZero;
    case 4:
      return kTrapOverflow;
    case 5:
      return kTrapConversion;
    case 6:
      return kTrapIndirectCall;
    case kTrapHostMemory:
      return kTrapHostMemoryText;
    default:
      return "trap";
  }
}

// The host side of the glue: every import lands on the contract's services.
ModuleServices& services_of(void* context) { return *static_cast<ModuleServices*>(context); }
const tarvik_host kHost = {
    [](void* c, std::uint32_t* r) -> int { return services_of(c).caller(r); },
    [](void* c, std::uint32_t* r) -> int { return services_of(c).callstack(r); },
    [](void* c, std::uint32_t id, std::uint32_t name, std::uint32_t name_length, std::uint32_t argument_length,
       std::uint64_t gas,
       std::uint32_t* r) -> int { return services_of(c).call(id, name, name_length, argument_length, gas, r); },
    [](void* c, std::uint32_t topic, std::uint32_t topic_length, std::uint32_t payload_length) -> int {
      return services_of(c).emit(topic, topic_length, payload_length);
    },
    [](void* c, std::uint32_t length) -> int { return services_of(c).panic(length); },
    [](void* c, std::uint32_t address, std::uint32_t length) -> int { return services_of(c).mark(address, length); },
    []() -> void** {
      thread_local void* innermost_run = nullptr;
      return &innermost_run;
    },
};

template <typename T>
T read_global(void* pointer) {
  T value;
  std::memcpy(&value, pointer, sizeof value);
  return value;
}

// The stack the generated code runs on, shared by all compiled contracts of one sandbox (a call
// tree runs on it as a whole) and sized for the largest frame among them. Mapped without
// reserving memory: only the pages a call reaches are ever made.
class NativeStack {
 public:
  ~NativeStack() { release(); }

  // Room for `frame_bytes` frames at the depth limit; grows between calls only.
  void fit(std::uint64_t frame_bytes, std::uint32_t max_call_depth) {
    // Per wasm frame: the frame, its return address and alignment; the red zone once; per level
    // of nested calls, the host's own frames (engine, services, tracer); a base for the rest.
    std::uint64_t needed = std::uint64_t{kMaxWasmFrames} * (frame_bytes + 32) + 128 +
                           std::uint64_t{max_call_depth + 1} * kHostBytesPerCall + kBaseBytes;
    needed = (needed + kPage - 1) / kPage * kPage;
    if (needed <= size_ || running_) return;
    release();
    void* mapped =
        mmap(nullptr, needed + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return;    // runs on the caller's stack, as before
    mprotect(mapped, kPage, PROT_NONE);  // a guard below: never reached, by the bound above
    base_ = static_cast<std::uint8_t*>(mapped);
    size_ = needed;
  }

  // Runs `api.run(...)` on this stack, or right here when already on it (a nested call).
  int run(const tarvik_module& api, void* instance, std::uint32_t index, std::uint32_t argument,
          std::uint32_t* result) {
    if (running_ || base_ == nullptr) return api.run(instance, index, argument, result);
    Job job;
    job.api = &api;
    job.instance = instance;
    job.index = index;
    job.argument = argument;
    job.result = result;
    running_ = true;
#if defined(__SANITIZE_ADDRESS__)
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, base_ + kPage, size_);
#endif
    switch_to(job);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    running_ = false;
    if (job.failure) std::rethrow_exception(job.failure);
    return job.kind;
  }

 private:
  static constexpr std::uint64_t kPage = 4096;
  static constexpr std::uint64_t kHostBytesPerCall = 64 * 1024;
  static constexpr std::uint64_t kBaseBytes = 1024 * 1024;

  struct Job {
    const tarvik_module* api = nullptr;
    void* instance = nullptr;
    std::uint32_t index = 0, argument = 0;
    std::uint32_t* result = nullptr;
    int kind = 0;
    std::exception_ptr failure;
#if !defined(TARVIK_STACK_SWITCH)
    ucontext_t caller{};
#endif
#if defined(__SANITIZE_ADDRESS__)
    const void* caller_bottom = nullptr;
    std::size_t caller_size = 0;
#endif
  };

  // Runs the job on this stack and comes back when it is done. The run is strictly nested
  // (no switching back and forth), so a call on another stack is all it takes: a few
  // instructions, where ucontext's switches cost two kernel calls each (the signal mask).
  void switch_to(Job& job) {
#if defined(TARVIK_STACK_SWITCH)
    tarvik_run_on_stack(base_ + kPage + size_, &NativeStack::run_job, &job);
#else
    ucontext_t callee{};
    getcontext(&callee);
    callee.uc_stack.ss_sp = base_ + kPage;
    callee.uc_stack.ss_size = size_;
    callee.uc_link = &job.caller;
    // makecontext passes ints: the job's address in two halves.
    auto address = reinterpret_cast<std::uintptr_t>(&job);
    makecontext(&callee, reinterpret_cast<void (*)()>(&NativeStack::entry), 2, static_cast<unsigned>(address >> 32),
                static_cast<unsigned>(address & 0xFFFFFFFFu));
    swapcontext(&job.caller, &callee);
#endif
  }

#if !defined(TARVIK_STACK_SWITCH)
  static void entry(unsigned high, unsigned low) {
    run_job(reinterpret_cast<Job*>((std::uintptr_t{high} << 32) | low));
  }  // returns to job->caller through uc_link
#endif

  static void run_job(void* opaque) {
    auto* job = static_cast<Job*>(opaque);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, &job->caller_bottom, &job->caller_size);
#endif
    try {
      job->kind = job->api->run(job->instance, job->index, job->argument, job->result);
    } catch (...) {
      job->failure = std::current_exception();
    }
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(nullptr, job->caller_bottom, job->caller_size);
#endif
  }

  void release() {
    if (base_ != nullptr) munmap(base_, size_ + kPage);
    base_ = nullptr;
    size_ = 0;
  }

  std::uint8_t* base_ = nullptr;
  std::uint64_t size_ = 0;
  bool running_ = false;
};

class CompiledInstance : public Instance {
 public:
  CompiledInstance(const tarvik_module& api, void* instance, std::vector<GlobalKind> kinds, NativeStack& stack)
      : api_(api), instance_(instance), memory_(api.memory(instance)), kinds_(std::move(kinds)), stack_(stack) {
    gas_ = api.global(instance, 0);
    depth_ = api.global(instance, 1);
    pages_[0] = api.global(instance, 2);
    pages_[1] = api.global(instance, 3);
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      bool wide = kinds_[i] == GlobalKind::I64 || kinds_[i] == GlobalKind::F64;
      state_.push_back(GlobalField{api.global(instance, static_cast<std::uint32_t>(i + 4)), wide});
    }
  }
  ~CompiledInstance() override { api_.destroy(instance_); }

  std::uint8_t* bytes() override { return memory_->data; }
  std::uint64_t size() const override { return memory_->size; }
  std::uint8_t* const* data_field() const override { return &memory_->data; }
  const std::uint32_t* size_field() const override { return &memory_->size; }
  // wasm2c keeps an i64 global as a field of its own type in the instance.
  std::int64_t* gas_field() override { return static_cast<std::int64_t*>(gas_); }
  // An i32 global likewise.
  std::uint32_t* depth_field() override { return static_cast<std::uint32_t*>(depth_); }
  std::uint32_t* cached_page_field(int which) override { return static_cast<std::uint32_t*>(pages_[which]); }
  void resize(std::uint64_t bytes) override {
    auto pages = static_cast<std::uint32_t>(bytes / 65536);
    if (mapped_ && pages < memory_->pages) {
      // What lies beyond the new size must read as zero when the memory grows again: fresh
      // anonymous pages over it (a file's pages would come back as the file holds them).
      void* tail = mmap(memory_->data + bytes, memory_->size - bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
      if (tail == MAP_FAILED) std::memset(memory_->data + bytes, 0, memory_->size - bytes);
      memory_->pages = pages;
      memory_->size = static_cast<std::uint32_t>(bytes);
    } else if (pages < memory_->pages) {
      // Shrinking gives the memory back; growing again zero-fills what lies beyond the size.
      if (void* smaller = std::realloc(memory_->data, std::max<std::uint64_t>(bytes, 1))) {
        memory_->data = static_cast<std::uint8_t*>(smaller);
      }
      memory_->pages = pages;
      memory_->size = static_cast<std::uint32_t>(bytes);
    } else if (pages > memory_->pages) {
      api_.grow(instance_, pages - memory_->pages);
    }
  }

  // The memory reserved up to its maximum at once, the file's pages mapped copy-on-write at its
  // start: loading costs what the calls touch, not the memory's size, and nothing written here
  // reaches the file.
  bool map_memory(int fd, std::uint64_t offset, std::uint64_t size) override {
    const std::uint64_t reserved = std::uint64_t{std::max<std::uint32_t>(memory_->max_pages, 1)} * 65536;
    if (size % 65536 != 0 || size > reserved || offset % 4096 != 0) return false;
    void* base = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return false;
    if (size != 0 && mmap(base, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
                          static_cast<off_t>(offset)) == MAP_FAILED) {
      munmap(base, reserved);
      return false;
    }
    api_.adopt(instance_, static_cast<std::uint8_t*>(base), reserved, static_cast<std::uint32_t>(size));
    mapped_ = true;
    return true;
  }

  std::int64_t gas() const override { return read_global<std::int64_t>(gas_); }
  void set_gas(std::int64_t gas) override { std::memcpy(gas_, &gas, sizeof gas); }
  std::uint32_t depth() const override { return read_global<std::uint32_t>(depth_); }
  void set_depth(std::uint32_t depth) override { std::memcpy(depth_, &depth, sizeof depth); }
  std::uint32_t cached_page(int which) const override { return read_global<std::uint32_t>(pages_[which]); }
  void set_cached_page(int which, std::uint32_t page) override { std::memcpy(pages_[which], &page, sizeof page); }

  std::size_t global_count() const override { return state_.size(); }
  const GlobalField* global_fields() const override { return state_.data(); }
  // The loop's bounds are taken out of the vector first, since a store through `bits` might
  // otherwise alias them.
  void read_globals(std::uint64_t* bits) const override {
    const GlobalField* global = state_.data();
    for (std::size_t i = 0, count = state_.size(); i < count; ++i) bits[i] = global[i].read();
  }
  void write_globals(const std::uint64_t* bits, std::size_t count) override {
    for (std::size_t i = 0; i < count && i < state_.size(); ++i) state_[i].write(bits[i]);
  }

  bool run(std::size_t index, std::uint32_t argument, std::uint32_t* result, const char** trap) override {
    int kind = stack_.run(api_, instance_, static_cast<std::uint32_t>(index), argument, result);
    if (kind == 0) return true;
    *trap = trap_text(kind);
    return false;
  }

 private:
  const tarvik_module& api_;
  void* instance_;
  tarvik_memory* memory_;
  bool mapped_ = false;  // by map_memory, until the instance ends
  std::vector<GlobalKind> kinds_;
  NativeStack& stack_;
  void* gas_;
  void* depth_;
  void* pages_[2];
  std::vector<GlobalField> state_;
};

// The compiled engine of one sandbox: builds (or finds) each module's object and runs every
// instance on the one native stack.
class Compiler : public Runtime {
 public:
  explicit Compiler(const Limits& limits) : max_call_depth_(limits.max_call_depth) {}

  // The runtime's memory is fresh zero pages, written only where the module's data lies: nothing
  // to spare when a restore follows.
  std::unique_ptr<Instance> instantiate(const MeteredModule& module, ModuleServices& services, bool /*memory_follows*/,
                                        std::string* error) override {
    BuildInputs inputs;
    inputs.wasm = &module.wasm;
    inputs.wasm_digest = module.digest;
    inputs.glue = glue_source(module);
    inputs.runtime = kRuntimeSource;
    inputs.trap_handler = kTrapHandler;
    CompiledObject object;
    *error = compiled_object(inputs, CompilerLimits{}, &object);
    if (!error->empty()) return nullptr;
    const tarvik_module* api = load(object, error);
    if (api == nullptr) return nullptr;
    void* instance = nullptr;
    if (int kind = api->create(&kHost, &services, &instance); kind != 0) {
      *error = std::string("instantiation failed: ") + trap_text(kind);
      return nullptr;
    }
    stack_.fit(object.frame_bytes, max_call_depth_);
    return std::make_unique<CompiledInstance>(*api, instance, module.state_globals, stack_);
  }

 private:
  std::uint32_t max_call_depth_;
  NativeStack stack_;
};

}  // namespace

std::unique_ptr<Runtime> make_compiler(const Limits& limits) { return std::make_unique<Compiler>(limits); }

}  // namespace tarvik::sandbox
