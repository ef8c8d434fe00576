# Header-only libraries from Debian for the simulated DAC, the tests and the tools. A cross
# build must never see all of /usr/include, so they are reached through a folder that holds
# only them.
set(QAV_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${QAV_HOST_INCLUDE})
foreach(lib nlohmann)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing: run scripts/setup first")
  endif()
  if(NOT EXISTS ${QAV_HOST_INCLUDE}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${QAV_HOST_INCLUDE}/${lib} SYMBOLIC)
  endif()
endforeach()
