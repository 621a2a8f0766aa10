# Reads rows of architectures.json, the one table of every architecture's
# facts. Included by the toolchain files too, before project().
set(exec_pid_check_table "${CMAKE_CURRENT_LIST_DIR}/../architectures.json")
file(READ "${exec_pid_check_table}" exec_pid_check_table_json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${exec_pid_check_table}")

# Sets out to the JSON of the row whose field key is value, or to "".
function(exec_pid_check_row key value out)
  string(JSON count LENGTH "${exec_pid_check_table_json}" architectures)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON field GET "${exec_pid_check_table_json}" architectures ${index} ${key})
    if(field STREQUAL value)
      string(JSON row GET "${exec_pid_check_table_json}" architectures ${index})
      set(${out} "${row}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# The row the preset names in EXEC_PID_CHECK_ARCH, into exec_pid_check_row.
macro(exec_pid_check_named_row)
  exec_pid_check_row(name "${EXEC_PID_CHECK_ARCH}" exec_pid_check_row)
  if(NOT exec_pid_check_row)
    message(FATAL_ERROR "EXEC_PID_CHECK_ARCH '${EXEC_PID_CHECK_ARCH}' is not a name in "
      "architectures.json")
  endif()
endmacro()
