# Libraries of the Windows cross build, under the names the Linux build gets
# from pkg-config, so the targets that use them read the same on both.
#
#   ULMAREN_WINDOWS_DEPS   prefix with brotli, libsodium and libzip built static
#                          for mingw (scripts/windows/deps makes it)
#   ULMAREN_WEBVIEW2_SDK   the restored Microsoft.Web.WebView2 NuGet package
#   ULMAREN_HOST_TOOLS     folder of the build machine's ulmaren-asset-bundler
#                          and ulmaren-make-icon (scripts/build-windows builds them)
set(ULMAREN_WINDOWS_DEPS "" CACHE PATH "Prefix of the mingw builds of brotli, libsodium and libzip")
set(ULMAREN_WEBVIEW2_SDK "" CACHE PATH "Folder of the restored Microsoft.Web.WebView2 package")
set(ULMAREN_HOST_TOOLS "" CACHE PATH "Folder of the build-time tools built for the build machine")
foreach(_setting ULMAREN_WINDOWS_DEPS ULMAREN_WEBVIEW2_SDK ULMAREN_HOST_TOOLS)
  if(NOT IS_DIRECTORY "${${_setting}}")
    message(FATAL_ERROR "${_setting} is not a folder: '${${_setting}}' (scripts/build-windows sets it)")
  endif()
endforeach()

# One static library file of the prefix.
function(ulmaren_windows_library var name)
  set(_file ${ULMAREN_WINDOWS_DEPS}/lib/lib${name}.a)
  if(NOT EXISTS ${_file})
    message(FATAL_ERROR "${_file} is missing: run scripts/setup")
  endif()
  set(${var} ${_file} PARENT_SCOPE)
endfunction()

# Static libraries only: the program ships as one executable beside the
# WebView2 loader, with no other DLL to carry.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

ulmaren_windows_library(ULMAREN_BROTLIDEC_LIBRARY brotlidec)
add_library(PkgConfig::BROTLI INTERFACE IMPORTED)
target_include_directories(PkgConfig::BROTLI INTERFACE ${ULMAREN_WINDOWS_DEPS}/include)
target_link_libraries(PkgConfig::BROTLI INTERFACE ${ULMAREN_BROTLIDEC_LIBRARY})

# The encoder only for tests that compress their own fixtures.
ulmaren_windows_library(ULMAREN_BROTLIENC_LIBRARY brotlienc)
add_library(ulmaren_brotli_encoder INTERFACE IMPORTED)
target_link_libraries(ulmaren_brotli_encoder INTERFACE ${ULMAREN_BROTLIENC_LIBRARY} PkgConfig::BROTLI)

ulmaren_windows_library(ULMAREN_SODIUM_LIBRARY sodium)
add_library(PkgConfig::SODIUM INTERFACE IMPORTED)
target_include_directories(PkgConfig::SODIUM INTERFACE ${ULMAREN_WINDOWS_DEPS}/include)
# Without it sodium.h declares its functions as imported from a DLL.
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
target_link_libraries(PkgConfig::SODIUM INTERFACE ${ULMAREN_SODIUM_LIBRARY})

ulmaren_windows_library(ULMAREN_LIBZIP_LIBRARY zip)
add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
target_include_directories(PkgConfig::LIBZIP INTERFACE ${ULMAREN_WINDOWS_DEPS}/include)
target_compile_definitions(PkgConfig::LIBZIP INTERFACE ZIP_STATIC)
# libzip draws its random numbers from the system's cryptographic provider.
target_link_libraries(PkgConfig::LIBZIP INTERFACE ${ULMAREN_LIBZIP_LIBRARY} ZLIB::ZLIB advapi32 bcrypt)

# nlohmann/json is header-only and the same for every target; its headers are
# reached through a folder of their own, since adding the build machine's
# /usr/include would put its C library's headers before mingw's.
set(_json_headers ${CMAKE_BINARY_DIR}/third-party-headers)
file(MAKE_DIRECTORY ${_json_headers})
file(CREATE_LINK /usr/include/nlohmann ${_json_headers}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${_json_headers})

