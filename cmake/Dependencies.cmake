# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
find_package(CLI11 CONFIG REQUIRED)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(MONGOC REQUIRED IMPORTED_TARGET libmongoc-1.0)
pkg_check_modules(MOZJS REQUIRED IMPORTED_TARGET mozjs-102)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)

# GCC's own libbacktrace (shipped with the compiler) resolves stack frames to
# function, file and line for errors that record their call stack.
find_library(GCC_LIBBACKTRACE NAMES backtrace
  PATHS /usr/lib/gcc/${CMAKE_LIBRARY_ARCHITECTURE}/${CMAKE_CXX_COMPILER_VERSION_MAJOR}
        /usr/lib/gcc/x86_64-linux-gnu/12 NO_DEFAULT_PATH)

if(DINGTALK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(DINGTALK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
