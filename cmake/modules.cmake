# A folder of modules adds every child folder that has a CMakeLists.txt, in
# name order, so that a new module needs no line anywhere else; or, given
# names, those children alone (a build of only some test folders).
function(bw_add_modules)
  if(ARGC GREATER 0)
    set(children ${ARGN})
  else()
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
  endif()
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
