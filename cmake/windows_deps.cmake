# Dependencies of the Windows build (cross-built with MinGW-w64), each as the
# target name the rest of the build uses:
#
#   nlohmann_json::nlohmann_json  Debian's header-only package, which serves any target
#   kestrova_brotli               Debian's Brotli source, compiled here (its library is Linux-only)
#   GTest::gtest_main             googletest from /usr/src/googletest, compiled here (it names
#                                 its own targets so)
#   kestrova_webview2_sdk         the pinned web-view SDK's header, fetched into the build tree
#
# The fetch scripts do nothing once their download is in the build tree and checked.

enable_language(C)

# ---- JSON: only its own folder, never /usr/include as a whole (glibc's headers
# would shadow MinGW's).
find_path(KESTROVA_NLOHMANN_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          NO_DEFAULT_PATH REQUIRED)
set(_json_include ${CMAKE_BINARY_DIR}/cross-include/json)
file(MAKE_DIRECTORY ${_json_include})
file(CREATE_LINK ${KESTROVA_NLOHMANN_JSON_DIR}/nlohmann ${_json_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_json_include}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_json_include})

# ---- Brotli from Debian's source package.
execute_process(
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-brotli-source.sh ${CMAKE_BINARY_DIR}/third_party
  OUTPUT_VARIABLE _brotli_tree OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _brotli_result)
if(NOT _brotli_result EQUAL 0)
  message(FATAL_ERROR "could not fetch Brotli's source (scripts/fetch-brotli-source.sh)")
endif()
file(GLOB _brotli_sources ${_brotli_tree}/c/common/*.c ${_brotli_tree}/c/dec/*.c
     ${_brotli_tree}/c/enc/*.c)
add_library(kestrova_brotli STATIC ${_brotli_sources})
target_include_directories(kestrova_brotli SYSTEM PUBLIC ${_brotli_tree}/c/include)
set_target_properties(kestrova_brotli PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)

# ---- googletest.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# ---- The web-view SDK: WebView2.h and the loader DLL that ships next to the
# program. MinGW lacks one header the SDK includes; platform/windows/mingw
# forwards it.
execute_process(
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-webview2-sdk.sh ${CMAKE_BINARY_DIR}/third_party
  OUTPUT_VARIABLE KESTROVA_WEBVIEW2_SDK OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _sdk_result)
if(NOT _sdk_result EQUAL 0)
  message(FATAL_ERROR "could not fetch the web-view SDK (scripts/fetch-webview2-sdk.sh)")
endif()
set(KESTROVA_WEBVIEW2_LOADER_DLL ${KESTROVA_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)
add_library(kestrova_webview2_sdk INTERFACE)
# -isystem: the header's MSVC pragmas would otherwise warn under -Wall.
target_include_directories(kestrova_webview2_sdk SYSTEM INTERFACE
  ${KESTROVA_WEBVIEW2_SDK}/build/native/include ${PROJECT_SOURCE_DIR}/platform/windows/mingw)
target_link_libraries(kestrova_webview2_sdk INTERFACE ole32 oleaut32 uuid user32)
# The runtime version this SDK was made for, which the environment's options
# report to the loader as the SDK's own options class does (that class needs
# WRL, so only its header's number is read, here).
file(STRINGS ${KESTROVA_WEBVIEW2_SDK}/build/native/include/WebView2EnvironmentOptions.h
     _target_version REGEX "^#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION L\"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+" KESTROVA_WEBVIEW2_TARGET_VERSION
       "${_target_version}")
if(NOT KESTROVA_WEBVIEW2_TARGET_VERSION)
  message(FATAL_ERROR "the web-view SDK names no target runtime version")
endif()
target_compile_definitions(kestrova_webview2_sdk INTERFACE
  KESTROVA_WEBVIEW2_TARGET_VERSION=L"${KESTROVA_WEBVIEW2_TARGET_VERSION}")

# The loader goes next to each program that uses the web view: it is looked up
# there at run time.
function(kestrova_ship_webview2_loader target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KESTROVA_WEBVIEW2_LOADER_DLL}
            $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
