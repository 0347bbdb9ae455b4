// Stand-in Core Foundation and Core Graphics: the calls the extensions make,
// with the platform's names, types and values. A picture shrunk at high
// quality is drawn by the stand-in itself, any other drawing by cairo.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef double CGFloat;
typedef long CFIndex;
typedef std::uint8_t UInt8;
typedef const void* CFTypeRef;

struct CGPoint {
  CGFloat x;
  CGFloat y;
};
struct CGSize {
  CGFloat width;
  CGFloat height;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
};

typedef const struct StandinAllocator* CFAllocatorRef;
typedef const struct StandinData* CFDataRef;
typedef struct StandinDataProvider* CGDataProviderRef;
typedef struct StandinImage* CGImageRef;
typedef struct StandinContext* CGContextRef;

// The default allocator is the null allocator reference.
#define kCFAllocatorDefault ((CFAllocatorRef)0)

typedef std::int32_t CGInterpolationQuality;
enum : CGInterpolationQuality {
  kCGInterpolationDefault = 0,
  kCGInterpolationNone = 1,
  kCGInterpolationLow = 2,
  kCGInterpolationMedium = 4,
  kCGInterpolationHigh = 3,
};

typedef std::int32_t CGColorRenderingIntent;
enum : CGColorRenderingIntent { kCGRenderingIntentDefault = 0 };

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);

CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef data);
const UInt8* CFDataGetBytePtr(CFDataRef data);

CGDataProviderRef CGDataProviderCreateWithCFData(CFDataRef data);
typedef void (*CGDataProviderReleaseDataCallback)(void* info, const void* data, std::size_t size);
// A provider over the caller's bytes, read in place; `release` (if any) is
// called once, with `info`, when the provider goes. Null on failure, and
// then `release` is not called.
CGDataProviderRef CGDataProviderCreateWithData(void* info, const void* data, std::size_t size,
                                               CGDataProviderReleaseDataCallback release);
void CGDataProviderRelease(CGDataProviderRef provider);

// Null when the provider's bytes are not a decodable PNG.
CGImageRef CGImageCreateWithPNGDataProvider(CGDataProviderRef source, const CGFloat* decode,
                                            bool should_interpolate, CGColorRenderingIntent intent);
std::size_t CGImageGetWidth(CGImageRef image);
std::size_t CGImageGetHeight(CGImageRef image);
void CGImageRelease(CGImageRef image);

// Scales the context's user space: later drawing is sx × sy times larger.
void CGContextScaleCTM(CGContextRef context, CGFloat sx, CGFloat sy);
void CGContextSetInterpolationQuality(CGContextRef context, CGInterpolationQuality quality);
// Draws the image stretched to `rect`, in the context's user space whose
// origin is the bottom-left corner.
void CGContextDrawImage(CGContextRef context, CGRect rect, CGImageRef image);
void CGContextRelease(CGContextRef context);

}  // extern "C"

// What a compiler's @encode gives for these types on a Mac, for methods that
// take or return them.
#include <objc_toolkit/encoding.hpp>
OBJC_KIT_ENCODING(CGPoint, "{CGPoint=dd}");
OBJC_KIT_ENCODING(CGSize, "{CGSize=dd}");
OBJC_KIT_ENCODING(CGRect, "{CGRect={CGPoint=dd}{CGSize=dd}}");
OBJC_KIT_ENCODING(CGContextRef, "^{CGContext=}");
