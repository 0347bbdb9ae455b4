// Stand-in AppKit: NSView with frames, autoresizing of subviews, layer
// hosting and a backing scale, defined as Objective-C classes when the
// program first looks one up. What is here beyond the platform's own calls is for hosts
// and tests.
#pragma once

#include <objc/runtime.h>

#include <vector>

namespace standin::appkit {

// Defines the classes if they are not defined yet (also done when one of
// them is first looked up).
void define_appkit();

// The backing scale of `view` and of every view below it, as a move to a
// screen of that scale would set it; each view whose scale changes gets
// viewDidChangeBackingProperties, parents before children. New views start
// at scale 1; an added subview takes its superview's scale.
void set_backing_scale(id view, double scale);
double backing_scale(id view);

// Whether `view` hosts the layer it was given, so that what the layer's
// owner renders into it is what the screen shows. False for a layer-backed
// view, whose layer AppKit draws with the view's own content.
bool hosts_layer(id view);

// The subviews of `view`, back to front (lent, not retained).
std::vector<id> subviews(id view);

}  // namespace standin::appkit
