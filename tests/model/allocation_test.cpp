// Running out of memory anywhere inside a call: each allocation that the
// public calls make is failed in turn, and every one of those calls must end
// with nothing (the stage's reason says out of memory), never with a crash,
// a leak or an exception escaping a noexcept function.
//
// Its own program: it replaces the global allocation functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <variant>

#include "design_preview/archive.hpp"
#include "design_preview/model.hpp"
#include "inspect/reasons.hpp"
#include "lib/container.hpp"
#include "model/preview.hpp"
#include "test_support.hpp"
#include "writer/document_writer.hpp"

namespace {

// Which allocation from now on fails (0 is the next one); -1 for none.
std::atomic<long> fail_at{-1};
// Counts the allocations made since the last reset. The count before an allocation is that
// allocation's index, which is what `fail_at` is compared with.
std::atomic<long> allocations{0};

void* allocate(std::size_t size) {
  // `fetch_add` gives the value before the increment, so the first allocation after a reset is
  // number 0. The count climbs from 0, so a `fail_at` of -1 matches none.
  const long n = allocations.fetch_add(1);
  if (n == fail_at.load()) throw std::bad_alloc();
  // `malloc(0)` may return null with memory to spare, while `operator new` must return a real
  // pointer, so a zero size becomes one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
// The replaced `new` takes its memory from `malloc`, so the matching `delete` forms must hand it
// to `free`.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
// The compiler may choose the sized forms when it knows the size. They need the same `free`, and
// the size has no use here.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace design_preview::detail {
// gtest finds `PrintTo` by argument-dependent lookup, so it has to sit in the namespace of
// `Reason`.
void PrintTo(Reason reason, std::ostream* os) {
  *os << name_of(reason);
}
}  // namespace design_preview::detail

namespace {

namespace dp = design_preview;
namespace detail = design_preview::detail;

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The fault is a variant, equal to another only when both the alternative and the value match.
// Each of the four reason types has its own `out_of_memory`, so each is compared.
bool out_of_memory(const detail::ModelFault& fault) {
  return fault == detail::ModelFault{detail::Reason::out_of_memory} ||
         fault == detail::ModelFault{dp::json::Error::out_of_memory} ||
         fault == detail::ModelFault{detail::PreviewReason::out_of_memory} ||
         fault == detail::ModelFault{detail::RecordReason::out_of_memory};
}

// Runs `call` (true when it gave a value) once to count its allocations,
// then once per allocation with that one failing.
template <class Call>
void fail_each_allocation(const char* what, Call call) {
  // `fail_at` is still -1 here, so the first run fails nothing and its final count bounds the loop
  // below.
  allocations = 0;
  ASSERT_TRUE(call()) << what << " fails even with memory to spare";
  const long total = allocations.load();
  // With a total of 0 the loop would have no pass and the test would succeed without checking
  // anything.
  ASSERT_GT(total, 0) << what;
  for (long n = 0; n < total; ++n) {
    allocations = 0;
    fail_at = n;
    const bool gave_value = call();
    // Injection ends before the expectation, because gtest allocates too. If a call stopped after
    // 3 allocations while n was 5, the third one after it would throw inside the test itself.
    fail_at = -1;
    EXPECT_FALSE(gave_value) << what << " gave a value with allocation " << n << " of " << total
                             << " failed";
  }
}

// Builds one document on disk before the first test and shares it. `fail_at` is -1 during the
// build, so nothing there is failed.
class AllocationFailure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A closed tetrahedron of 4 vertices and 4 triangles. Version 2 carries a normal per corner,
    // 12 corners times 3 components, so the decoding of normals is exercised too.
    design_writer::MeshRecord mesh;
    mesh.version = 2;
    mesh.positions = {1, 1, 1, 1, -1, -1, -1, 1, -1, -1, -1, 1};
    mesh.indices = {0, 1, 2, 0, 3, 1, 0, 2, 3, 1, 3, 2};
    mesh.normals.assign(3 * mesh.indices.size(), 0.5);
    const design_writer::PreviewMesh m{design_writer::encode_record(mesh), std::nullopt};
    preview_ = new design_writer::Preview(design_writer::lay_out_preview(std::span(&m, 1)));
    // The signature and the start of an IHDR chunk saying 16 by 16. There is no image data; the
    // "picture" check below needs no more to get a value.
    const design_writer::Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13,
                                      'I',  'H', 'D', 'R', 0,    0,    0,    16,   0, 0, 0, 16};
    path_ = new std::string(test_support::temp_dir() + "/document.bwx");
    design_writer::write_file(
        *path_, design_writer::design_document(*preview_, {.thumbnail = png}).build());
  }
  static void TearDownTestSuite() {
    delete preview_;
    delete path_;
  }

  static design_writer::Preview* preview_;
  static std::string* path_;
};
design_writer::Preview* AllocationFailure::preview_ = nullptr;
std::string* AllocationFailure::path_ = nullptr;

TEST_F(AllocationFailure, ContainerCallsGiveNothing) {
  fail_each_allocation("open", [] { return dp::open(*path_).has_value(); });
  fail_each_allocation("picture", [] { return dp::picture(*path_).has_value(); });
  fail_each_allocation("open_archive", [] {
    auto result = detail::open_archive(*path_);
    // This check runs with `fail_at` still set. The allocation with that index is already spent
    // when the call fails, so the check's own allocations have higher numbers.
    if (!result) {
      EXPECT_EQ(result.reason(), detail::Reason::out_of_memory);
    }
    return result.ok();
  });

  // Opened outside the counted call, so the indices cover reading the member and not opening the
  // document.
  auto archive = dp::open(*path_);
  ASSERT_TRUE(archive);
  fail_each_allocation("part", [&] {
    auto result = detail::read_part(*archive, dp::kStreamMember, dp::kStreamLimit);
    if (!result) {
      EXPECT_EQ(result.reason(), detail::Reason::out_of_memory);
    }
    // `part` runs after `read_part` has succeeded, so the low indices fail inside the first and
    // the later ones inside the second.
    return result.ok() && dp::part(*archive, dp::kStreamMember, dp::kStreamLimit).has_value();
  });
}

TEST_F(AllocationFailure, ModelCallsGiveNothing) {
  const auto manifest = bytes_of(preview_->manifest);
  fail_each_allocation("model", [] { return dp::model(*path_).has_value(); });
  fail_each_allocation("decode",
                       [&] { return dp::decode(manifest, preview_->stream).has_value(); });
  fail_each_allocation("read_model", [] {
    auto result = detail::read_model(*path_);
    if (!result) {
      // Reading a model passes through the container, the JSON and the records, so running out of
      // memory may be reported under different reason types.
      EXPECT_TRUE(out_of_memory(result.reason()))
          << std::visit([](auto r) { return std::string(detail::name_of(r)); }, result.reason());
    }
    return result.ok();
  });
  fail_each_allocation("Mesh::decode",
                       [&] { return dp::Mesh::decode(std::span(preview_->stream)).has_value(); });
}

}  // namespace
