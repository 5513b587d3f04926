# The public header is the reference of the library's functions.  Its
# sections begin with a line "/* ==== since X.Y (version node NODE) ==== */";
# the functions before the first such line are in node HIDCARD_1.  The
# version script is made from these lists, and the tests check the other
# lists of the functions against them.

# hidcard_api_nodes(HEADER OUT): the version nodes, oldest first.
function(hidcard_api_nodes header out)
  file(READ ${header} text)
  string(REGEX MATCHALL "\\(version node HIDCARD_[0-9.]+\\)" marks "${text}")
  set(nodes HIDCARD_1)
  foreach(m ${marks})
    string(REGEX REPLACE ".*(HIDCARD_[0-9.]+).*" "\\1" node "${m}")
    list(APPEND nodes ${node})
  endforeach()
  set(${out} ${nodes} PARENT_SCOPE)
endfunction()

# hidcard_api_functions(HEADER OUT [NODE node]): the names of the functions
# that the header declares (each declaration begins with HIDCARD_API), in
# the header's order; with NODE, only those of that version node.
function(hidcard_api_functions header out)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "NODE" "")
  file(READ ${header} text)
  if(arg_NODE)
    # Node i's text runs from the end of mark i-1 (the start for HIDCARD_1)
    # to mark i (the end for the newest).
    string(REGEX MATCHALL "/\\* ==== since [0-9.]+ \\(version node HIDCARD_[0-9.]+\\) ==== \\*/"
           marks "${text}")
    hidcard_api_nodes(${header} nodes)
    list(FIND nodes ${arg_NODE} index)
    if(index LESS 0)
      message(FATAL_ERROR "${header} has no version node ${arg_NODE}")
    endif()
    set(begin 0)
    string(LENGTH "${text}" end)
    set(i 0)
    foreach(m ${marks})
      string(FIND "${text}" "${m}" at)
      string(LENGTH "${m}" mlen)
      if(i EQUAL index)
        set(end ${at})
        break()
      endif()
      math(EXPR begin "${at} + ${mlen}")
      math(EXPR i "${i} + 1")
    endforeach()
    math(EXPR len "${end} - ${begin}")
    string(SUBSTRING "${text}" ${begin} ${len} text)
  endif()
  string(REGEX MATCHALL "HIDCARD_API[^;(]*[ *](hidcard_[a-z0-9_]+)\\(" decls "${text}")
  set(names)
  foreach(d ${decls})
    string(REGEX REPLACE ".*[ *](hidcard_[a-z0-9_]+)\\($" "\\1" name "${d}")
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# hidcard_check_version(HEADER VERSION): the header's HIDCARD_VERSION_*
# macros agree with the project's version.
function(hidcard_check_version header version)
  file(READ ${header} text)
  set(found)
  foreach(part MAJOR MINOR PATCH)
    string(REGEX MATCH "#define HIDCARD_VERSION_${part} ([0-9]+)" m "${text}")
    list(APPEND found ${CMAKE_MATCH_1})
  endforeach()
  list(JOIN found "." found)
  if(NOT found STREQUAL version)
    message(FATAL_ERROR "${header} says version ${found}, the project ${version}")
  endif()
endfunction()
