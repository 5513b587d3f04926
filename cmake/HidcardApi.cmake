# hidcard_api_functions(HEADER OUT): the names of the functions that the
# public header declares (each declaration begins with HIDCARD_API), in the
# header's order.  The version script is made from them, and the tests check
# the other lists of the functions against them.
function(hidcard_api_functions header out)
  file(READ ${header} text)
  string(REGEX MATCHALL "HIDCARD_API[^;(]*[ *](hidcard_[a-z0-9_]+)\\(" decls "${text}")
  set(names)
  foreach(d ${decls})
    string(REGEX REPLACE ".*[ *](hidcard_[a-z0-9_]+)\\($" "\\1" name "${d}")
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()
