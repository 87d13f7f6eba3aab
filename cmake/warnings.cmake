# Our own targets compile warning-free; third-party headers come in as SYSTEM.
function(varlo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports std::optional members as "maybe uninitialized" at -O2 where they
    # are not (GCC bug 105562 and friends); the warning is noise for value types.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
