# The build's own tools, run on the build machine while building:
#   embed_brotli  compresses the local page into a C++ source
#   icongen       renders the icon set and writes the compiled-in window icon
# Needs PkgConfig::BROTLI and KESTROVA_WARNINGS from the including project.

if(NOT TARGET PkgConfig::GDK_PIXBUF)
  pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
endif()

add_executable(embed_brotli ${CMAKE_CURRENT_LIST_DIR}/embed/embed_brotli.cpp)
target_link_libraries(embed_brotli PRIVATE PkgConfig::BROTLI)
target_compile_options(embed_brotli PRIVATE ${KESTROVA_WARNINGS})

add_executable(icongen ${CMAKE_CURRENT_LIST_DIR}/icongen/icongen.cpp)
target_link_libraries(icongen PRIVATE PkgConfig::GDK_PIXBUF)
