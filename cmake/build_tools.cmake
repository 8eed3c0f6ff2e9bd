# The build tools (tools/): built with the build machine's compiler, so that
# they run during a cross build too. Sets
#   KESTROVA_EMBED_BROTLI, KESTROVA_ICONGEN   the commands
#   KESTROVA_EMBED_BROTLI_DEPENDS, KESTROVA_ICONGEN_DEPENDS
#                                             what a custom command running them depends on

if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  set(_tools_dir ${CMAKE_BINARY_DIR}/build-tools)
  ExternalProject_Add(build_tools
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/tools
    BINARY_DIR ${_tools_dir}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${_tools_dir}/embed_brotli ${_tools_dir}/icongen)
  set(KESTROVA_EMBED_BROTLI ${_tools_dir}/embed_brotli)
  set(KESTROVA_ICONGEN ${_tools_dir}/icongen)
  set(KESTROVA_EMBED_BROTLI_DEPENDS build_tools ${KESTROVA_EMBED_BROTLI})
  set(KESTROVA_ICONGEN_DEPENDS build_tools ${KESTROVA_ICONGEN})
else()
  include(${PROJECT_SOURCE_DIR}/tools/tools.cmake)
  set(KESTROVA_EMBED_BROTLI embed_brotli)
  set(KESTROVA_ICONGEN icongen)
  set(KESTROVA_EMBED_BROTLI_DEPENDS embed_brotli)
  set(KESTROVA_ICONGEN_DEPENDS icongen)
endif()
