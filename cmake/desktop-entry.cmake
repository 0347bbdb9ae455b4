# Values for freedesktop desktop and thumbnailer entries that name installed
# programs, whatever bytes the install prefix holds. Included at configure
# time and by install scripts (the prefix may change at install time).

# A value of type string: backslash, tab, newline and a leading space are
# escaped.
function(bw_desktop_string out value)
  string(REPLACE "\\" "\\\\" v "${value}")
  string(REPLACE "\t" "\\t" v "${v}")
  string(REPLACE "\n" "\\n" v "${v}")
  string(REPLACE "\r" "\\r" v "${v}")
  if(v MATCHES "^ ")
    string(REGEX REPLACE "^ " "\\\\s" v "${v}")
  endif()
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

# One argument of an Exec line: an argument holding a reserved character is
# double-quoted, with `"`, backtick, `$` and backslash escaped inside; `%` is
# doubled; then the result is escaped as a string value (which doubles the
# quoting backslashes, as the rules ask).
function(bw_desktop_exec_argument out value)
  set(v "${value}")
  set(reserved " \t\n\"'\\\\><~|&;$*?#()`")
  string(REGEX MATCH "[${reserved}]" hit "${v}")
  if(NOT hit STREQUAL "" OR v STREQUAL "")
    string(REPLACE "\\" "\\\\" v "${v}")
    string(REPLACE "\"" "\\\"" v "${v}")
    string(REPLACE "`" "\\`" v "${v}")
    string(REPLACE "$" "\\$" v "${v}")
    set(v "\"${v}\"")
  endif()
  string(REPLACE "%" "%%" v "${v}")
  bw_desktop_string(v "${v}")
  set(${out} "${v}" PARENT_SCOPE)
endfunction()
