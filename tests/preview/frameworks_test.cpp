// The stand-in frameworks define their classes when a program first looks
// one of them up, so each lists the classes it defines.
#include <gtest/gtest.h>
#include <objc/runtime.h>

#include <set>
#include <string>
#include <vector>

#include "standin/foundation.hpp"

namespace {

std::set<std::string> class_names() {
  std::vector<Class> classes(static_cast<std::size_t>(objc_getClassList(nullptr, 0)));
  const int n = objc_getClassList(classes.data(), static_cast<int>(classes.size()));
  std::set<std::string> names;
  for (int i = 0; i < n; ++i) names.insert(class_getName(classes[static_cast<std::size_t>(i)]));
  return names;
}

TEST(Frameworks, EveryThisProgramLinksIsListed) {
  std::set<std::string> frameworks;
  for (const standin::Framework& f : standin::linked_frameworks()) frameworks.insert(f.name);
  EXPECT_EQ(frameworks,
            (std::set<std::string>{"AppKit", "AppKit UI", "Foundation", "Metal", "Quick Look"}));
}

// Each in a fresh process: the name alone brings its framework's classes.
TEST(FrameworksDeathTest, EachListedClassIsFoundByItsNameAlone) {
  for (const standin::Framework& f : standin::linked_frameworks()) {
    for (std::size_t i = 0; i < f.count; ++i) {
      SCOPED_TRACE(f.classes[i]);
      EXPECT_EXIT(std::_Exit(objc_getClass(f.classes[i]) != Nil ? 0 : 1),
                  ::testing::ExitedWithCode(0), "");
    }
  }
}

// In a fresh process, defining every framework adds exactly the classes
// they list: a class left off its list would be missing to a program that
// names it first.
TEST(FrameworksDeathTest, DefinitionsAddExactlyTheListedClasses) {
  EXPECT_EXIT(
      {
        const std::set<std::string> before = class_names();
        std::set<std::string> listed;
        for (const standin::Framework& f : standin::linked_frameworks()) {
          f.define();
          listed.insert(f.classes, f.classes + f.count);
        }
        std::set<std::string> added;
        for (const std::string& name : class_names())
          if (!before.contains(name)) added.insert(name);
        for (const std::string& name : added)
          if (!listed.contains(name)) std::fprintf(stderr, "not listed: %s\n", name.c_str());
        for (const std::string& name : listed)
          if (!added.contains(name)) std::fprintf(stderr, "not defined: %s\n", name.c_str());
        std::_Exit(added == listed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
