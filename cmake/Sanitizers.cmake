# HIDCARD_SANITIZE selects one sanitizer build for the whole tree:
#   address    AddressSanitizer + UndefinedBehaviorSanitizer
#   thread     ThreadSanitizer
set(HIDCARD_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or empty")
if(HIDCARD_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  # The library is C++ and calls through function pointers (its bus tables),
  # which clang's UBSan checks: a C program linked by clang needs the C++
  # part of the sanitizer runtime, and the C++ library it uses, as well.
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
    add_link_options("$<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime;-lstdc++>")
  endif()
elseif(HIDCARD_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT HIDCARD_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HIDCARD_SANITIZE must be address, thread or empty")
endif()
