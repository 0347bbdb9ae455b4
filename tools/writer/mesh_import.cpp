#include "writer/mesh_import.hpp"

#include <fast_float/fast_float.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace design_writer {
namespace {

[[noreturn]] void broken(std::size_t line, const std::string& what) {
  throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

// Calls fn(line, number) for each line of `text`, numbered from 1, without
// its line feed.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  std::size_t number = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(start, end - start), ++number);
    start = end + 1;
  }
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Splits on spaces and tabs.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// fast_float: std::from_chars has no floating point in LLVM's libc++ before 17.
std::optional<double> number(std::string_view s) {
  double value = 0;
  auto [end, ec] = fast_float::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<long long> integer(std::string_view s) {
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::array<double, 3> triple(const std::vector<std::string_view>& w, std::size_t line) {
  if (w.size() < 4) broken(line, "expected three numbers");
  std::array<double, 3> out{};
  for (int k = 0; k < 3; ++k) {
    auto value = number(w[1 + k]);
    if (!value) broken(line, "not a number: " + std::string(w[1 + k]));
    out[k] = *value;
  }
  return out;
}

// OBJ indices are 1-based, negative ones count back from the latest.
std::size_t resolve(std::string_view text, std::size_t count, std::size_t line) {
  auto value = integer(text);
  if (!value || *value == 0) broken(line, "bad index: " + std::string(text));
  long long index = *value > 0 ? *value - 1 : static_cast<long long>(count) + *value;
  if (index < 0 || static_cast<std::size_t>(index) >= count)
    broken(line, "index out of range: " + std::string(text));
  return static_cast<std::size_t>(index);
}

// Builds one output mesh, giving each distinct source vertex one local number.
class MeshBuilder {
 public:
  explicit MeshBuilder(std::string name) { mesh_.name = std::move(name); }

  std::uint32_t vertex(std::size_t source, const std::array<double, 3>& position) {
    auto [it, added] = local_.try_emplace(source, static_cast<std::uint32_t>(local_.size()));
    if (added) mesh_.positions.insert(mesh_.positions.end(), position.begin(), position.end());
    return it->second;
  }

  void corner(std::uint32_t index, const std::optional<std::array<double, 3>>& normal) {
    mesh_.indices.push_back(index);
    if (normal) {
      normals_.insert(normals_.end(), normal->begin(), normal->end());
    } else {
      all_normals_ = false;
    }
  }

  bool empty() const { return mesh_.indices.empty(); }

  ImportedMesh finish() {
    if (all_normals_) mesh_.normals = std::move(normals_);
    return std::move(mesh_);
  }

 private:
  ImportedMesh mesh_;
  std::unordered_map<std::size_t, std::uint32_t> local_;
  std::vector<double> normals_;
  bool all_normals_ = true;
};

float load_f32(const std::uint8_t* p) {
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | p[i];
  return std::bit_cast<float>(bits);
}

struct PositionKey {
  std::array<std::uint64_t, 3> bits;
  bool operator<(const PositionKey& other) const { return bits < other.bits; }
};

class StlBuilder {
 public:
  void facet(const std::array<double, 3>& normal, const std::array<std::array<double, 3>, 3>& v) {
    for (const auto& position : v) {
      PositionKey key{{std::bit_cast<std::uint64_t>(position[0] + 0.0),
                       std::bit_cast<std::uint64_t>(position[1] + 0.0),
                       std::bit_cast<std::uint64_t>(position[2] + 0.0)}};
      auto [it, added] = index_.try_emplace(key, static_cast<std::uint32_t>(index_.size()));
      if (added) mesh_.positions.insert(mesh_.positions.end(), position.begin(), position.end());
      mesh_.indices.push_back(it->second);
      mesh_.normals.insert(mesh_.normals.end(), normal.begin(), normal.end());
    }
  }
  std::vector<ImportedMesh> finish() {
    mesh_.name = "stl";
    std::vector<ImportedMesh> out;
    if (!mesh_.indices.empty()) out.push_back(std::move(mesh_));
    return out;
  }

 private:
  ImportedMesh mesh_;
  std::map<PositionKey, std::uint32_t> index_;
};

bool binary_stl(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 84) return false;
  std::uint32_t count = 0;
  for (int i = 3; i >= 0; --i) count = (count << 8) | bytes[80 + i];
  return bytes.size() == 84 + 50ull * count;
}

bool ascii_stl(std::string_view text) {
  return trim(text).starts_with("solid") && text.find("facet") != std::string_view::npos;
}

std::vector<ImportedMesh> read_ascii_stl(std::string_view text) {
  StlBuilder builder;
  std::array<double, 3> normal{};
  std::array<std::array<double, 3>, 3> corners{};
  int corner = -1;  // -1: outside a facet
  for_each_line(text, [&](std::string_view line, std::size_t line_number) {
    const auto w = words(line);
    if (w.empty()) return;
    if (w[0] == "facet") {
      if (w.size() != 5 || w[1] != "normal") broken(line_number, "expected 'facet normal x y z'");
      normal = triple({w.begin() + 1, w.end()}, line_number);
      corner = 0;
    } else if (w[0] == "vertex") {
      if (corner < 0 || corner >= 3) broken(line_number, "vertex outside a triangle facet");
      corners[corner++] = triple(w, line_number);
    } else if (w[0] == "endfacet") {
      if (corner != 3) broken(line_number, "facet without three vertices");
      builder.facet(normal, corners);
      corner = -1;
    }
  });
  return builder.finish();
}

}  // namespace

std::vector<ImportedMesh> read_obj(std::string_view text) {
  std::vector<std::array<double, 3>> positions;
  std::vector<std::array<double, 3>> normals;
  std::vector<ImportedMesh> meshes;
  MeshBuilder current("default");
  for_each_line(text, [&](std::string_view line, std::size_t line_number) {
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const auto w = words(line);
    if (w.empty()) return;
    if (w[0] == "v") {
      positions.push_back(triple(w, line_number));
    } else if (w[0] == "vn") {
      normals.push_back(triple(w, line_number));
    } else if (w[0] == "o" || w[0] == "g") {
      if (!current.empty()) meshes.push_back(current.finish());
      std::string_view name = trim(line.substr(line.find(w[0]) + w[0].size()));
      current = MeshBuilder(std::string(name.empty() ? "default" : name));
    } else if (w[0] == "f") {
      if (w.size() < 4) broken(line_number, "a face needs at least three corners");
      struct Corner {
        std::uint32_t index;
        std::optional<std::array<double, 3>> normal;
      };
      std::vector<Corner> corners;
      for (std::size_t k = 1; k < w.size(); ++k) {
        // v, v/vt, v//vn or v/vt/vn
        std::string_view token = w[k];
        const auto slash = token.find('/');
        const std::size_t v = resolve(token.substr(0, slash), positions.size(), line_number);
        std::optional<std::array<double, 3>> normal;
        if (slash != std::string_view::npos) {
          const auto second = token.find('/', slash + 1);
          if (second != std::string_view::npos && second + 1 < token.size())
            normal = normals[resolve(token.substr(second + 1), normals.size(), line_number)];
        }
        corners.push_back({current.vertex(v, positions[v]), normal});
      }
      for (std::size_t k = 1; k + 1 < corners.size(); ++k) {
        for (const Corner& c : {corners[0], corners[k], corners[k + 1]})
          current.corner(c.index, c.normal);
      }
    }
  });
  if (!current.empty()) meshes.push_back(current.finish());
  return meshes;
}

std::vector<ImportedMesh> read_stl(std::span<const std::uint8_t> bytes) {
  if (!binary_stl(bytes)) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!ascii_stl(text)) throw std::runtime_error("neither binary nor ASCII STL");
    return read_ascii_stl(text);
  }
  StlBuilder builder;
  const std::size_t count = (bytes.size() - 84) / 50;
  for (std::size_t t = 0; t < count; ++t) {
    const std::uint8_t* p = bytes.data() + 84 + 50 * t;
    std::array<double, 3> normal{load_f32(p), load_f32(p + 4), load_f32(p + 8)};
    std::array<std::array<double, 3>, 3> corners{};
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) corners[c][k] = load_f32(p + 12 + 12 * c + 4 * k);
    builder.facet(normal, corners);
  }
  return builder.finish();
}

std::vector<ImportedMesh> read_mesh(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (binary_stl(bytes) || ascii_stl(text)) return read_stl(bytes);
  return read_obj(text);
}

}  // namespace design_writer
