# Compiler and linker settings shared by every target.
set(QAV_WARNINGS -Wall -Wextra -Wshadow -Wno-unused-parameter -Wno-missing-field-initializers)
if(QAV_WERROR)
  list(APPEND QAV_WARNINGS -Werror)
endif()
add_compile_options(${QAV_WARNINGS} -gdwarf-4 -g)

# x86 Windows promises a caller's stack only 4-byte alignment, and hosts built with Microsoft's
# compiler (and the thiscall glue of others) call in 4 or 12 bytes off a 16-byte boundary.
# i686 GCC assumes 16 on entry, so a local double, 64-bit integer or SSE value could land
# misaligned. Every function of ours therefore assumes only 4 and realigns its own frame when
# it holds such a local or calls further: that covers every entry from outside (IASIO methods,
# COM exports, DllMain, thread routines, window and dialog procedures, callbacks) wherever it
# is, without a list of entries to keep up to date. The static runtime is built for i686
# without SSE, so nothing of it faults on a 4-byte stack. Applied to every target of the tree;
# tests/stack checks every object file for it.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  set(QAV_STACK_OPTION -mincoming-stack-boundary=2)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:${QAV_STACK_OPTION}>)
endif()
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)

# Full -static: with the -posix compilers anything less still imports libwinpthread-1.dll.
add_link_options(-static)

# What finds memory errors without AddressSanitizer: trapping UBSan, checked containers and
# the stack protector. Tests, the simulated DAC and the simulator-backed DLL use it.
function(qav_checked target)
  target_compile_options(${target} PRIVATE -O1 -fno-omit-frame-pointer
      -fsanitize=undefined -fsanitize-undefined-trap-on-error -fstack-protector-strong)
  target_compile_definitions(${target} PRIVATE _GLIBCXX_ASSERTIONS)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "OBJECT_LIBRARY")  # objects are compiled only: no link options
    target_link_options(${target} PRIVATE -fstack-protector-strong)
  endif()
endfunction()

function(qav_dll_link target)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    # The .def names the exports undecorated; this maps them to the _Name@N symbols quietly.
    target_link_options(${target} PRIVATE -Wl,--enable-stdcall-fixup)
    # DLL.map beside the DLL: which input gave each piece of code, for the stack check.
    target_link_options(${target} PRIVATE -Wl,-Map=$<TARGET_FILE:${target}>.map)
  endif()
endfunction()

# The DLL users install: optimised and stripped of its debug information at link time (the
# test and simulator builds of the same sources keep theirs, for a debugger under Wine).
function(qav_shipped target)
  target_compile_options(${target} PRIVATE -O2)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "OBJECT_LIBRARY")
    target_link_options(${target} PRIVATE -s)
    qav_dll_link(${target})
  endif()
endfunction()
