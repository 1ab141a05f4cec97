# Helpers that turn the folder layout into targets.

# Warnings and sanitizers for project code only (third-party headers are
# included as system headers and never break the build).
function(kivo_project_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 -Wformat-security)
  if(KIVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # Sanitizer instrumentation makes g++ see uninitialised reads inside
    # library templates (std::regex's std::function) that cannot happen.
    if(KIVO_SANITIZE)
      target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
    endif()
  endif()
endfunction()

if(KIVO_SANITIZE)
  add_compile_options(-fsanitize=${KIVO_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KIVO_SANITIZE})
endif()

# Per-folder extra settings: a folder may hold a file "kivo.cmake" that is
# included after its library is made (to link third-party packages or set
# folder-specific flags); it sees the target name in KIVO_TARGET.
set(KIVO_SRC_DIR ${CMAKE_SOURCE_DIR}/src)

function(kivo_add_libraries)
  file(GLOB folders CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${KIVO_SRC_DIR} ${KIVO_SRC_DIR}/*)
  list(SORT folders)
  set(libs "")
  foreach(folder ${folders})
    if(NOT IS_DIRECTORY ${KIVO_SRC_DIR}/${folder})
      continue()
    endif()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
      ${KIVO_SRC_DIR}/${folder}/*.cc ${KIVO_SRC_DIR}/${folder}/*.c)
    if(NOT srcs)
      continue()
    endif()
    set(KIVO_TARGET kivo_${folder})
    add_library(${KIVO_TARGET} STATIC ${srcs})
    target_include_directories(${KIVO_TARGET} PUBLIC ${KIVO_SRC_DIR})
    target_link_libraries(${KIVO_TARGET} PUBLIC Threads::Threads)
    kivo_project_flags(${KIVO_TARGET})
    if(EXISTS ${KIVO_SRC_DIR}/${folder}/kivo.cmake)
      include(${KIVO_SRC_DIR}/${folder}/kivo.cmake)
    endif()
    list(APPEND libs ${KIVO_TARGET})
  endforeach()
  set(KIVO_FOLDER_LIBS ${libs} CACHE INTERNAL "")

  # Two shared libraries of the same folder libraries, each whole so that
  # the folders may call each other in any direction:
  #  - kivo (libkivo.so), what hosts link: it exports the public surface
  #    only (cmake/kivo_public.map), so calls inside it bind directly;
  #  - kivo_internal (libkivo_internal.so), exporting everything, for the
  #    tests, tools and benchmarks that reach the library's insides.
  file(WRITE ${CMAKE_BINARY_DIR}/kivo_empty.cc "// libkivo.so is made of its folder libraries\n")
  foreach(shared kivo kivo_internal)
    add_library(${shared} SHARED ${CMAKE_BINARY_DIR}/kivo_empty.cc)
    target_include_directories(${shared} PUBLIC ${KIVO_SRC_DIR})
    if(libs)
      target_link_libraries(${shared} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${libs}>")
    endif()
    target_link_libraries(${shared} PUBLIC Threads::Threads)
    foreach(lib ${libs})
      get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
      if(deps)
        target_link_libraries(${shared} PUBLIC ${deps})
      endif()
    endforeach()
  endforeach()
  set(kivo_map ${CMAKE_SOURCE_DIR}/cmake/kivo_public.map)
  target_link_options(kivo PRIVATE "LINKER:--version-script=${kivo_map}")
  set_property(TARGET kivo APPEND PROPERTY LINK_DEPENDS ${kivo_map})
endfunction()

# The HTTP(S) test server and its throw-away certificate authority
# (tests/support/tls_test_server.*): used by the tests and by the local room
# service's speed-test endpoint, so it is made by whichever needs it first.
function(kivo_tls_fixture)
  if(TARGET kivo_tls_fixture)
    return()
  endif()
  find_package(OpenSSL REQUIRED)
  add_library(kivo_tls_fixture STATIC ${CMAKE_SOURCE_DIR}/tests/support/tls_test_server.cc)
  target_include_directories(kivo_tls_fixture PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(kivo_tls_fixture PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  kivo_project_flags(kivo_tls_fixture)
endfunction()
