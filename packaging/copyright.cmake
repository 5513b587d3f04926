# Writes OUT, the Debian copyright file (machine-readable format), from
# LICENSE: its copyright line and its text, so that the two always agree.
#   cmake -DLICENSE=... -DOUT=... -P copyright.cmake
file(STRINGS "${LICENSE}" lines)
set(body "")
set(holder "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Copyright (.*)$")
    set(holder "${CMAKE_MATCH_1}")
  elseif(holder AND line STREQUAL "")
    string(APPEND body " .\n")
  elseif(holder)
    string(APPEND body " ${line}\n")
  endif()
endforeach()
if(NOT holder)
  message(FATAL_ERROR "${LICENSE} has no copyright line")
endif()
string(REGEX REPLACE "^ \\.\n" "" body "${body}")
file(WRITE "${OUT}" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: hidcard
Comment: The MIT licence (Expat is Debian's name for it), as in the file LICENSE
 of the source tree.

Files: *
Copyright: ${holder}
License: Expat
${body}")
