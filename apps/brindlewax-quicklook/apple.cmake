# macOS: the two extension bundles built above go into the PlugIns folder of
# a minimal host application, since macOS registers Quick Look extensions
# from the application that contains them. Everything is signed ad hoc, the
# extensions with their entitlements (the app sandbox is required of them).
set(BW_APP_NAME BrindlewaxQuickLook)
add_executable(brindlewax_quicklook_app MACOSX_BUNDLE src/app/main.cpp)
target_link_libraries(brindlewax_quicklook_app PRIVATE platform::appkit bw_warnings)
set_target_properties(brindlewax_quicklook_app PROPERTIES
  OUTPUT_NAME ${BW_APP_NAME}
  MACOSX_BUNDLE_INFO_PLIST ${CMAKE_CURRENT_SOURCE_DIR}/bundle/app/Info.plist.in)
target_link_options(brindlewax_thumbnail_extension PRIVATE -fapplication-extension)
target_link_options(brindlewax_preview_extension PRIVATE -fapplication-extension)
add_dependencies(brindlewax_quicklook_app brindlewax_thumbnail_extension brindlewax_preview_extension)

set(plugins $<TARGET_BUNDLE_CONTENT_DIR:brindlewax_quicklook_app>/PlugIns)
add_custom_command(TARGET brindlewax_quicklook_app POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${plugins}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${plugins}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${BW_THUMBNAIL_BUNDLE} ${plugins}/BrindlewaxThumbnail.appex
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${BW_PREVIEW_BUNDLE} ${plugins}/BrindlewaxPreview.appex
  COMMAND codesign --force --sign - --entitlements
          ${CMAKE_CURRENT_SOURCE_DIR}/bundle/thumbnail/BrindlewaxThumbnail.entitlements
          ${plugins}/BrindlewaxThumbnail.appex
  COMMAND codesign --force --sign - --entitlements
          ${CMAKE_CURRENT_SOURCE_DIR}/bundle/preview/BrindlewaxPreview.entitlements
          ${plugins}/BrindlewaxPreview.appex
  COMMAND codesign --force --sign - $<TARGET_BUNDLE_DIR:brindlewax_quicklook_app>
  VERBATIM)
