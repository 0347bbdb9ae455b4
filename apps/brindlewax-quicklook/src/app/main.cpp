// The containing application: it exists so that macOS registers the Quick
// Look extensions in its PlugIns folder, and shows nothing of its own.
extern "C" int NSApplicationMain(int argc, const char* argv[]);

int main(int argc, const char* argv[]) {
  return NSApplicationMain(argc, argv);
}
