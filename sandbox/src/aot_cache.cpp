#include "sandbox/src/aot_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "sandbox/src/sha256.hpp"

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

constexpr const char* kEntryHeader = "tarvik compiled module 1";
// A build folder this old belongs to a process that is gone (a build is stopped long before).
constexpr std::chrono::seconds kAbandonedAfter{3600};

const std::vector<std::string>& compiler_flags() {
  static const std::vector<std::string> flags = {
      "-O2", "-fPIC", "-shared", "-fvisibility=hidden", "-w", "-fstack-usage", "-DWASM_RT_MEMCHECK_SIGNAL_HANDLER=0",
      "-DWASM_RT_USE_STACK_DEPTH_COUNT=0",
      // Traps go to the glue's thread-local target, not to wasm-rt-impl's global one.
      "-DWASM_RT_TRAP_HANDLER=tarvik_trap", "-include", "trap_handler.h", "-I.", "-I" TARVIK_WASM_RT_DIR};
  return flags;
}

std::string c_compiler() {
  const char* chosen = std::getenv("TARVIK_CC");
  return chosen != nullptr && *chosen != '\0' ? chosen : TARVIK_C_COMPILER;
}

bool write_file(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  return static_cast<bool>(out);
}

// What identifies a program or a file of the toolchain: the file it names (links followed), by
// device, inode, size and modification time. Another compiler chosen through a link, or a package
// that replaced the file, changes it.
std::string program_identity(const std::string& path) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) return path + " missing";
  return path + " " + std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " +
         std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec);
}

// The runtime's sources that the object is compiled from, by identity as the programs are: a
// change of the package that ships them replaces them.
constexpr const char* kRuntimeFiles[] = {"wasm-rt-impl.c", "wasm-rt-impl.h", "wasm-rt.h"};

// The folder exists, is a real folder of this user, and only this user may write into it.
std::string private_folder(const std::string& path) {
  struct stat info{};
  if (lstat(path.c_str(), &info) != 0) return "cannot use the compile cache folder " + path + ": " + strerror(errno);
  if (!S_ISDIR(info.st_mode)) return "the compile cache folder " + path + " is not a folder";
  if (info.st_uid != geteuid()) return "the compile cache folder " + path + " belongs to another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "the compile cache folder " + path + " may be written by other users (chmod go-w, or set TARVIK_AOT_CACHE)";
  }
  return {};
}

bool make_directories(const std::string& path) {
  struct stat info{};
  if (lstat(path.c_str(), &info) == 0) return true;  // checked by private_folder
  for (std::size_t slash = 1; slash <= path.size(); ++slash) {
    if (slash != path.size() && path[slash] != '/') continue;
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

void remove_tree(const std::string& directory) {
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((directory + "/" + name).c_str());
    }
    closedir(dir);
  }
  rmdir(directory.c_str());
}

// Build folders, copies made for loading (aot_instance.cpp) and files being written, of processes
// that were killed midway.
void remove_abandoned_builds(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> folders, copies;
  auto now = std::chrono::system_clock::now();
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    bool folder = name.rfind("build.", 0) == 0;
    if (!folder && name.rfind("load-", 0) != 0 && name.rfind("write.", 0) != 0) continue;
    struct stat info{};
    std::string path = directory + "/" + name;
    if (lstat(path.c_str(), &info) != 0 || (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))) continue;
    auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    if (now - modified > kAbandonedAfter) (folder ? folders : copies).push_back(path);
  }
  closedir(dir);
  for (const std::string& path : folders) remove_tree(path);
  for (const std::string& path : copies) unlink(path.c_str());
}

