# Writes the installed desktop entry: desktop/ostrel-desktop.desktop with
# Exec= starting the program installed under CMAKE_INSTALL_PREFIX. Run by
# `cmake --install` (the prefix is known only then) with `entry_source` and
# `entry_to` set.
#
# Exec= follows the desktop-entry rules: the path is quoted only when it
# holds a reserved character (inside the quotes ", `, $ and \ are escaped),
# % is written %%, and the value's own string escapes double every
# backslash. An unquoted path is what launchers that split Exec= on blanks
# (xdg-open outside GNOME and KDE) can start.
set(program "${CMAKE_INSTALL_PREFIX}/bin/ostrel-desktop")
if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "install prefix \"${CMAKE_INSTALL_PREFIX}\": a desktop entry cannot hold a line break or tab")
endif()
string(REPLACE "%" "%%" arg "${program}")
string(FIND "${arg}" "\\" backslash)
if(NOT backslash EQUAL -1 OR arg MATCHES "[ \"'><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" arg "${arg}")
  string(REPLACE "\"" "\\\"" arg "${arg}")
  string(REPLACE "`" "\\`" arg "${arg}")
  string(REPLACE "$" "\\$" arg "${arg}")
  set(arg "\"${arg}\"")
endif()
string(REPLACE "\\" "\\\\" arg "${arg}")

file(READ "${entry_source}" entry)
string(FIND "${entry}" "\nExec=" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${entry_source}: no Exec= line")
endif()
math(EXPR value_at "${at} + 6")
string(SUBSTRING "${entry}" 0 ${value_at} head)
string(SUBSTRING "${entry}" ${value_at} -1 rest)
string(FIND "${rest}" "\n" line_end)
string(SUBSTRING "${rest}" ${line_end} -1 tail)
file(WRITE "${entry_to}" "${head}${arg} %u${tail}")
message(STATUS "Installing: ${entry_to}")
