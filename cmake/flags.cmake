# Compiler and linker settings shared by every target.
set(QAV_WARNINGS -Wall -Wextra -Wshadow -Wno-unused-parameter -Wno-missing-field-initializers)
if(QAV_WERROR)
  list(APPEND QAV_WARNINGS -Werror)
endif()
add_compile_options(${QAV_WARNINGS} -gdwarf-4 -g)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)

# Full -static: with the -posix compilers anything less still imports libwinpthread-1.dll.
add_link_options(-static)

# What finds memory errors without AddressSanitizer: trapping UBSan, checked containers and
# the stack protector. Tests, the simulated DAC and the simulator-backed DLL use it.
function(qav_checked target)
  target_compile_options(${target} PRIVATE -O1 -fno-omit-frame-pointer
      -fsanitize=undefined -fsanitize-undefined-trap-on-error -fstack-protector-strong)
  target_compile_definitions(${target} PRIVATE _GLIBCXX_ASSERTIONS)
  target_link_options(${target} PRIVATE -fstack-protector-strong)
endfunction()

function(qav_dll_link target)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    # The .def names the exports undecorated; this maps them to the _Name@N symbols quietly.
    target_link_options(${target} PRIVATE -Wl,--enable-stdcall-fixup)
  endif()
endfunction()

# The DLL users install: optimised and stripped of its debug information at link time (the
# test and simulator builds of the same sources keep theirs, for a debugger under Wine).
function(qav_shipped target)
  target_compile_options(${target} PRIVATE -O2)
  target_link_options(${target} PRIVATE -s)
  qav_dll_link(${target})
endfunction()
