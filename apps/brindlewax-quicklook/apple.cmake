# macOS: the two extension bundles built above go into the PlugIns folder of
# a minimal host application, since macOS registers Quick Look extensions
# from the application that contains them, and takes the document type from
# the application's Info.plist. Everything is signed ad hoc with the hardened
# runtime, the extensions with their entitlements (the app sandbox is
# required of them).
set(BW_APP_NAME BrindlewaxQuickLook)
add_executable(brindlewax_quicklook_app MACOSX_BUNDLE src/app/main.cpp)
target_link_libraries(brindlewax_quicklook_app PRIVATE platform::appkit bw_warnings)
set_target_properties(brindlewax_quicklook_app PROPERTIES
  OUTPUT_NAME ${BW_APP_NAME}
  MACOSX_BUNDLE_INFO_PLIST ${CMAKE_CURRENT_SOURCE_DIR}/bundle/app/Info.plist.in)
target_link_options(brindlewax_thumbnail_extension PRIVATE -fapplication-extension)
target_link_options(brindlewax_preview_extension PRIVATE -fapplication-extension)

# Copied and signed on every build in which an extension, its Info.plist or
# entitlements, or the app changed; the app is signed last, over its
# PlugIns, since a signature covers what the bundle holds.
set(app $<TARGET_BUNDLE_DIR:brindlewax_quicklook_app>)
set(plugins $<TARGET_BUNDLE_CONTENT_DIR:brindlewax_quicklook_app>/PlugIns)
set(thumbnail_entitlements ${CMAKE_CURRENT_SOURCE_DIR}/bundle/thumbnail/BrindlewaxThumbnail.entitlements)
set(preview_entitlements ${CMAKE_CURRENT_SOURCE_DIR}/bundle/preview/BrindlewaxPreview.entitlements)
set(stamp ${CMAKE_CURRENT_BINARY_DIR}/plugins.stamp)
add_custom_command(
  OUTPUT ${stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${plugins}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${plugins}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${BW_THUMBNAIL_BUNDLE} ${plugins}/BrindlewaxThumbnail.appex
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${BW_PREVIEW_BUNDLE} ${plugins}/BrindlewaxPreview.appex
  COMMAND codesign --force --sign - --options runtime --entitlements ${thumbnail_entitlements}
          ${plugins}/BrindlewaxThumbnail.appex
  COMMAND codesign --force --sign - --options runtime --entitlements ${preview_entitlements}
          ${plugins}/BrindlewaxPreview.appex
  COMMAND codesign --force --sign - --options runtime ${app}
  COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
  DEPENDS $<TARGET_FILE:brindlewax_thumbnail_extension> $<TARGET_FILE:brindlewax_preview_extension>
          $<TARGET_FILE:brindlewax_quicklook_app>
          ${BW_THUMBNAIL_BUNDLE}/Contents/Info.plist ${BW_PREVIEW_BUNDLE}/Contents/Info.plist
          ${thumbnail_entitlements} ${preview_entitlements}
  COMMENT "Copying and signing the extensions into the app's PlugIns"
  VERBATIM)
add_custom_target(brindlewax_quicklook_plugins ALL DEPENDS ${stamp})
