// Shared pieces of the archive tests: a scratch directory, the descriptor
// check every test ends with, and small document makers.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "inspect/reasons.hpp"
#include "lib/container.hpp"
#include "writer/zip_builder.hpp"

namespace archive_test {

using design_preview::detail::Reason;
using design_writer::Bytes;
using design_writer::ZipBuilder;

using design_preview::detail::name_of;

template <class T>
::testing::AssertionResult fails_with(const design_preview::detail::Result<T, Reason>& result,
                                      Reason expected) {
  if (result.ok())
    return ::testing::AssertionFailure() << "succeeded; expected " << name_of(expected);
  if (result.reason() != expected)
    return ::testing::AssertionFailure()
           << "failed with " << name_of(result.reason()) << "; expected " << name_of(expected);
  return ::testing::AssertionSuccess();
}

template <class T>
::testing::AssertionResult succeeds(const design_preview::detail::Result<T, Reason>& result) {
  if (!result.ok())
    return ::testing::AssertionFailure() << "failed with " << name_of(result.reason());
  return ::testing::AssertionSuccess();
}

// The ZIP reader alone over the file at `path`, with its internal options.
inline design_preview::detail::Result<std::unique_ptr<design_preview::detail::ZipArchive>, Reason>
open_zip(const std::string& path, const design_preview::detail::ZipOptions& options) {
  design_preview::detail::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(path));
  return design_preview::detail::ZipArchive::open(std::move(file), size, options);
}

// Entries of /proc/self/fd; the directory stream's own descriptor is counted
// every time, so the figure is comparable between calls.
inline int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Every archive test runs in its own scratch directory and must leave no
// descriptor open behind it, whichever path the reader took.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "bw-archive-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    descriptors_ = open_descriptors();
  }
  void TearDown() override {
    EXPECT_EQ(open_descriptors(), descriptors_) << "a file descriptor was left open";
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  std::string write(const Bytes& bytes, std::string_view name = "doc.bwx") const {
    std::string p = path(name);
    design_writer::write_file(p, bytes);
    return p;
  }
  std::string write(const ZipBuilder& builder, const design_writer::ArchiveOptions& options = {},
                    std::string_view name = "doc.bwx") const {
    return write(builder.build(options), name);
  }

  std::filesystem::path dir_;
  int descriptors_ = 0;
};

// The first 24 bytes of a PNG (signature, IHDR length, "IHDR", width,
// height), padded with zeros to `size` bytes. Nothing after byte 23 is read
// by the header checks, so the padding need not be a real image.
inline Bytes png_header(std::uint32_t width, std::uint32_t height, std::size_t size = 24) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  b.resize(size, 0);
  return b;
}

inline Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Deterministic bytes that DEFLATE compresses only a little, so stream
// boundaries and the input chunking of the reader get exercised.
inline Bytes noise(std::size_t size, std::uint32_t seed = 1) {
  Bytes b(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x % 61);  // some redundancy, not much
  }
  return b;
}

}  // namespace archive_test

// So that failing expectations print the reason's name.
namespace design_preview::detail {
inline void PrintTo(Reason reason, std::ostream* os) {
  *os << name_of(reason);
}
}  // namespace design_preview::detail
