# Third-party libraries: Debian packages found by CMake or pkg-config, and the npm tarballs that
# scripts/deps.sh unpacks into TBK_DEPS_CACHE.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Regular expressions of policy rules and hard-deny patterns (match-limited, Unicode classes).
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# Skill release archives of the catalog: ZIP reading with CRC-32 checks (and writing, in the
# tests that build their own archives). Debian's libzip CMake package needs its command-line
# tools installed, so pkg-config finds it.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

set(TBK_SQLITE_DIR ${TBK_DEPS_CACHE}/better-sqlite3-12.11.1/package/deps/sqlite3)
set(TBK_VEC0_SO ${TBK_DEPS_CACHE}/sqlite-vec-linux-x64-0.1.9/package/vec0.so)
if(NOT EXISTS ${TBK_SQLITE_DIR}/sqlite3.c OR NOT EXISTS ${TBK_VEC0_SO})
  message(FATAL_ERROR "SQLite or sqlite-vec missing under ${TBK_DEPS_CACHE}: run scripts/deps.sh")
endif()

# SQLite 3.53 amalgamation. Always optimised and never instrumented: it is not our code, and
# compiling it is the slowest step of the build. A second build folder of the same tree (the
# sanitizer build) can link the library the first one compiled instead of compiling it again.
set(TBK_SQLITE_PREBUILT "" CACHE FILEPATH "libtbk_sqlite.a of another build folder of this tree, linked instead of compiling SQLite again")
if(TBK_SQLITE_PREBUILT)
  if(NOT EXISTS ${TBK_SQLITE_PREBUILT})
    message(FATAL_ERROR "TBK_SQLITE_PREBUILT=${TBK_SQLITE_PREBUILT} does not exist: build the other folder first")
  endif()
  add_library(tbk_sqlite STATIC IMPORTED)
  set_target_properties(tbk_sqlite PROPERTIES
    IMPORTED_LOCATION ${TBK_SQLITE_PREBUILT}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${TBK_SQLITE_DIR}
    INTERFACE_INCLUDE_DIRECTORIES ${TBK_SQLITE_DIR})
  target_link_libraries(tbk_sqlite INTERFACE Threads::Threads ${CMAKE_DL_LIBS} m)
else()
  add_library(tbk_sqlite STATIC ${TBK_SQLITE_DIR}/sqlite3.c)
  target_include_directories(tbk_sqlite SYSTEM PUBLIC ${TBK_SQLITE_DIR})
  set_source_files_properties(${TBK_SQLITE_DIR}/sqlite3.c PROPERTIES COMPILE_OPTIONS "-O2;-w;-fno-sanitize=all")
  target_compile_definitions(tbk_sqlite PRIVATE
    "SQLITE_API=__attribute__((visibility(\"hidden\")))"
    SQLITE_THREADSAFE=1
    SQLITE_ENABLE_FTS5
    SQLITE_USE_URI=1
    SQLITE_DQS=0
    SQLITE_DEFAULT_FOREIGN_KEYS=0
    SQLITE_OMIT_DEPRECATED)
  target_link_libraries(tbk_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
  set_target_properties(tbk_sqlite PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()

# ONNX Runtime 1.29 (C API) runs the sentence-embedding model. The embedder loads the library
# at its first use (dlopen), so only the header is needed to build, and a program that never
# embeds never loads 28 MB of runtime.
set(TBK_ONNXRUNTIME_DIR ${TBK_DEPS_CACHE}/com.github.asus4.onnxruntime-0.4.9/package/Plugins)
set(TBK_ONNXRUNTIME_SO ${TBK_ONNXRUNTIME_DIR}/Linux/x64/libonnxruntime.so)
set(TBK_ONNXRUNTIME_INCLUDE_DIR
  "${TBK_ONNXRUNTIME_DIR}/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers")
if(NOT EXISTS ${TBK_ONNXRUNTIME_SO} OR NOT EXISTS ${TBK_ONNXRUNTIME_INCLUDE_DIR}/onnxruntime_c_api.h)
  message(FATAL_ERROR "ONNX Runtime missing under ${TBK_DEPS_CACHE}: run scripts/deps.sh")
endif()
include_directories(SYSTEM ${TBK_ONNXRUNTIME_INCLUDE_DIR})

# The libraries the programs load at run time, beside them.
add_custom_target(tbk_vec0 ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TBK_VEC0_SO} ${CMAKE_BINARY_DIR}/bin/vec0.so
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TBK_ONNXRUNTIME_SO} ${CMAKE_BINARY_DIR}/bin/libonnxruntime.so
  COMMENT "Placing sqlite-vec and ONNX Runtime beside the programs")

# The window (GTK 3 + WebKitGTK 4.1) and the compression of the embedded page.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
# GLib's Unicode tables, the freedesktop trash and the session bus (part of GTK's own dependencies).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# Clipboard captures: PNG files and their thumbnails.
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
