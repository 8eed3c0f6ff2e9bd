# kestrova_bare_bench(<target> <source> [<extra link libraries>...])
# Builds one bare GTK + WebKitGTK baseline program for the benchmarks: C++20,
# the shared set-up in bare_webview.h on its include path, linked against
# WebKitGTK and GTK. Included by each benchmark's CMakeLists.txt so that each
# still works on its own through add_subdirectory() or include().
include_guard(DIRECTORY)

find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::GTK)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
endif()
if(NOT TARGET PkgConfig::WEBKIT)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
endif()

function(kestrova_bare_bench target source)
  add_executable(${target} "${source}")
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  target_compile_features(${target} PRIVATE cxx_std_20)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(${target} PRIVATE PkgConfig::WEBKIT PkgConfig::GTK ${ARGN})
endfunction()
