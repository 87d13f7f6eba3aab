# Our own targets compile warning-free; third-party headers come in as SYSTEM.
function(varlo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports std::optional members as "maybe uninitialized" at -O2 where they
    # are not (GCC bug 105562 and friends); the warning is noise for value types.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    if(CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12 AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      # GCC 12 at -O3 reports a literal prepended to a string temporary ("/" + s) as an
      # overlapping memcpy inside libstdc++ (GCC bug 105329); a false positive.
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
  endif()
endfunction()
