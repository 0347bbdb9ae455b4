// brindlewax-preview: opens a design document's 3D preview in a window by
// running the installed preview extension in window mode. A program rather
// than a shell script, so that no install prefix (spaces, quotes, any byte)
// has to survive a shell's quoting: the extension is found beside this
// executable, at the same relative place it was installed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "executable_folder.hpp"

namespace {

constexpr const char* kName = "brindlewax-preview";
constexpr int kUsageError = 64;

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: %s [--size WxH] [--stats] [--] FILE\n"
               "Opens the 3D preview of the Brindlewax design document FILE in a window.\n"
               "\n"
               "  --size WxH  the window's first size in points (default 800x600)\n"
               "  --stats     print the frame times of drags when the window closes\n"
               "  --help      print this help and exit\n"
               "  --version   print the version and exit\n"
               "  --          end of options: FILE may begin with a dash\n",
               kName);
}

int wrong(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
  usage(stderr);
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> forwarded;
  std::vector<std::string> files;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (!options || a.empty() || a[0] != '-' || a == "-") {
      files.emplace_back(a);
    } else if (a == "--") {
      options = false;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("%s (Brindlewax Quick Look) %s\n", kName, BW_PRODUCT_VERSION);
      return 0;
    } else if (a == "--stats") {
      forwarded.emplace_back(a);
    } else if (a == "--size") {
      if (i + 1 == argc) return wrong("--size needs a value");
      forwarded.emplace_back(a);
      forwarded.emplace_back(argv[++i]);
    } else if (a.starts_with("--size=")) {
      forwarded.emplace_back("--size");
      forwarded.emplace_back(a.substr(7));
    } else {
      return wrong("unknown option " + std::string(a));
    }
  }
  if (files.size() != 1) return wrong("give exactly one FILE");

  const std::string extension = executable::folder().value_or("") + "/" + BW_PREVIEW_FROM_BINDIR;
  std::vector<std::string> args = {extension, "--window"};
  args.insert(args.end(), forwarded.begin(), forwarded.end());
  args.push_back("--");
  args.push_back(files.front());

  std::vector<char*> exec_argv;
  for (std::string& a : args) exec_argv.push_back(a.data());
  exec_argv.push_back(nullptr);
  execv(extension.c_str(), exec_argv.data());
  std::fprintf(stderr, "%s: cannot run %s: %s\n", kName, extension.c_str(), std::strerror(errno));
  return 127;
}