// Runs `argv` in `directory` under `limits`, its output into `log`. An error text, empty on success.
std::string run_program(const std::vector<std::string>& argv, const std::string& directory, const std::string& log,
                        const CompilerLimits& limits) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const rlimit cpu{limits.cpu_seconds, limits.cpu_seconds + 1};
  const rlimit memory{limits.memory_bytes, limits.memory_bytes};
  pid_t child = fork();
  if (child < 0) return "cannot start " + argv[0];
  if (child == 0) {
    // Only async-signal-safe calls from here on: the parent may have other threads.
    setpgid(0, 0);  // its own group, so that a stop reaches the compiler's own children too
    setrlimit(RLIMIT_CPU, &cpu);
    setrlimit(RLIMIT_AS, &memory);
    if (chdir(directory.c_str()) != 0) _exit(126);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(child, child);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.wall_seconds);
  int status = 0;
  bool stopped = false;
  for (;;) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return "lost " + argv[0];
    if (!stopped && std::chrono::steady_clock::now() > deadline) {
      kill(-child, SIGKILL);
      stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string output;
  read_cache_file(log, &output);
  if (output.size() > 2000) output = output.substr(0, 2000) + "...";
  std::string program = argv[0].substr(argv[0].rfind('/') + 1);
  std::string limit_text = std::to_string(limits.cpu_seconds) + " s of processor time, " +
                           std::to_string(limits.wall_seconds) + " s in all, " +
                           std::to_string(limits.memory_bytes >> 20) + " MiB of memory";
  if (stopped || (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) ||
      output.find("out of memory") != std::string::npos || output.find("memory exhausted") != std::string::npos ||
      output.find("Cannot allocate memory") != std::string::npos ||
      // gcc crashes rather than reports when its address space runs out early
      output.find("internal compiler error") != std::string::npos) {
    return "the module is too costly to compile: " + program + " went beyond its limits (" + limit_text +
           "); run it on the interpreter";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "cannot run " + argv[0];
  return argv[0] + " failed" + (output.empty() ? std::string() : ":\n" + output);
}

// The largest frame of the generated code, from the compiler's stack-usage report of
// contract.c (`out.so-contract.su`: a line per function, "file:line:column:name<TAB>bytes<TAB>
// qualifiers"). Generated code has no dynamic frames; one would make the bound unknown, so it
// refuses the object. The glue and the runtime's helpers, called from it, are small and flat:
// the native stack's fixed reserve covers them.
std::string largest_frame(const std::string& directory, std::uint64_t* bytes) {
  *bytes = 0;
  std::string text;
  if (!read_cache_file(directory + "/out.so-contract.su", &text)) return "the compiler wrote no stack-usage report";
  {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::uint64_t frame = std::strtoull(line.c_str() + tab + 1, nullptr, 10);
      if (line.find("dynamic", tab) != std::string::npos && line.find("bounded", tab) == std::string::npos) {
        return "the compiled module has a stack frame of unknown size (" + line.substr(0, tab) + ")";
      }
      *bytes = std::max(*bytes, frame);
    }
  }
  return {};
}

std::string entry_text(std::uint64_t size, const std::string& hash, std::uint64_t frame_bytes) {
  return std::string(kEntryHeader) + "\nsize " + std::to_string(size) + "\nsha256 " + hash + "\nframe " +
         std::to_string(frame_bytes) + "\n";
}

FileIdentity identity_of(const struct stat& info) {
  auto ns = [](const timespec& at) { return std::int64_t{at.tv_sec} * 1000000000 + at.tv_nsec; };
  FileIdentity identity;
  identity.changed_ns = ns(info.st_ctim);
  identity.text = std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " + std::to_string(info.st_size) +
                  " " + std::to_string(ns(info.st_mtim)) + " " + std::to_string(identity.changed_ns) + "\n";
  return identity;
}

// The SHA-256 (hex) of the `size` bytes of `fd`, read through a mapping; empty when it cannot be
// mapped.
std::string file_digest(int fd, std::uint64_t size) {
  if (size == 0) return sha256_hex(nullptr, 0);
  void* bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (bytes == MAP_FAILED) return {};
  std::string digest = sha256_hex(static_cast<const std::uint8_t*>(bytes), size);
  munmap(bytes, size);
  return digest;
}

// Opens the entry `key` into `out`; false when it is missing or damaged in any way. The object
// is kept open, not read: the loader maps it (the open file is the one that was checked, even if
// a new one is renamed over its name). Its SHA-256 is checked once: the identities of both files
// are remembered after that.
bool read_entry(const std::string& directory, const std::string& key, CompiledObject* out) {
  std::string check;
  FileIdentity check_identity;
  const std::string object_path = directory + "/" + key + ".so";
  if (!read_cache_file(directory + "/" + key + ".check", &check, &check_identity)) return false;
  std::istringstream fields(check);
  std::string header, size_word, hash_word, frame_word, hash;
  std::uint64_t size = 0, frame = 0;
  std::getline(fields, header);
  if (header != kEntryHeader || !(fields >> size_word >> size >> hash_word >> hash >> frame_word >> frame) ||
      size_word != "size" || hash_word != "sha256" || frame_word != "frame") {
    return false;
  }
  int fd = open(object_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size) {
    close(fd);
    return false;
  }
  const FileIdentity object_identity = identity_of(info);
  const FileIdentity both{check_identity.text + object_identity.text,
                          std::max(check_identity.changed_ns, object_identity.changed_ns)};
  if (!checked_before(object_path, both)) {
    if (file_digest(fd, size) != hash) {
      close(fd);
      return false;
    }
    remember_checked(object_path, both);
  }
  if (out->fd >= 0) close(out->fd);
  out->key = key;
  out->fd = fd;
  out->frame_bytes = frame;
  return true;
}

