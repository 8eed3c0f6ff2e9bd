# Compile-time configuration: the service host and what follows from it, the
# updater key, the local content and, in test builds, the fixture certificate.

set(KESTROVA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${KESTROVA_GENERATED_DIR})

set(KESTROVA_HOME_LABEL "${KESTROVA_SERVICE_HOST}/app")
set(KESTROVA_HOME_ADDRESS "https://${KESTROVA_HOME_LABEL}")

set(KESTROVA_FIXTURE_CERT_PEM "")
if(KESTROVA_TEST_BUILD)
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/gen-cert.sh ${CMAKE_BINARY_DIR}
    RESULT_VARIABLE _cert_result)
  if(NOT _cert_result EQUAL 0)
    message(FATAL_ERROR "could not generate the fixture certificate (scripts/gen-cert.sh)")
  endif()
  file(READ ${CMAKE_BINARY_DIR}/fixture-cert.pem KESTROVA_FIXTURE_CERT_PEM)
  set(KESTROVA_TEST_BUILD_VALUE true)
else()
  set(KESTROVA_TEST_BUILD_VALUE false)
endif()

# Debug builds are development builds: they trust the local development server.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(KESTROVA_DEVELOPMENT_BUILD_VALUE true)
else()
  set(KESTROVA_DEVELOPMENT_BUILD_VALUE false)
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_config.h.in
               ${KESTROVA_GENERATED_DIR}/build_config.h @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/src/index.html
               ${KESTROVA_GENERATED_DIR}/local/index.html @ONLY)

add_custom_command(
  OUTPUT ${KESTROVA_GENERATED_DIR}/local_index_html.cpp
  COMMAND ${KESTROVA_EMBED_BROTLI} ${KESTROVA_GENERATED_DIR}/local/index.html
          ${KESTROVA_GENERATED_DIR}/local_index_html.cpp kestrova_local_index_html
  DEPENDS ${KESTROVA_EMBED_BROTLI_DEPENDS} ${KESTROVA_GENERATED_DIR}/local/index.html
  COMMENT "Compressing the local page")

set(KESTROVA_GENERATED_SOURCES ${KESTROVA_GENERATED_DIR}/local_index_html.cpp)
