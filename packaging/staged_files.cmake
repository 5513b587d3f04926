# Run by CPack on the staged files before it builds the packages: man pages
# go into a Debian package compressed (gzip -9n, as Debian's policy asks),
# and the static library without its debugging sections (CPack strips the
# programs and the shared library only).
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(pages ${staged})
list(FILTER pages INCLUDE REGEX "/share/man/man[0-9]/[^/]+\\.[0-9]$")
set(archives ${staged})
list(FILTER archives INCLUDE REGEX "/lib[^/]*\\.a$")
foreach(page ${pages})
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${page} failed")
  endif()
endforeach()
foreach(archive ${archives})
  execute_process(COMMAND strip --strip-debug --remove-section=.comment "${archive}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip ${archive} failed")
  endif()
endforeach()
