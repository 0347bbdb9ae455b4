// The compiled-program cache against hostile surroundings: folders and files
// that another user could have written, damaged or swapped entries, a
// compiler that never returns, a process killed mid-compile, and the
// programs shipped with the product.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "swgpu/gpu.hpp"

namespace {

namespace fs = std::filesystem;
using swgpu::Program;

constexpr const char* kText =
    "#include <metal_stdlib>\nusing namespace metal;\n"
    "fragment float4 shade() { return float4(0.5f); }\n";

// A scratch folder for one test, removed with it.
struct Scratch {
  std::string path;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "bw-cache-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Sets an environment variable (or unsets it for nullptr) until the end of
// the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Restores the test suite's cache settings afterwards.
struct CacheSettings {
  ~CacheSettings() {
    swgpu::set_program_cache_directory(BW_TEST_PROGRAM_CACHE);
    swgpu::set_shipped_program_directory("");
    swgpu::set_shipped_program_digests(std::nullopt);
    swgpu::set_compile_time_limit(std::chrono::seconds(60));
  }
};

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

std::string with_suffix(const std::string& dir, const std::string& suffix) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == suffix) return e.path();
  return {};
}

void write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // Reparented and not reaped: dead all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && line.substr(paren + 2, 1) == "Z";
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

