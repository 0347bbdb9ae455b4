// The Foundation classes the extensions make or read, and process entry.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "macos/objc.hpp"

namespace macos {

enum NSStringEncoding : NSUInteger { NSUTF8StringEncoding = 4 };

class NSString : public NSObject {
 public:
  // alloc, initWithBytes:length:encoding:
  static Retained<NSString> create(const void* bytes, NSUInteger length,
                                   NSStringEncoding encoding) {
    return Retained<NSString>::adopt(send<NSString*>(alloc<NSObject>(cls<"NSString">()),
                                                     sel<"initWithBytes:length:encoding:">(), bytes,
                                                     length, encoding));
  }
};

class NSError : public NSObject {
 public:
  // alloc, initWithDomain:code:userInfo:
  static Retained<NSError> create(NSString* domain, NSInteger code, NSObject* user_info) {
    return Retained<NSError>::adopt(send<NSError*>(alloc<NSObject>(cls<"NSError">()),
                                                   sel<"initWithDomain:code:userInfo:">(), domain,
                                                   code, user_info));
  }
};

class NSURL : public NSObject {
 public:
  BOOL isFileURL() { return message<BOOL, "isFileURL">(); }
  BOOL getFileSystemRepresentation(char* buffer, NSUInteger max_length) {
    return message<BOOL, "getFileSystemRepresentation:maxLength:">(buffer, max_length);
  }
};

class NSData : public NSObject {
 public:
  // alloc, initWithBytesNoCopy:length:deallocator:
  static Retained<NSData> create(void* bytes, NSUInteger length, Block* deallocator) {
    return Retained<NSData>::adopt(send<NSData*>(alloc<NSObject>(cls<"NSData">()),
                                                 sel<"initWithBytesNoCopy:length:deallocator:">(),
                                                 bytes, length, deallocator));
  }
};

// An autorelease pool for one scope: objects autoreleased while it lives are
// released when it ends. Quick Look calls the extensions on worker threads,
// whose own pool drains only when the thread's whole work item ends.
class AutoreleasePool {
 public:
  // alloc, init; drain
  AutoreleasePool()
      : pool_(send<NSObject*>(alloc<NSObject>(cls<"NSAutoreleasePool">()), sel<"init">())) {}
  ~AutoreleasePool() { send<void>(pool_, sel<"drain">()); }
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  NSObject* pool_;
};

// Foundation's domain and code for a file that is corrupt or in an unknown
// format: what both extensions report for a document they cannot show.
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr NSInteger kFileReadCorruptFileError = 259;

// An NSString from UTF-8 text; invalid UTF-8 is a caller fault and stops
// the process.
Retained<NSString> make_string(std::string_view utf8);

// An NSError with no user information.
Retained<NSError> make_error(std::string_view domain, NSInteger code);

// The file-system path of a file URL as bytes (any encoding), or nothing for
// a URL that is not a file URL, has no path, or whose path does not fit in
// kMaxPathBytes with its terminating NUL.
inline constexpr std::size_t kMaxPathBytes = 1024;
std::optional<std::string> file(NSURL* url);

// NUL-terminated copies of the process arguments, in order, for handing to
// NSExtensionMain. An argument holding a NUL byte cannot be passed on and is
// left out.
class ArgumentVector {
 public:
  explicit ArgumentVector(std::span<const std::string_view> arguments);
  int count() const { return static_cast<int>(copies_.size()); }
  char** data() { return pointers_.data(); }

 private:
  std::vector<std::string> copies_;
  std::vector<char*> pointers_;
};

// Defines the executable's classes with `register_classes`, then hands the
// process arguments to NSExtensionMain; its status if it ever returns.
int run(void (*register_classes)(), int argc, char** argv);

}  // namespace macos
