// The rasteriser's working memory, kept by a worker pool between draws so
// that a frame does not start on fresh pages.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "swgpu/gpu.hpp"

namespace swgpu {

// A triangle ready for scan conversion: corners in window space on the
// subpixel grid, wound so that its area is positive.
struct SetupTriangle {
  const float* v[3];  // the corners' vertex records
  std::int64_t x[3], y[3];
  float z[3], inv_w[3];
  float inv_area;
  bool affine;                  // equal w at every corner
  std::int32_t x0, y0, x1, y1;  // pixels whose centres it may cover
};

inline constexpr std::uint32_t kChunkTriangles = 1024;

// One run of consecutive triangles: their vertex results, the corners made
// by clipping, the triangles after set-up, and for every tile the list of
// those that touch it, in draw order.
struct RasterChunk {
  std::byte* corners = nullptr;        // in the scratch's arena
  SetupTriangle* triangles = nullptr;  // in the scratch's arena, room for kChunkTriangles
  std::uint32_t triangle_count = 0;
  // Set-up triangles past that room, where clipping cut one into several.
  std::vector<SetupTriangle> more;
  AlignedBytes clipped;
  std::size_t clipped_used = 0;           // records in `clipped`
  std::vector<std::uint32_t> head, tail;  // per tile: first and last entry
  struct Entry {
    std::uint32_t triangle, next;
  };
  std::vector<Entry> entries;

  const SetupTriangle& triangle(std::uint32_t i) const {
    return i < kChunkTriangles ? triangles[i] : more[i - kChunkTriangles];
  }
  void add(const SetupTriangle& t) {
    if (triangle_count < kChunkTriangles)
      triangles[triangle_count] = t;
    else
      more.push_back(t);
    ++triangle_count;
  }
};

// Fragments waiting for one call of the fragment function.
inline constexpr unsigned kFragmentBatch = 256;
struct FragmentQueue {
  AlignedBytes records, colors;
  std::array<std::size_t, kFragmentBatch> pixels{};
  unsigned pending = 0;
};

struct WorkerPool::Scratch {
  std::mutex drawing;  // one draw at a time uses the chunks
  std::vector<RasterChunk> chunks;
  // Vertex results and set-up triangles of every chunk, in one block each:
  // large enough for huge pages, so a fresh process's first frame faults a
  // few pages in rather than hundreds.
  AlignedBytes corners, triangles;
  std::vector<FragmentQueue> fragments;  // one per thread
};

}  // namespace swgpu
