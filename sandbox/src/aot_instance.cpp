// The ahead-of-time engine: the rewritten module turned into C by wasm2c, compiled with the
// system C compiler into a shared object next to a small glue file, and loaded with dlopen.
//
// The shared object is cached under the hash of everything that goes into it (the module, the
// glue, the compiler and its flags), so a module is compiled once per machine. A compilation
// writes into a directory of its own and renames the result into place: concurrent processes
// never see half a file.
//
// Traps leave the generated code by longjmp to the glue's entry, which is C: no C++ frame is
// ever skipped. The glue's jump target is thread-local, so sandboxes on different threads may
// share a loaded module.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "sandbox/src/instance.hpp"

#ifndef TARVIK_WASM2C
#error "TARVIK_WASM2C must name the wasm2c program"
#endif
#ifndef TARVIK_C_COMPILER
#error "TARVIK_C_COMPILER must name the C compiler"
#endif
#ifndef TARVIK_WASM_RT_DIR
#error "TARVIK_WASM_RT_DIR must name the directory of wasm-rt-impl.c"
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
  void (*mark)(void* context, uint32_t address, uint32_t length);
} tarvik_host;
typedef struct tarvik_memory {
  uint8_t* data;
  uint32_t pages, max_pages;
  uint32_t size;
} tarvik_memory;
/* 0: returned; else the trap: 1 out of bounds, 2 unreachable, 3 divide by zero, 4 overflow,
   5 conversion, 6 indirect call, 7 other. */
typedef struct tarvik_module {
  uint32_t version;
  void* (*create)(const tarvik_host* host, void* context);
  void (*destroy)(void* instance);
  int (*run)(void* instance, uint32_t index, uint32_t argument, uint32_t* result);
  tarvik_memory* (*memory)(void* instance);
  uint32_t (*grow)(void* instance, uint32_t pages);
  void* (*global)(void* instance, uint32_t which); /* gas, depth, page0, page1, g0, g1... */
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
  void (*mark)(void* context, std::uint32_t address, std::uint32_t length);
};
struct tarvik_memory {
  std::uint8_t* data;
  std::uint32_t pages, max_pages;
  std::uint32_t size;
};
struct tarvik_module {
  std::uint32_t version;
  void* (*create)(const tarvik_host* host, void* context);
  void (*destroy)(void* instance);
  int (*run)(void* instance, std::uint32_t index, std::uint32_t argument, std::uint32_t* result);
  tarvik_memory* (*memory)(void* instance);
  std::uint32_t (*grow)(void* instance, std::uint32_t pages);
  void* (*global)(void* instance, std::uint32_t which);
};
}

constexpr std::uint32_t kGlueVersion = 1;

// The glue's fixed part; `exports` and `instantiate` are filled in per module.
constexpr const char* kGlueBody = R"(
#include <pthread.h>
#include <setjmp.h>
#include <stdlib.h>
#include "wasm-rt-impl.h"
#include "contract.h"

struct Z_env_instance_t { const tarvik_host* host; void* context; };
struct Z_tarvik_instance_t { struct Z_env_instance_t env; };

static _Thread_local jmp_buf* tarvik_target;
void tarvik_trap(wasm_rt_trap_t code) { longjmp(*tarvik_target, (int)code); }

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
  t->env.host->mark(t->env.context, address, length);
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
    default: return 7;
  }
}

static pthread_once_t once = PTHREAD_ONCE_INIT;
static void init_once(void) { wasm_rt_init(); Z_contract_init_module(); }

static void* create(const tarvik_host* host, void* context) {
  pthread_once(&once, init_once);
  box* b = calloc(1, sizeof(box));
  if (!b) return NULL;
  b->imports.env.host = host;
  b->imports.env.context = context;
  jmp_buf here;
  jmp_buf* volatile outer = tarvik_target;
  tarvik_target = &here;
  if (setjmp(here) != 0) {
    tarvik_target = outer;
    free(b);
    return NULL;
  }
  INSTANTIATE(&b->module, &b->imports);
  tarvik_target = outer;
  return b;
}

static void destroy(void* instance) {
  Z_contract_free(&((box*)instance)->module);
  free(instance);
}

static int run(void* instance, uint32_t index, uint32_t argument, uint32_t* result) {
  jmp_buf here;
  jmp_buf* volatile outer = tarvik_target;
  tarvik_target = &here;
  int code = setjmp(here);
  if (code == 0) *result = exports[index](&((box*)instance)->module, argument);
  tarvik_target = outer;
  return code == 0 ? 0 : kind_of(code);
}

static tarvik_memory* memory(void* instance) {
  return (tarvik_memory*)Z_contractZ_mem(&((box*)instance)->module);
}

static uint32_t grow(void* instance, uint32_t pages) {
  return wasm_rt_grow_memory(Z_contractZ_mem(&((box*)instance)->module), pages);
}

__attribute__((visibility("default"))) const tarvik_module tarvik_aot_module = {
    TARVIK_GLUE_VERSION, create, destroy, run, memory, grow, global};
)";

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

