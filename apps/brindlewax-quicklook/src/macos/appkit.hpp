// The AppKit classes the extensions use, one typed function per selector.
#pragma once

#include "macos/foundation.hpp"

namespace macos {

enum NSAutoresizingMaskOptions : NSUInteger {
  NSViewWidthSizable = 2,
  NSViewHeightSizable = 16,
};

enum NSImageScaling : NSUInteger { NSImageScaleProportionallyUpOrDown = 3 };

class NSView : public NSObject {
 public:
  static Retained<NSView> make() {
    return Retained<NSView>::adopt(send<NSView*>(cls<"NSView">(), sel<"new">()));
  }
  // initWithFrame: on an allocated instance; the initialiser's result owns
  // the allocation.
  NSView* initWithFrame(CGRect frame) { return message<NSView*, "initWithFrame:">(frame); }

  CGRect bounds() { return message<CGRect, "bounds">(); }
  void setFrame(CGRect frame) { message<void, "setFrame:">(frame); }
  void setAutoresizingMask(NSAutoresizingMaskOptions mask) {
    message<void, "setAutoresizingMask:">(mask);
  }
  void addSubview(NSView* view) { message<void, "addSubview:">(view); }
  CGSize convertSizeToBacking(CGSize size) {
    return message<CGSize, "convertSizeToBacking:">(size);
  }
  CGPoint convertPointFromView(CGPoint point, NSView* view) {
    return message<CGPoint, "convertPoint:fromView:">(point, view);
  }
  // Setting the layer before asking for one makes a layer-hosting view,
  // whose layer AppKit leaves alone; the other order makes AppKit own it.
  void setLayer(NSObject* layer) { message<void, "setLayer:">(layer); }
  void setWantsLayer(BOOL wants) { message<void, "setWantsLayer:">(wants); }
};

class NSViewController : public NSObject {
 public:
  NSView* view() { return message<NSView*, "view">(); }
  void setView(NSView* view) { message<void, "setView:">(view); }
  void setPreferredContentSize(CGSize size) { message<void, "setPreferredContentSize:">(size); }
};

class NSImage : public NSObject {
 public:
  // alloc, initWithData:
  static Retained<NSImage> create(NSData* data) {
    return Retained<NSImage>::adopt(
        send<NSImage*>(alloc<NSObject>(cls<"NSImage">()), sel<"initWithData:">(), data));
  }
};

class NSImageView : public NSView {
 public:
  // A convenience constructor: the caller is lent the view.
  static NSImageView* imageViewWithImage(NSImage* image) {
    return send<NSImageView*>(cls<"NSImageView">(), sel<"imageViewWithImage:">(), image);
  }
  void setImageScaling(NSImageScaling scaling) { message<void, "setImageScaling:">(scaling); }
};

class NSEvent : public NSObject {
 public:
  CGPoint locationInWindow() { return message<CGPoint, "locationInWindow">(); }
  BOOL hasPreciseScrollingDeltas() { return message<BOOL, "hasPreciseScrollingDeltas">(); }
  CGFloat scrollingDeltaY() { return message<CGFloat, "scrollingDeltaY">(); }
  CGFloat magnification() { return message<CGFloat, "magnification">(); }
};

}  // namespace macos
