# The front end: npm ci when the lock changes, the Vite build when a source
# changes, into frontend/dist, which the shell embeds. Its unit tests (Vitest)
# run as one CTest case.
find_program(VELMORA_NPM npm REQUIRED)

set(VELMORA_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(VELMORA_FRONTEND_DIST ${VELMORA_FRONTEND_DIR}/dist)
set(VELMORA_FRONTEND_STAMP ${CMAKE_BINARY_DIR}/frontend/dist.stamp)
set(_npm_stamp ${CMAKE_BINARY_DIR}/frontend/npm-ci.stamp)

add_custom_command(
  OUTPUT ${_npm_stamp}
  COMMAND ${VELMORA_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${_npm_stamp}
  WORKING_DIRECTORY ${VELMORA_FRONTEND_DIR}
  DEPENDS ${VELMORA_FRONTEND_DIR}/package.json ${VELMORA_FRONTEND_DIR}/package-lock.json
  COMMENT "Installing the front end's packages (npm ci)"
  VERBATIM)

file(GLOB_RECURSE _frontend_sources CONFIGURE_DEPENDS
  ${VELMORA_FRONTEND_DIR}/src/*
  ${VELMORA_FRONTEND_DIR}/public/*)
add_custom_command(
  OUTPUT ${VELMORA_FRONTEND_STAMP}
  COMMAND ${VELMORA_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${VELMORA_FRONTEND_STAMP}
  WORKING_DIRECTORY ${VELMORA_FRONTEND_DIR}
  DEPENDS ${_npm_stamp} ${_frontend_sources}
    ${VELMORA_FRONTEND_DIR}/index.html
    ${VELMORA_FRONTEND_DIR}/vite.config.ts
    ${VELMORA_FRONTEND_DIR}/tsconfig.json
  COMMENT "Building the front end (tsc, vite)"
  VERBATIM)
add_custom_target(velmora_frontend DEPENDS ${VELMORA_FRONTEND_STAMP})

add_test(NAME frontend_unit_tests
  COMMAND ${VELMORA_FRONTEND_DIR}/node_modules/.bin/vitest run
  WORKING_DIRECTORY ${VELMORA_FRONTEND_DIR})
set_tests_properties(frontend_unit_tests PROPERTIES LABELS frontend TIMEOUT 300)