std::string build(const BuildInputs& inputs, const CompilerLimits& limits, const std::string& directory,
                  CompiledObject* out) {
  char work_template[4096];
  std::snprintf(work_template, sizeof work_template, "%s/build.XXXXXX", directory.c_str());
  if (mkdtemp(work_template) == nullptr) return "cannot create a build folder in " + directory;
  std::string work = work_template;
  if (!write_file(work + "/contract.wasm", inputs.wasm->data(), inputs.wasm->size()) ||
      !write_file(work + "/glue.c", inputs.glue.data(), inputs.glue.size()) ||
      !write_file(work + "/runtime.c", inputs.runtime.data(), inputs.runtime.size()) ||
      !write_file(work + "/trap_handler.h", inputs.trap_handler.data(), inputs.trap_handler.size())) {
    remove_tree(work);
    return "cannot write into " + work;
  }
  std::string error =
      run_program({TARVIK_WASM2C, "contract.wasm", "-n", "contract", "-o", "contract.c"}, work, work + "/log", limits);
  if (error.empty()) {
    std::vector<std::string> argv = {c_compiler()};
    for (const std::string& flag : compiler_flags()) argv.push_back(flag);
    argv.insert(argv.end(), {"contract.c", "glue.c", "runtime.c", "-o", "out.so"});
    error = run_program(argv, work, work + "/log", limits);
  }
  if (error.empty()) error = largest_frame(work, &out->frame_bytes);
  int fd = -1;
  struct stat info{};
  std::string hash;
  if (error.empty()) {
    // Opened before the rename: the open file is the one that is hashed and then loaded.
    fd = open((work + "/out.so").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) error = "the compiler wrote no object";
  }
  if (error.empty() && (hash = file_digest(fd, static_cast<std::uint64_t>(info.st_size))).empty()) {
    error = "cannot read the compiled object";
  }
  if (error.empty()) {
    std::string entry = entry_text(static_cast<std::uint64_t>(info.st_size), hash, out->frame_bytes);
    std::string final_object = directory + "/" + out->key + ".so";
    std::string final_check = directory + "/" + out->key + ".check";
    // The object first: a reader that finds the check finds the object it describes.
    if (!write_file(work + "/entry.check", entry.data(), entry.size()) ||
        std::rename((work + "/out.so").c_str(), final_object.c_str()) != 0 ||
        std::rename((work + "/entry.check").c_str(), final_check.c_str()) != 0) {
      error = "cannot move the compiled module into " + directory;
    }
  }
  if (error.empty()) {
    if (out->fd >= 0) close(out->fd);
    out->fd = fd;
  } else if (fd >= 0) {
    close(fd);
  }
  remove_tree(work);
  return error;
}

}  // namespace

std::string cache_key(const BuildInputs& inputs) {
  std::string all = kEntryHeader;
  auto add = [&](const std::string& part) {
    all += "\n" + std::to_string(part.size()) + ":";
    all += part;
  };
  // The rewrite cache's digest covers the rewritten module and everything said of it; hashing the
  // module itself on every load was half of a warm command's instructions (5.8 M of 10.8 M under
  // callgrind).
  if (!inputs.wasm_digest.empty()) {
    add("rewrite " + inputs.wasm_digest);
  } else {
    add("module " + sha256_hex(inputs.wasm->data(), inputs.wasm->size()));
  }
  add(inputs.glue);
  add(inputs.runtime);
  add(inputs.trap_handler);
  for (const std::string& flag : compiler_flags()) add(flag);
  add(program_identity(c_compiler()));
  add(program_identity(TARVIK_WASM2C));
  for (const char* file : kRuntimeFiles) add(program_identity(std::string(TARVIK_WASM_RT_DIR "/") + file));
  return sha256_hex(reinterpret_cast<const std::uint8_t*>(all.data()), all.size());
}

CompiledObject::~CompiledObject() {
  if (fd >= 0) close(fd);
}

