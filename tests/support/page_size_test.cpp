// Linked into the test programs that also run with another page size (the
// arm64 build runs them once more as on Apple Silicon, 16 KiB): that run
// names the size it set up, and this checks the programs really saw it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

TEST(PageSize, IsTheOneThisRunSetUp) {
  const char* expected = std::getenv("BW_EXPECT_PAGE_SIZE");
  if (expected == nullptr) GTEST_SKIP() << "run with the system's page size";
  EXPECT_EQ(::sysconf(_SC_PAGESIZE), std::atol(expected));
}