pid_t read_pid(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// A cached program for kText in a fresh cache folder `dir`.
void fill_cache(const std::string& dir) {
  swgpu::set_program_cache_directory(dir);
  auto r = Program::compile(kText);
  ASSERT_TRUE(r.program) << r.error;
}

// Compiles into `object` a library whose constructor makes the file `mark`.
void plant(const std::string& object, const std::string& mark, const std::string& scratch) {
  const std::string source = scratch + "/planted.cpp";
  std::ofstream(source)
      << "#include <cstdio>\n__attribute__((constructor)) static void planted() {\n"
         "  std::fclose(std::fopen(\""
      << mark << "\", \"w\"));\n}\n";
  ASSERT_EQ(std::system(("c++ -shared -fPIC -o '" + object + "' '" + source + "'").c_str()), 0);
}

// --- folders another user could write ---

struct FolderCase {
  const char* name;
  std::function<void(const std::string& cache, const std::string& scratch)> spoil;
  // The folder the cache setting names; the real one may be behind a link.
  bool through_link;
};

const FolderCase kFolders[] = {
    {"owned_by_another_user",
     [](const std::string& c, auto&) { ASSERT_EQ(::chown(c.c_str(), 65534, 65534), 0); }, false},
    {"writable_by_everyone", [](const std::string& c, auto&) { ::chmod(c.c_str(), 0777); }, false},
    {"writable_by_the_group", [](const std::string& c, auto&) { ::chmod(c.c_str(), 0770); }, false},
    {"a_symbolic_link", [](auto&, auto&) {}, true},
    {"in_a_folder_writable_by_everyone",
     [](auto&, const std::string& s) { ::chmod(s.c_str(), 0777); }, false},
};

void PrintTo(const FolderCase& c, std::ostream* os) {
  *os << c.name;
}

class UnsafeFolder : public ::testing::TestWithParam<FolderCase> {};

// A program planted in such a folder, with a constructor that leaves a mark,
// must never run; the cache there is neither read nor written.
TEST_P(UnsafeFolder, IsNeitherReadNorWritten) {
  CacheSettings restore;
  Scratch scratch;
  const std::string real = scratch / "cache";
  fill_cache(real);
  const std::string cache = GetParam().through_link ? scratch / "link" : real;
  if (GetParam().through_link) fs::create_directory_symlink(real, cache);

  // The planted object replaces the cached one under its own name.
  const std::string mark = scratch / "planted-code-ran";
  plant(with_suffix(real, ".so"), mark, scratch.path);
  GetParam().spoil(real, scratch.path);
  const std::set<std::string> before = listing(real);

  swgpu::set_program_cache_directory(cache);
  const auto runs = swgpu::compiler_runs();
  auto r = Program::compile(kText);
  ASSERT_TRUE(r.program) << r.error;
  EXPECT_NE(r.program->find("shade"), nullptr);
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_EQ(swgpu::compiler_runs(), runs + 1);
  EXPECT_EQ(listing(real), before);
  EXPECT_EQ(fs::is_symlink(cache), GetParam().through_link);
}

INSTANTIATE_TEST_SUITE_P(ProgramCache, UnsafeFolder, ::testing::ValuesIn(kFolders),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder that everyone may write to but where only owners may rename
// (the sticky bit) keeps our cache ours.
TEST(ProgramCache, CacheInAStickyFolderIsUsed) {
  CacheSettings restore;
  Scratch scratch;
  ::chmod(scratch.path.c_str(), 01777);
  fill_cache(scratch / "cache");
  const auto runs = swgpu::compiler_runs();
  ASSERT_TRUE(Program::compile(kText).program);
  EXPECT_EQ(swgpu::compiler_runs(), runs);
}

// Another user who can write to the folder above the programs swaps it with
// a folder of their own, over and over, while programs are looked up there:
// their code never runs, whether the folder is the shipped one or the cache.
TEST(ProgramCache, FolderSwappedByAnotherUserNeverRunsTheirCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing a second user needs root";
  for (const bool shipped : {true, false}) {
    SCOPED_TRACE(shipped ? "shipped programs" : "user cache");
    CacheSettings restore;
    Scratch scratch;
    ::chmod(scratch.path.c_str(), 0755);
    const std::string shared = scratch / "shared", programs = shared + "/programs";
    fs::create_directory(shared);
    std::string error;
    if (shipped) {
      ASSERT_TRUE(swgpu::write_shipped_program(kText, programs, error)) << error;
      swgpu::set_shipped_program_directory(programs);
      swgpu::set_program_cache_directory(scratch / "cache");
    } else {
      fill_cache(programs);
    }
    // Theirs: the same names, with their object under ours.
    const std::string theirs = shared + "/theirs", mark = scratch / "planted-code-ran";
    fs::copy(programs, theirs);
    plant(theirs + "/" + fs::path(with_suffix(programs, ".so")).filename().string(), mark,
          scratch.path);
    ASSERT_EQ(std::system(("chown -R 65534:65534 '" + theirs + "'").c_str()), 0);
    ::chmod(shared.c_str(), 0777);
    const std::string count = scratch / "swaps";
    const std::string swapper = "setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                                std::string(BW_SWAP_FOLDERS) + "' '" + programs + "' '" + theirs +
                                "' 3 > '" + count + "' &";
    ASSERT_EQ(std::system(swapper.c_str()), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int runs = 0;
    for (; std::chrono::steady_clock::now() < end && !fs::exists(mark); ++runs)
      EXPECT_TRUE(Program::compile(kText).program);
    ASSERT_TRUE(wait_until([&] { return fs::file_size(count) > 0; }, std::chrono::seconds(10)));
    std::ifstream swaps(count);
    unsigned long n = 0;
    swaps >> n;
    EXPECT_GT(n, 0u);
    EXPECT_FALSE(fs::exists(mark)) << "planted code ran within " << runs << " look-ups";
  }
}

// Without a usable home the program still compiles, privately, and no part
// of a missing cache location is made.
TEST(ProgramCache, MissingOrRelativeHomeMakesNoFoldersAndStillCompiles) {
  CacheSettings restore;
  Scratch scratch;
  const std::string temp = scratch / "tmp";
  fs::create_directory(temp);
  ScopedEnv tmpdir("TMPDIR", temp.c_str());
  ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
  swgpu::set_program_cache_directory("");
  const std::string missing = scratch / "missing/home";
  for (const char* home : {missing.c_str(), "relative/home", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(home ? home : "(unset)");
    ScopedEnv h("HOME", home);
    auto r = Program::compile(kText);
    ASSERT_TRUE(r.program) << r.error;
    EXPECT_FALSE(fs::exists(scratch / "missing"));
    EXPECT_FALSE(fs::exists("relative"));
    EXPECT_TRUE(fs::is_empty(temp)) << "the private compile folder was left behind";
  }
  // XDG_CACHE_HOME that does not exist: the same.
  ScopedEnv x("XDG_CACHE_HOME", missing.c_str());
  auto r = Program::compile(kText);
  ASSERT_TRUE(r.program) << r.error;
  EXPECT_FALSE(fs::exists(scratch / "missing"));
}

// A missing cache base ($XDG_CACHE_HOME or ~/.cache) is made for the user
// alone when its parent is the user's, and the cache in it serves the next
// compile; anywhere else nothing is made.
TEST(ProgramCache, MissingCacheBaseIsMadeOnlyInAFolderOfOurs) {
  CacheSettings restore;
  Scratch scratch;
  swgpu::set_program_cache_directory("");
  struct Case {
    const char* name;
    std::string home, xdg;  // empty: unset
    std::string base;
    bool ours;
  };
  const std::string theirs = scratch / "theirs";
  const Case cases[] = {
      {"home", scratch / "home", "", scratch / "home/.cache", true},
      {"xdg", scratch / "home", scratch / "xdg", scratch / "xdg", true},
      {"home_of_another_user", theirs, "", theirs + "/.cache", false},
  };
  fs::create_directory(scratch / "home");
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home("HOME", c.home.c_str());
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg.empty() ? nullptr : c.xdg.c_str());
    const std::string text = std::string(kText) + "// " + c.name + "\n";
    const auto runs = swgpu::compiler_runs();
    ASSERT_TRUE(Program::compile(text).program);
    EXPECT_EQ(fs::exists(c.base), c.ours);
    if (!c.ours) continue;
    struct stat st {};
    ASSERT_EQ(::stat(c.base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(listing(c.base + "/brindlewax-metal").size(), 2u);
    ASSERT_TRUE(Program::compile(text).program);
    EXPECT_EQ(swgpu::compiler_runs(), runs + 1);
  }
}

// A process whose cache cannot be used compiles each text once, not once
// for every view that asks for it.
TEST(ProgramCache, UnusableCacheMeansOneCompileForTheProcess) {
  CacheSettings restore;
  Scratch scratch;
  const std::string cache = scratch / "cache";
  fs::create_directory(cache);
  ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
  swgpu::set_program_cache_directory(cache);
  const std::string text = std::string(kText) + "// compiled privately\n";
  const auto runs = swgpu::compiler_runs();
  auto first = Program::compile(text);
  ASSERT_TRUE(first.program) << first.error;
  auto second = Program::compile(text);
  ASSERT_TRUE(second.program) << second.error;
  EXPECT_EQ(second.program->find("shade"), first.program->find("shade"));
  EXPECT_EQ(swgpu::compiler_runs(), runs + 1);
  EXPECT_TRUE(fs::is_empty(cache));
}

// A cache on a full file system keeps nothing but costs nothing: the
// program compiles privately, once for the process.
TEST(ProgramCache, CacheOnAFullFileSystemMeansAPrivateCompile) {
  CacheSettings restore;
  Scratch scratch;
  const std::string full = scratch / "full";
  fs::create_directory(full);
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{full};
  const std::string cache = full + "/cache";
  fs::create_directory(cache);
  ::chmod(cache.c_str(), 0700);
  {
    std::ofstream filler(full + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  swgpu::set_program_cache_directory(cache);
  const std::string text = std::string(kText) + "// on a full disk\n";
  const auto runs = swgpu::compiler_runs();
  auto r = Program::compile(text);
  ASSERT_TRUE(r.program) << r.error;
  EXPECT_NE(r.program->find("shade"), nullptr);
  EXPECT_TRUE(Program::compile(text).program);
  EXPECT_EQ(swgpu::compiler_runs(), runs + 1);
  for (const std::string& name : listing(cache)) ADD_FAILURE() << "left in the cache: " << name;
}

// Header files left in the cache or any folder in it are never compiled in:
// each compile brings its own.
TEST(ProgramCache, HeadersPlantedInTheCacheAreNotIncluded) {
  CacheSettings restore;
  Scratch scratch;
  const std::string cache = scratch / "cache";
  fill_cache(cache);
  fs::create_directory(cache + "/include");
  std::vector<std::string> folders = {cache};
  for (const auto& e : fs::directory_iterator(cache))
    if (e.is_directory()) folders.push_back(e.path());
  // The header that the shading-language header includes in turn.
  for (const std::string& f : folders)
    std::ofstream(f + "/bw_msl_abi.h") << "#error planted header\n";
  auto r = Program::compile(std::string(kText) + "// a text not compiled before\n");
  ASSERT_TRUE(r.program) << r.error;
  EXPECT_NE(r.program->find("shade"), nullptr);
}

// --- damaged or swapped entries ---

struct DamageCase {
  const char* name;
  std::function<void(const std::string& cache, const std::string& scratch)> damage;
};

const DamageCase kDamage[] = {
    {"truncated_object",
     [](const std::string& c, auto&) {
       const std::string so = with_suffix(c, ".so");
       fs::resize_file(so, fs::file_size(so) / 2);
     }},
    {"object_replaced_by_a_fifo",
     [](const std::string& c, auto&) {
       const std::string so = with_suffix(c, ".so");
       fs::remove(so);
       ASSERT_EQ(::mkfifo(so.c_str(), 0600), 0);
     }},
    {"key_replaced_by_a_fifo",
     [](const std::string& c, auto&) {
       const std::string key = with_suffix(c, ".key");
       fs::remove(key);
       ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
     }},
    {"object_replaced_by_a_link_to_another_program",
     [](const std::string& c, const std::string& s) {
       swgpu::set_program_cache_directory(s + "/other");
       auto other = Program::compile(std::string(kText) + "// another text\n");
       ASSERT_TRUE(other.program) << other.error;
       swgpu::set_program_cache_directory(c);
       const std::string so = with_suffix(c, ".so");
       fs::remove(so);
       fs::create_symlink(with_suffix(s + "/other", ".so"), so);
     }},
    {"object_with_a_byte_changed",
     [](const std::string& c, auto&) {
       std::fstream f(with_suffix(c, ".so"), std::ios::in | std::ios::out | std::ios::binary);
       f.seekp(100);
       f.put('\x5a');
     }},
};

void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

class DamagedEntry : public ::testing::TestWithParam<DamageCase> {};

// Each is compiled afresh and replaced: never loaded, never waited on.
TEST_P(DamagedEntry, IsRebuiltNotLoaded) {
  CacheSettings restore;
  Scratch scratch;
  const std::string cache = scratch / "cache";
  fill_cache(cache);
  GetParam().damage(cache, scratch.path);
  ::alarm(30);  // a read that blocks on a FIFO fails here, not at ctest's limit
  const auto runs = swgpu::compiler_runs();
  auto r = Program::compile(kText);
  ::alarm(0);
  ASSERT_TRUE(r.program) << r.error;
  EXPECT_NE(r.program->find("shade"), nullptr);
  EXPECT_EQ(swgpu::compiler_runs(), runs + 1);
  // The rebuilt entry serves the next compile.
  r = Program::compile(kText);
  ASSERT_TRUE(r.program) << r.error;
  EXPECT_EQ(swgpu::compiler_runs(), runs + 1);
}

INSTANTIATE_TEST_SUITE_P(ProgramCache, DamagedEntry, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the compiler's process ---

// The compiler gets no descriptor of ours but its three standard ones, even
// one that was left open across exec.
TEST(ProgramCache, CompilerHoldsNoDescriptorOfOurs) {
  CacheSettings restore;
  Scratch scratch;
  const int ours = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, on purpose
  ASSERT_GE(ours, 3);
  write_script(scratch / "listing-cc",
               "ls /proc/$$/fd > '" + scratch / "descriptors" + "'\nexit 1\n");
  ScopedEnv cxx("CXX", (scratch / "listing-cc").c_str());
  swgpu::set_program_cache_directory(scratch / "cache");
  EXPECT_EQ(Program::compile(std::string(kText) + "// listing\n").program, nullptr);
  ::close(ours);
  std::ifstream listed(scratch / "descriptors");
  std::set<int> fds;
  for (int fd; listed >> fd;) fds.insert(fd);
  EXPECT_EQ(fds.count(ours), 0u);
  EXPECT_EQ(fds.count(0) + fds.count(1) + fds.count(2), 3u);
}

TEST(ProgramCache, CompilerThatNeverReturnsIsStoppedWithEverythingItStarted) {
  CacheSettings restore;
  Scratch scratch;
  write_script(scratch / "stuck-cc", "sleep 600 &\necho $! > '" + scratch / "child" +
                                         "'\necho $$ > '" + scratch / "compiler" + "'\nwait\n");
  ScopedEnv cxx("CXX", (scratch / "stuck-cc").c_str());
  swgpu::set_program_cache_directory(scratch / "cache");
  // Long enough for a loaded machine to start the script and let it write
  // both process ids.
  swgpu::set_compile_time_limit(std::chrono::milliseconds(1000));
  ::alarm(30);
  auto r = Program::compile(kText);
  ::alarm(0);
  EXPECT_EQ(r.program, nullptr);
  EXPECT_NE(r.error.find("did not finish within 1000 ms"), std::string::npos) << r.error;
  const pid_t compiler = read_pid(scratch / "compiler"), child = read_pid(scratch / "child");
  ASSERT_GT(compiler, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(wait_until([&] { return process_gone(compiler) && process_gone(child); },
                         std::chrono::seconds(5)));
  EXPECT_EQ(listing(scratch / "cache"), std::set<std::string>{});
}

// A process killed while compiling takes its compiler and everything the
// compiler started with it, and what it left in the temporary folder goes at
// the next compile.
TEST(ProgramCache, CompileKilledPartWayLeavesNothingForLong) {
  CacheSettings restore;
  Scratch scratch;
  const std::string cache = scratch / "cache", temp = scratch / "tmp";
  fs::create_directory(temp);
  ScopedEnv tmpdir("TMPDIR", temp.c_str());
  // A compiler that starts a program of its own, as a compiler driver does.
  write_script(scratch / "slow-cc", "sleep 600 &\necho $! > '" + scratch / "helper" +
                                        "'\necho $$ > '" + scratch / "compiler.tmp" + "'\nmv '" +
                                        scratch / "compiler.tmp" + "' '" + scratch / "compiler" +
                                        "'\nwait\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("CXX", (scratch / "slow-cc").c_str(), 1);
    swgpu::set_program_cache_directory(cache);
    Program::compile(kText);
    ::_exit(0);
  }
  ASSERT_TRUE(
      wait_until([&] { return fs::exists(scratch / "compiler"); }, std::chrono::seconds(20)));
  const pid_t compiler = read_pid(scratch / "compiler"), helper = read_pid(scratch / "helper");
  ASSERT_GT(compiler, 0);
  ASSERT_GT(helper, 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(listing(temp).empty()) << "nothing was left to clean up";
  EXPECT_TRUE(wait_until([&] { return process_gone(compiler) && process_gone(helper); },
                         std::chrono::seconds(5)));

  swgpu::set_program_cache_directory(cache);
  auto r = Program::compile(std::string(kText) + "// the next compile\n");
  ASSERT_TRUE(r.program) << r.error;
  EXPECT_EQ(listing(temp), std::set<std::string>{});
  for (const std::string& name : listing(cache))
    EXPECT_TRUE(name.ends_with(".so") || name.ends_with(".key")) << name;
  EXPECT_EQ(listing(cache).size(), 2u);
}

// Entries no look-up will find again go when a compile next runs: the
// names of the earlier layout, keys of an earlier generator with their
// objects, objects no key names, and work folders of processes that are gone.
TEST(ProgramCache, OldEntriesAreRemovedWhenFound) {
  CacheSettings restore;
  Scratch scratch;
  const std::string cache = scratch / "cache";
  fill_cache(cache);
  const std::set<std::string> current = listing(cache);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string digits(64, 'a'), other(64, 'b');
  std::ofstream(cache + "/0123456789abcdef.so") << "object of the earlier layout";
  std::ofstream(cache + "/0123456789abcdef.key") << "bw-msl-generator 1\nflags: -O2\n";
  std::ofstream(cache + "/" + digits + ".key")
      << "object-size: 3\nobject-sha256: " << digits
      << "\nbuilt-by: c++\n\ncompiler: c++\nidentity: c++:1:1\nbw-msl-generator 1\n";
  std::ofstream(cache + "/" + digits + ".so") << "old";
  std::ofstream(cache + "/" + other + ".so") << "named by no key";
  ::utimensat(AT_FDCWD, (cache + "/" + other + ".so").c_str(), nullptr, 0);
  const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ::utimensat(AT_FDCWD, (cache + "/" + digits + ".so").c_str(), hour_ago, 0);
  const std::string work = cache + "/work-" + std::to_string(gone) + "-abcdef";
  fs::create_directory(work);
  std::ofstream(work + "/program.cpp") << "left by a killed compile";

  auto r = Program::compile(std::string(kText) + "// after the clean-up\n");
  ASSERT_TRUE(r.program) << r.error;
  std::set<std::string> left = listing(cache);
  for (const std::string& name : current) EXPECT_EQ(left.erase(name), 1u) << name;
  // The recent object no key names stays (it may be one that another
  // process is publishing); besides it only the new key, and its object
  // unless the same bytes were there already.
  EXPECT_EQ(left.erase(other + ".so"), 1u);
  std::size_t keys = 0;
  for (const std::string& name : left) {
    keys += name.ends_with(".key");
    EXPECT_TRUE(name.ends_with(".so") || name.ends_with(".key")) << name;
  }
  EXPECT_EQ(keys, 1u);
  EXPECT_LE(left.size(), 2u);
}

// --- programs shipped with the product ---

TEST(ShippedPrograms, LoadWithoutACompilerAndAreCheckedLikeTheCache) {
  CacheSettings restore;
  Scratch scratch;
  const std::string shipped = scratch / "shipped";
  std::string error, digest;
  ASSERT_TRUE(swgpu::write_shipped_program(kText, shipped, error, &digest)) << error;
  EXPECT_EQ(fs::path(with_suffix(shipped, ".so")).filename(), digest + ".so");
  std::ifstream key(with_suffix(shipped, ".key"));
  std::string first_line, built_by;
  std::getline(key, first_line);
  std::getline(key, built_by);
  std::getline(key, built_by);
  EXPECT_EQ(built_by.rfind("built-by: /", 0), 0u) << built_by;

  swgpu::set_shipped_program_directory(shipped);
  swgpu::set_program_cache_directory(scratch / "cache");
  ScopedEnv path("PATH", "/nonexistent");
  ScopedEnv cxx("CXX", nullptr);
  const swgpu::ProgramEnvironment env = swgpu::program_environment();
  EXPECT_EQ(env.compiler, "");
  EXPECT_TRUE(env.shipped_programs_usable);
  EXPECT_FALSE(env.user_cache_usable);  // not made until something is compiled
  const auto runs = swgpu::compiler_runs();
  auto r = Program::compile(kText);
  ASSERT_TRUE(r.program) << r.error;
  EXPECT_NE(r.program->find("shade"), nullptr);
  EXPECT_EQ(swgpu::compiler_runs(), runs);
  r = {};

  // A product that holds the digests of what it shipped loads nothing else
  // from there, whatever the keys say.
  swgpu::set_shipped_program_digests(std::vector<std::string>{std::string(64, '0')});
  EXPECT_EQ(Program::compile(kText).program, nullptr);
  swgpu::set_shipped_program_digests(std::vector<std::string>{digest});
  EXPECT_TRUE(Program::compile(kText).program);

  // Any other text still needs the compiler.
  auto other = Program::compile(std::string(kText) + "// not shipped\n");
  EXPECT_EQ(other.program, nullptr);
  EXPECT_NE(other.error.find("cannot run the compiler"), std::string::npos) << other.error;

  // A shipped folder others can write to, or a damaged object, is not used.
  ::chmod(shipped.c_str(), 0777);
  EXPECT_EQ(Program::compile(kText).program, nullptr);
  ::chmod(shipped.c_str(), 0755);
  const std::string so = with_suffix(shipped, ".so");
  fs::resize_file(so, fs::file_size(so) - 1);
  EXPECT_EQ(Program::compile(kText).program, nullptr);
  EXPECT_EQ(swgpu::compiler_runs(), runs);
}

}  // namespace