const std::vector<std::string>& compiler_flags() {
  static const std::vector<std::string> flags = {
      "-O2", "-fPIC", "-shared", "-fvisibility=hidden", "-w", "-DWASM_RT_MEMCHECK_SIGNAL_HANDLER=0",
      "-DWASM_RT_USE_STACK_DEPTH_COUNT=0",
      // Traps go to the glue's thread-local target, not to wasm-rt-impl's global one.
      "-DWASM_RT_TRAP_HANDLER=tarvik_trap", "-include", "trap_handler.h", "-I.", "-I" TARVIK_WASM_RT_DIR};
  return flags;
}

std::string c_compiler() {
  const char* chosen = std::getenv("TARVIK_CC");
  return chosen != nullptr && *chosen != '\0' ? chosen : TARVIK_C_COMPILER;
}

// Two independent 64-bit FNV-1a hashes: a 128-bit cache key.
std::string cache_key(const std::string& glue, const Bytes& wasm) {
  std::uint64_t a = 0xcbf29ce484222325ull;
  std::uint64_t b = 0x84222325cbf29ce4ull;
  auto feed = [&](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      a = (a ^ bytes[i]) * 0x100000001b3ull;
      b = (b ^ bytes[i]) * 0x100000001b3ull + (b >> 29);
    }
  };
  feed(wasm.data(), wasm.size());
  feed(glue.data(), glue.size());
  std::string compiler = c_compiler();
  feed(compiler.data(), compiler.size());
  for (const std::string& flag : compiler_flags()) feed(flag.data(), flag.size());
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return text;
}

std::string cache_directory() {
  if (const char* dir = std::getenv("TARVIK_AOT_CACHE"); dir != nullptr && *dir != '\0') return dir;
  if (const char* dir = std::getenv("XDG_CACHE_HOME"); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/tarvik";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.cache/tarvik";
  }
  return "/tmp/tarvik-cache";
}