bool read_cache_file(const std::string& path, std::string* bytes, FileIdentity* identity) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info{};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok && identity != nullptr) *identity = identity_of(info);
  bytes->clear();
  if (ok) bytes->reserve(static_cast<std::size_t>(info.st_size));
  char chunk[65536];
  while (ok) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    bytes->append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return ok;
}

std::string spread_name(std::initializer_list<std::string_view> parts) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::uint64_t word) { h = (h ^ word) * 0x100000001b3ull, h ^= h >> 29; };
  for (std::string_view part : parts) {
    std::size_t i = 0;
    for (; i + 8 <= part.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, part.data() + i, 8);
      mix(word);
    }
    for (; i < part.size(); ++i) mix(static_cast<std::uint8_t>(part[i]));
    mix(part.size());
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name(16, '0');
  for (int k = 15; k >= 0; --k, h >>= 4) name[static_cast<std::size_t>(k)] = kDigits[h & 15];
  return name;
}

MappedCacheFile::~MappedCacheFile() {
  if (data_ != nullptr) munmap(data_, size_);
}

bool MappedCacheFile::open(const std::string& path, FileIdentity* identity) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info{};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0;
  if (ok && identity != nullptr) *identity = identity_of(info);
  if (ok && info.st_size > 0) {
    void* data = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ok = data != MAP_FAILED;
    if (ok) {
      if (data_ != nullptr) munmap(data_, size_);
      data_ = data;
      size_ = static_cast<std::size_t>(info.st_size);
    }
  }
  close(fd);
  return ok;
}

bool checked_before(const std::string& path, const FileIdentity& identity) {
  std::string seen;
  return !identity.text.empty() && read_cache_file(path + ".seen", &seen) && seen == identity.text;
}

void remember_checked(const std::string& path, const FileIdentity& identity) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  if (identity.text.empty() || now_ns - identity.changed_ns < 1000000000) return;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  write_cache_file(path.substr(0, slash), path.substr(slash + 1) + ".seen", identity.text);
}

bool write_cache_file(const std::string& directory, const std::string& name, const std::string& bytes) {
  char temporary[4096];
  std::snprintf(temporary, sizeof temporary, "%s/write.XXXXXX", directory.c_str());
  int fd = mkstemp(temporary);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t wrote = write(fd, bytes.data() + written, bytes.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    written += static_cast<std::size_t>(wrote);
  }
  bool complete = close(fd) == 0 && written == bytes.size();
  if (complete && std::rename(temporary, (directory + "/" + name).c_str()) == 0) return true;
  unlink(temporary);
  return false;
}

std::string cache_directory(std::string* error) {
  std::string directory;
  if (const char* dir = std::getenv("TARVIK_AOT_CACHE"); dir != nullptr && *dir != '\0') {
    directory = dir;
  } else if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
    directory = std::string(xdg) + "/tarvik";
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') {
      const passwd* user = getpwuid(geteuid());
      home = user != nullptr ? user->pw_dir : nullptr;
    }
    if (home == nullptr || *home != '/') {
      *error = "the aot engine needs a private cache folder: set TARVIK_AOT_CACHE (no home folder is known)";
      return {};
    }
    directory = std::string(home) + "/.cache/tarvik";
  }
  if (!make_directories(directory)) {
    *error = "cannot create the compile cache folder " + directory + ": " + strerror(errno);
    return {};
  }
  *error = private_folder(directory);
  return error->empty() ? directory : std::string();
}

std::string compiled_object(const BuildInputs& inputs, const CompilerLimits& limits, CompiledObject* out) {
  std::string error;
  std::string directory = cache_directory(&error);
  if (directory.empty()) return error;
  out->key = cache_key(inputs);  // names the compiler and wasm2c: missing, they name no entry
  if (read_entry(directory, out->key, out)) return {};
  std::string compiler = c_compiler();
  if (access(compiler.c_str(), X_OK) != 0) {
    return "the aot engine needs a C compiler: " + compiler +
           " is missing (install Debian's gcc, or name one in TARVIK_CC)";
  }
  if (access(TARVIK_WASM2C, X_OK) != 0) {
    return std::string("the aot engine needs wasm2c: ") + TARVIK_WASM2C + " is missing (install Debian's wabt)";
  }
  // Missing or damaged: built again (a damaged entry is replaced by the rename).
  remove_abandoned_builds(directory);
  return build(inputs, limits, directory, out);
}

}  // namespace tarvik::sandbox
