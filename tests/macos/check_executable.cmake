# cmake -DOBJDUMP=... -DEXECUTABLE=... -DPROCESSOR=... -P check_executable.cmake
# Fails unless EXECUTABLE is an ELF file for PROCESSOR whose code calls
# objc_msgSend and objc_msgSendSuper.
execute_process(COMMAND ${OBJDUMP} -f ${EXECUTABLE} OUTPUT_VARIABLE header RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT header MATCHES "architecture: ${PROCESSOR}")
  message(FATAL_ERROR "${EXECUTABLE} is not an executable for ${PROCESSOR}:\n${header}")
endif()
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${EXECUTABLE}
                OUTPUT_VARIABLE code RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot disassemble ${EXECUTABLE}")
endif()
foreach(entry objc_msgSend objc_msgSendSuper)
  string(REGEX MATCHALL "\tbl?[ \t]+[0-9a-f]+ <${entry}>" calls "${code}")
  list(LENGTH calls count)
  message(STATUS "${count} calls of ${entry}")
  if(count EQUAL 0)
    message(FATAL_ERROR "${EXECUTABLE} never calls ${entry}")
  endif()
endforeach()
