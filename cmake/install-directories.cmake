# Which folders an install makes, so that uninstalling can take them away
# again and leave the prefix as it found it. Runs inside the install script:
# bw_directories_before() as its first rule, bw_directories_after() as its
# last, which writes install_directories.txt beside install_manifest.txt.

cmake_policy(VERSION 3.25)

macro(bw_directories_before)
  set(BW_INSTALL_ROOT "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(BW_DIRECTORIES_BEFORE)
  if(IS_DIRECTORY "${BW_INSTALL_ROOT}")
    execute_process(COMMAND find "${BW_INSTALL_ROOT}" -xdev -type d
                    OUTPUT_VARIABLE BW_DIRECTORIES_BEFORE OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REPLACE "\n" ";" BW_DIRECTORIES_BEFORE "${BW_DIRECTORIES_BEFORE}")
  else()
    # The prefix itself is the user's choice and stays.
    set(BW_PREFIX_MADE TRUE)
  endif()
endmacro()

function(bw_directories_after record)
  set(made)
  # Folders made by an earlier install into the same place stay ours.
  if(EXISTS "${record}")
    file(STRINGS "${record}" earlier)
    foreach(dir IN LISTS earlier)
      if(IS_DIRECTORY "${dir}")
        list(APPEND made "${dir}")
      endif()
    endforeach()
  endif()
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    get_filename_component(dir "${file}" DIRECTORY)
    string(FIND "${dir}/" "${BW_INSTALL_ROOT}/" at)
    while(at EQUAL 0 AND NOT dir STREQUAL BW_INSTALL_ROOT)
      if(NOT dir IN_LIST BW_DIRECTORIES_BEFORE)
        list(APPEND made "${dir}")
      endif()
      get_filename_component(dir "${dir}" DIRECTORY)
      string(FIND "${dir}/" "${BW_INSTALL_ROOT}/" at)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES made)
  list(SORT made)
  list(JOIN made "\n" text)
  file(WRITE "${record}" "${text}\n")
endfunction()
