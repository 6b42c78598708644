# Everything under src/ except the process entry forms one static library that the executable,
# the tests and the fuzz targets link.
file(GLOB_RECURSE TOLVANE_LIB_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(FILTER TOLVANE_LIB_SOURCES EXCLUDE REGEX "/src/cmd/")

find_package(ZLIB REQUIRED)

add_library(tolvane STATIC ${TOLVANE_LIB_SOURCES})
target_include_directories(tolvane PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(tolvane PUBLIC
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_BEAST_USE_STD_STRING_VIEW
  BOOST_STACKTRACE_LINK
  TOLVANE_VERSION="${PROJECT_VERSION}")
target_link_libraries(tolvane PUBLIC
  Boost::headers Boost::stacktrace_basic fmt::fmt CLI11::CLI11 OpenSSL::SSL OpenSSL::Crypto
  PkgConfig::NGHTTP2 PkgConfig::RE2 PkgConfig::HIREDIS PkgConfig::SYSTEMD ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})

file(GLOB TOLVANE_SERVER_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/cmd/kestil-tolvane-server/*.cpp)
add_executable(kestil-tolvane-server ${TOLVANE_SERVER_SOURCES})
target_link_libraries(kestil-tolvane-server PRIVATE tolvane)
# Function names in stack traces of gateway errors.
target_link_options(kestil-tolvane-server PRIVATE -rdynamic)

include(${PROJECT_SOURCE_DIR}/cmake/ApiDocument.cmake)