# The WebView2 SDK: headers, and the loader DLL that ships beside the program.
# A release for the tests' update loop carries the stand-in runtime there
# instead (tests/windows/installer/release_test.sh); a real one never does.
add_library(ulmaren_webview2_sdk INTERFACE IMPORTED)
target_include_directories(ulmaren_webview2_sdk INTERFACE ${ULMAREN_WEBVIEW2_SDK}/build/native/include)
set(ULMAREN_WEBVIEW2_LOADER_DLL "" CACHE FILEPATH "WebView2Loader.dll for the zip and the package; empty: the SDK's")
if(NOT ULMAREN_WEBVIEW2_LOADER_DLL)
  set(ULMAREN_WEBVIEW2_LOADER_DLL ${ULMAREN_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)
endif()

# System DLLs that are loaded on the first call into them rather than with
# the program, as ulmaren_delayed_<name>. Loading user32 (which connects to
# the display) and the DLLs that pull it in is most of what a start costs,
# and a start that ends early, as without the WebView2 runtime, needs none of
# them. GNU ld has no --delayload: dlltool makes a delay-import library from
# the functions of mingw's import library, and mingw's runtime brings the
# helper that loads the DLL on the first call. The thunks of this dlltool keep
# the integer argument registers only, not xmm0-xmm3: fine for these DLLs,
# none of whose functions takes a floating-point argument.
set(_delay_imports ${CMAKE_BINARY_DIR}/delay-imports)
file(MAKE_DIRECTORY ${_delay_imports})
foreach(_dll crypt32 gdi32 ole32 shell32 user32 winhttp)
  find_library(ULMAREN_${_dll}_IMPORT_LIBRARY ${_dll} REQUIRED NO_CACHE)
  set(_import ${ULMAREN_${_dll}_IMPORT_LIBRARY})
  set(_delayed ${_delay_imports}/libdelayed_${_dll}.a)
  if(NOT EXISTS ${_delayed} OR ${_import} IS_NEWER_THAN ${_delayed})
    execute_process(COMMAND ${CMAKE_NM} --defined-only ${_import}
      OUTPUT_VARIABLE _symbols COMMAND_ERROR_IS_FATAL ANY)
    # Every function has a code thunk ("T"); data has none and cannot be
    # delay-loaded, so it stays out.
    string(REGEX MATCHALL "[0-9a-f]+ T [^\n]+" _functions "${_symbols}")
    list(TRANSFORM _functions REPLACE "^[0-9a-f]+ T " "")
    list(JOIN _functions "\n" _exports)
    file(WRITE ${_delay_imports}/${_dll}.def "LIBRARY ${_dll}.dll\nEXPORTS\n${_exports}\n")
    execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${_delay_imports}/${_dll}.def --dllname ${_dll}.dll
        --output-delaylib ${_delayed}
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
  add_library(ulmaren_delayed_${_dll} INTERFACE IMPORTED)
  target_link_libraries(ulmaren_delayed_${_dll} INTERFACE ${_delayed})
endforeach()

# Build-time programs run on the build machine.
add_executable(ulmaren-asset-bundler IMPORTED)
set_target_properties(ulmaren-asset-bundler PROPERTIES IMPORTED_LOCATION ${ULMAREN_HOST_TOOLS}/ulmaren-asset-bundler)
add_executable(ulmaren-make-icon IMPORTED)
set_target_properties(ulmaren-make-icon PROPERTIES IMPORTED_LOCATION ${ULMAREN_HOST_TOOLS}/ulmaren-make-icon)

# Tests (and anything else CMake runs of the build's own programs) run under
# Wine, in a prefix inside this build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/windows/wine-run ${CMAKE_BINARY_DIR}/wine-prefix)

# The C and C++ runtimes and the thread library linked in, so that nothing but
# system DLLs (and the WebView2 loader) is needed beside the executables.
add_link_options(-static)

# Two builds of one commit give the same bytes, so that anyone can check a
# release against its source: no link time in the image's header, no source
# or build folder in what the compiler writes (the build folder is mapped
# last, since it may lie inside the source folder).
add_link_options(-Wl,--no-insert-timestamp)
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)

# A release carries no debug information: libsodium's alone is megabytes of
# it, in sections of the image that Wine reads in at every start.
add_link_options($<$<CONFIG:Release>:-s>)