bool make_directories(const std::string& path) {
  for (std::size_t slash = 1; slash <= path.size(); ++slash) {
    if (slash != path.size() && path[slash] != '/') continue;
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool write_file(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// Runs `argv` in `directory`; its output goes to `log`. An error text, empty on success.
std::string run_program(const std::vector<std::string>& argv, const std::string& directory, const std::string& log) {
  pid_t child = fork();
  if (child < 0) return "cannot start " + argv[0];
  if (child == 0) {
    if (chdir(directory.c_str()) != 0) _exit(126);
    std::FILE* out = std::freopen(log.c_str(), "w", stdout);
    if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::ifstream in(log);
  std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (output.size() > 2000) output = output.substr(0, 2000) + "...";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "cannot run " + argv[0];
  return argv[0] + " failed" + (output.empty() ? std::string() : ":\n" + output);
}

void remove_tree(const std::string& directory) {
  for (const char* name : {"contract.wasm", "contract.c", "contract.h", "glue.c", "trap_handler.h", "log", "out.so"}) {
    unlink((directory + "/" + name).c_str());
  }
  rmdir(directory.c_str());
}

// Builds the shared object for `module` unless the cache has it; its path, or an error text.
std::string build(const MeteredModule& module, std::string* path) {
  std::string compiler = c_compiler();
  if (access(compiler.c_str(), X_OK) != 0) {
    return "the aot engine needs a C compiler: " + compiler +
           " is missing (install Debian's gcc, or name one in TARVIK_CC)";
  }
  if (access(TARVIK_WASM2C, X_OK) != 0) {
    return std::string("the aot engine needs wasm2c: ") + TARVIK_WASM2C + " is missing (install Debian's wabt)";
  }
  std::string glue = glue_source(module);
  std::string directory = cache_directory();
  *path = directory + "/" + cache_key(glue, module.wasm) + ".so";
  if (access(path->c_str(), R_OK) == 0) return {};
  if (!make_directories(directory)) return "cannot create the cache directory " + directory;

  char work_template[4096];
  std::snprintf(work_template, sizeof work_template, "%s/build.XXXXXX", directory.c_str());
  if (mkdtemp(work_template) == nullptr) return "cannot create a build directory in " + directory;
  std::string work = work_template;
  const std::string trap_handler = "#include \"wasm-rt.h\"\nvoid tarvik_trap(wasm_rt_trap_t code);\n";
  if (!write_file(work + "/contract.wasm", module.wasm.data(), module.wasm.size()) ||
      !write_file(work + "/glue.c", glue.data(), glue.size()) ||
      !write_file(work + "/trap_handler.h", trap_handler.data(), trap_handler.size())) {
    remove_tree(work);
    return "cannot write into " + work;
  }
  std::string error =
      run_program({TARVIK_WASM2C, "contract.wasm", "-n", "contract", "-o", "contract.c"}, work, work + "/log");
  if (error.empty()) {
    std::vector<std::string> argv = {compiler};
    for (const std::string& flag : compiler_flags()) argv.push_back(flag);
    for (const char* source : {"contract.c", "glue.c", TARVIK_WASM_RT_DIR "/wasm-rt-impl.c"}) argv.push_back(source);
    argv.insert(argv.end(), {"-o", "out.so"});
    error = run_program(argv, work, work + "/log");
  }
  if (error.empty() && std::rename((work + "/out.so").c_str(), path->c_str()) != 0) {
    error = "cannot move the compiled module to " + *path;
  }
  remove_tree(work);
  return error;
}

// Loaded shared objects stay loaded: instances point into them.
const tarvik_module* load(const std::string& path, std::string* error) {
  static std::mutex mutex;
  static std::map<std::string, const tarvik_module*> loaded;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto found = loaded.find(path); found != loaded.end()) return found->second;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = "cannot load " + path + ": " + dlerror();
    return nullptr;
  }
  const auto* api = static_cast<const tarvik_module*>(dlsym(handle, "tarvik_aot_module"));
  if (api == nullptr || api->version != kGlueVersion) {
    *error = path + " is not a module compiled by this version of the sandbox";
    return nullptr;
  }
  loaded[path] = api;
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
    [](void* c, std::uint32_t address, std::uint32_t length) { services_of(c).mark(address, length); },
};

template <typename T>
T read_global(void* pointer) {
  T value;
  std::memcpy(&value, pointer, sizeof value);
  return value;
}

class CompiledInstance : public Instance {
 public:
  CompiledInstance(const tarvik_module& api, void* instance, std::vector<GlobalKind> kinds)
      : api_(api), instance_(instance), memory_(api.memory(instance)), kinds_(std::move(kinds)) {
    gas_ = api.global(instance, 0);
    depth_ = api.global(instance, 1);
    pages_[0] = api.global(instance, 2);
    pages_[1] = api.global(instance, 3);
    for (std::size_t i = 0; i < kinds_.size(); ++i)
      state_.push_back(api.global(instance, static_cast<std::uint32_t>(i + 4)));
  }
  ~CompiledInstance() override { api_.destroy(instance_); }

  std::uint8_t* bytes() override { return memory_->data; }
  std::uint64_t size() const override { return memory_->size; }
  void resize(std::uint64_t bytes) override {
    auto pages = static_cast<std::uint32_t>(bytes / 65536);
    if (pages < memory_->pages) {
      // The allocation stays; growing again zero-fills what lies beyond the size.
      memory_->pages = pages;
      memory_->size = static_cast<std::uint32_t>(bytes);
    } else if (pages > memory_->pages) {
      api_.grow(instance_, pages - memory_->pages);
    }
  }

  std::int64_t gas() const override { return read_global<std::int64_t>(gas_); }
  void set_gas(std::int64_t gas) override { std::memcpy(gas_, &gas, sizeof gas); }
  std::uint32_t depth() const override { return read_global<std::uint32_t>(depth_); }
  void set_depth(std::uint32_t depth) override { std::memcpy(depth_, &depth, sizeof depth); }
  std::uint32_t cached_page(int which) const override { return read_global<std::uint32_t>(pages_[which]); }
  void set_cached_page(int which, std::uint32_t page) override { std::memcpy(pages_[which], &page, sizeof page); }

  std::vector<std::uint64_t> globals() const override {
    std::vector<std::uint64_t> bits;
    bits.reserve(state_.size());
    for (std::size_t i = 0; i < state_.size(); ++i) {
      bool wide = kinds_[i] == GlobalKind::I64 || kinds_[i] == GlobalKind::F64;
      bits.push_back(wide ? read_global<std::uint64_t>(state_[i]) : read_global<std::uint32_t>(state_[i]));
    }
    return bits;
  }
  void set_globals(const std::vector<std::uint64_t>& bits) override {
    for (std::size_t i = 0; i < bits.size() && i < state_.size(); ++i) {
      if (kinds_[i] == GlobalKind::I64 || kinds_[i] == GlobalKind::F64) {
        std::memcpy(state_[i], &bits[i], sizeof(std::uint64_t));
      } else {
        auto low = static_cast<std::uint32_t>(bits[i]);
        std::memcpy(state_[i], &low, sizeof low);
      }
    }
  }

  bool run(std::size_t index, std::uint32_t argument, std::uint32_t* result, std::string* trap) override {
    int kind = api_.run(instance_, static_cast<std::uint32_t>(index), argument, result);
    if (kind == 0) return true;
    *trap = trap_text(kind);
    return false;
  }

 private:
  const tarvik_module& api_;
  void* instance_;
  tarvik_memory* memory_;
  std::vector<GlobalKind> kinds_;
  void* gas_;
  void* depth_;
  void* pages_[2];
  std::vector<void*> state_;
};

}  // namespace

std::unique_ptr<Instance> instantiate_compiled(const MeteredModule& module, std::uint32_t, ModuleServices& services,
                                               std::string* error) {
  std::string path;
  *error = build(module, &path);
  if (!error->empty()) return nullptr;
  const tarvik_module* api = load(path, error);
  if (api == nullptr) return nullptr;
  void* instance = api->create(&kHost, &services);
  if (instance == nullptr) {
    *error = "instantiation failed: a data segment does not fit in memory";
    return nullptr;
  }
  return std::make_unique<CompiledInstance>(*api, instance, module.state_globals);
}

}  // namespace tarvik::sandbox
