# Application icon set and the window icon compiled into the binary.
#
# desktop/icons/source.svg is the only hand-edited image. The PNG/ICO/ICNS files next to it are
# committed so packaging never needs a rasteriser; after editing the SVG refresh them with
#   cmake --build --preset <preset> --target icons
# The compiled-in window icon is regenerated from the committed 32x32.png on every normal build.

set(KESTROVA_ICON_DIR "${PROJECT_SOURCE_DIR}/desktop/icons")
set(KESTROVA_ICON_SOURCE "${KESTROVA_ICON_DIR}/source.svg")
set(KESTROVA_WINDOW_ICON_PNG "${KESTROVA_ICON_DIR}/32x32.png")
set(KESTROVA_DEFAULT_ICON_CPP "${CMAKE_CURRENT_BINARY_DIR}/generated/default_icon.cpp")

add_custom_target(icons
    COMMAND ${KESTROVA_ICONGEN} "${KESTROVA_ICON_SOURCE}" "${KESTROVA_ICON_DIR}"
    DEPENDS ${KESTROVA_ICONGEN_DEPENDS} "${KESTROVA_ICON_SOURCE}"
    COMMENT "Regenerating the icon set in ${KESTROVA_ICON_DIR}"
    VERBATIM)

if(EXISTS "${KESTROVA_WINDOW_ICON_PNG}")
    add_custom_command(
        OUTPUT "${KESTROVA_DEFAULT_ICON_CPP}"
        COMMAND ${KESTROVA_ICONGEN} --embed-rgba "${KESTROVA_WINDOW_ICON_PNG}" "${KESTROVA_DEFAULT_ICON_CPP}"
        DEPENDS ${KESTROVA_ICONGEN_DEPENDS} "${KESTROVA_WINDOW_ICON_PNG}"
        COMMENT "Embedding the default window icon"
        VERBATIM)
else()
    # Configure still succeeds so the icons target can be built. Watching the icon directory
    # makes the next build re-run CMake once the icons target has written the PNG.
    message(WARNING "${KESTROVA_WINDOW_ICON_PNG} is missing; build the 'icons' target first.")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTROVA_ICON_DIR}")
    add_custom_command(
        OUTPUT "${KESTROVA_DEFAULT_ICON_CPP}"
        COMMAND "${CMAKE_COMMAND}" -E echo
                "error: ${KESTROVA_WINDOW_ICON_PNG} is missing. Regenerate the icon set with: cmake --build --preset <preset> --target icons"
        COMMAND "${CMAKE_COMMAND}" -E false
        VERBATIM)
endif()

add_library(kestrova_default_icon STATIC "${KESTROVA_DEFAULT_ICON_CPP}")
target_include_directories(kestrova_default_icon PUBLIC "${PROJECT_SOURCE_DIR}/desktop/src")
