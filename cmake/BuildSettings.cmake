# Build settings: every value the shell and the page take from the build.
# Defaults point at the local stand-in service so a fresh checkout runs end to
# end; a release build overrides them on the cmake command line.

set(ULMAREN_SERVER "http://127.0.0.1:7480" CACHE STRING "Service origin (no trailing slash)")
set(ULMAREN_WS_URL "ws://127.0.0.1:7480/ws" CACHE STRING "Signaling WebSocket URL")
set(ULMAREN_APP_IDENTIFIER "ru.ulmaren.client" CACHE STRING "Reverse-domain application identifier")
set(ULMAREN_UPDATE_ENDPOINT "${ULMAREN_SERVER}/updates/latest.json" CACHE STRING "Update manifest URL")
set(ULMAREN_UPDATE_PUBKEY "" CACHE STRING "minisign public key file, standard base64 (152 characters)")
set(ULMAREN_PUBLIC_STUN_HOST "stun.l.google.com" CACHE STRING "Public STUN host (port 19302)")
set(ULMAREN_APP_HOST "ulmaren.localhost" CACHE STRING "Host of the private app origin; must never change")
set(ULMAREN_CHROMIUM "/usr/lib/chromium/chromium" CACHE STRING "Chromium executable used as the web view")

set(ULMAREN_PRODUCT_NAME "Ulmaren")
set(ULMAREN_VERSION "${PROJECT_VERSION}")
set(ULMAREN_APP_ORIGIN "https://${ULMAREN_APP_HOST}")

# Development builds trust a throwaway key whose secret half was never kept,
# so they accept no update at all; releases pass their own.
if(ULMAREN_UPDATE_PUBKEY STREQUAL "")
  file(READ ${CMAKE_SOURCE_DIR}/cmake/dev-update-key.pub.b64 _dev_key)
  string(STRIP "${_dev_key}" _dev_key)
  set(ULMAREN_UPDATE_PUBKEY_EFFECTIVE "${_dev_key}")
else()
  set(ULMAREN_UPDATE_PUBKEY_EFFECTIVE "${ULMAREN_UPDATE_PUBKEY}")
endif()

# connect-src names the socket's scheme://host[:port], never its path.
string(REGEX MATCH "^[a-z]+://[^/?#]+" ULMAREN_WS_ORIGIN "${ULMAREN_WS_URL}")
if(NOT ULMAREN_WS_ORIGIN)
  message(FATAL_ERROR "ULMAREN_WS_URL is not an absolute URL: ${ULMAREN_WS_URL}")
endif()
if(ULMAREN_UPDATE_ENDPOINT STREQUAL "")
  message(FATAL_ERROR "ULMAREN_UPDATE_ENDPOINT is empty: the update endpoint is not set")
endif()
string(REGEX MATCH "^https?://[^/?#]+$" _server_ok "${ULMAREN_SERVER}")
if(NOT _server_ok)
  message(FATAL_ERROR "ULMAREN_SERVER must be an origin without path or trailing slash: ${ULMAREN_SERVER}")
endif()

# img-src needs data: beside *: a wildcard matches no data: URL, and the page
# shows data: images (its empty favicon, the still first frames of avatars).
set(ULMAREN_CSP
  "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; connect-src 'self' ${ULMAREN_SERVER} ${ULMAREN_WS_ORIGIN}; media-src *; img-src * data:")

set(ULMAREN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in
               ${ULMAREN_GENERATED_DIR}/ulmaren/build_settings.hpp @ONLY)
# The same values for the page build and the JavaScript tests.
configure_file(${CMAKE_SOURCE_DIR}/cmake/build-settings.json.in
               ${CMAKE_BINARY_DIR}/build-settings.json @ONLY)

add_library(ulmaren_build_settings INTERFACE)
target_include_directories(ulmaren_build_settings INTERFACE ${ULMAREN_GENERATED_DIR})
