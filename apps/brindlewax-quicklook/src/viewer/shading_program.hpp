// The model view's GPU program, compiled from this text each time a view is
// made. `Corner` must stay laid out as design_preview::Vertex and
// `Matrices` as design_preview::Matrices: the view hands both over as raw
// bytes.
#pragma once

#include <string_view>

namespace viewer {

inline constexpr std::string_view kShadingProgram = R"msl(
#include <metal_stdlib>
using namespace metal;

struct Corner {
    packed_float3 position;
    packed_float3 normal;
    packed_float3 color;
};

struct Matrices {
    float4x4 clip;  // model to clip coordinates
    float4x4 view;  // model to camera coordinates, rotation only
};

struct Fragment {
    float4 position [[position]];
    float3 normal;  // camera coordinates, not normalised
    float3 color;
};

vertex Fragment corner(uint id [[vertex_id]],
                       const device Corner *corners [[buffer(0)]],
                       constant Matrices &matrices [[buffer(1)]]) {
    Corner c = corners[id];
    Fragment out;
    out.position = matrices.clip * float4(c.position, 1.0f);
    out.normal = (matrices.view * float4(c.normal, 0.0f)).xyz;
    out.color = c.color;
    return out;
}

fragment float4 shade(Fragment in [[stage_in]]) {
    float3 n = normalize(in.normal);
    // Camera z points at the viewer: a surface seen from behind is lit as
    // if it faced us, so nothing needs culling.
    if (n.z < 0.0f) {
        n = -n;
    }
    // Fixed in camera space: the light turns with the camera.
    const float3 light = normalize(float3(-0.3f, 0.4f, 1.0f));
    float diffuse = max(dot(n, light), 0.0f);
    float3 halfway = normalize(light + float3(0.0f, 0.0f, 1.0f));
    float highlight = pow(max(dot(n, halfway), 0.0f), 48.0f) * 0.18f;
    return float4(in.color * (0.28f + 0.72f * diffuse) + highlight, 1.0f);
}
)msl";

}  // namespace viewer
