# Our own targets compile warning-free; third-party headers come in as SYSTEM.
function(varlo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
