# The platform seam on macOS: each platform:: target is the system
# frameworks that the extensions call through the Objective-C runtime.
function(bw_platform name)
  add_library(bw_platform_${name} INTERFACE)
  foreach(framework IN LISTS ARGN)
    target_link_libraries(bw_platform_${name} INTERFACE "-framework ${framework}")
  endforeach()
  add_library(platform::${name} ALIAS bw_platform_${name})
endfunction()

bw_platform(foundation Foundation CoreFoundation)
target_link_libraries(bw_platform_foundation INTERFACE objc)
bw_platform(coregraphics CoreGraphics)
bw_platform(appkit AppKit)
bw_platform(metal Metal QuartzCore)
bw_platform(quicklook QuickLookThumbnailing Quartz)
# NSExtensionMain comes with Foundation.
bw_platform(extension_main Foundation)
