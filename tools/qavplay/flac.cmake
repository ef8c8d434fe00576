# libFLAC for qavplay's FLAC reader, from Debian's flac source package (scripts/fetch-flac
# unpacks it; configure runs that when it is missing). Built with flac's own CMake and the same
# cross toolchain as a separate project, so that none of its checks and options mix with this
# build's; only the static library, without programs, documents, tests or Ogg.
include(ExternalProject)

set(QAV_FLAC_SOURCE "${CMAKE_BINARY_DIR}/../third_party/flac" CACHE PATH "Unpacked flac source package")
get_filename_component(QAV_FLAC_SOURCE "${QAV_FLAC_SOURCE}" ABSOLUTE)
if(NOT EXISTS "${QAV_FLAC_SOURCE}/src/libFLAC/stream_decoder.c")
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-flac ${QAV_FLAC_SOURCE} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "qavplay needs the flac source package in ${QAV_FLAC_SOURCE}: scripts/fetch-flac failed")
  endif()
endif()

set(QAV_FLAC_BUILD ${CMAKE_BINARY_DIR}/third_party/flac)
set(QAV_FLAC_LIBRARY ${QAV_FLAC_BUILD}/src/libFLAC/libFLAC.a)
ExternalProject_Add(flac_build
  SOURCE_DIR ${QAV_FLAC_SOURCE}
  BINARY_DIR ${QAV_FLAC_BUILD}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF
    -DBUILD_TESTING=OFF -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DWITH_OGG=OFF
    -DWITH_FORTIFY_SOURCE=OFF -DWITH_STACK_PROTECTOR=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${QAV_FLAC_BUILD} --target FLAC --parallel
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${QAV_FLAC_LIBRARY})

add_library(qav_flac STATIC IMPORTED GLOBAL)
set_target_properties(qav_flac PROPERTIES IMPORTED_LOCATION ${QAV_FLAC_LIBRARY})
target_include_directories(qav_flac INTERFACE ${QAV_FLAC_SOURCE}/include)
target_compile_definitions(qav_flac INTERFACE FLAC__NO_DLL)
# Targets that link it also depend on flac_build (an imported library cannot carry that).
