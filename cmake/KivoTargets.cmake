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

  # The one shared library: every folder library whole, so that the folders
  # may call each other in any direction.
  file(WRITE ${CMAKE_BINARY_DIR}/kivo_empty.cc "// libkivo.so is made of its folder libraries\n")
  add_library(kivo SHARED ${CMAKE_BINARY_DIR}/kivo_empty.cc)
  target_include_directories(kivo PUBLIC ${KIVO_SRC_DIR})
  if(libs)
    target_link_libraries(kivo PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${libs}>")
  endif()
  target_link_libraries(kivo PUBLIC Threads::Threads)
  foreach(lib ${libs})
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    if(deps)
      target_link_libraries(kivo PUBLIC ${deps})
    endif()
  endforeach()
endfunction()
