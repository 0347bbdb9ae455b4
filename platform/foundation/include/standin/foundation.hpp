// Stand-in Foundation: NSObject (the root of every stand-in class), NSString,
// NSURL, NSData, NSError and NSAutoreleasePool, defined with the GNU Objective-C runtime when the
// program loads. What is here beyond the classes is for hosts and tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "standin/runtime.hpp"

namespace standin {

// Defines the Foundation classes if they are not defined yet. Runs at load
// time; stand-ins built on Foundation call it first from their own setup so
// that the order of static initialisers does not matter.
void define_foundation();

// Instances of stand-in classes allocated and not yet deallocated, process-wide.
long live_objects();

// Releases every object autoreleased on this thread so far. Hosts drain after
// each request, as the platform's run loop would.
void drain_autorelease_pool();

// Objects autoreleased on this thread and not yet released by a drain, of
// the thread or of an NSAutoreleasePool.
std::size_t autoreleased_on_this_thread();

// The bytes of an NSString; empty for nil.
std::string string_bytes(id string);

}  // namespace standin
