# The shell core's pure logic and speech commands: no GTK or WebKit, so the unit tests
# link it without a display.
add_library(varlo_main_logic STATIC
  ${CMAKE_CURRENT_LIST_DIR}/shell_logic.cc
  ${CMAKE_CURRENT_LIST_DIR}/speech.cc
)
target_include_directories(varlo_main_logic PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_BINARY_DIR}/generated
)
target_link_libraries(varlo_main_logic
  PUBLIC shellkit_core varlo_shared_signin oskit
  PRIVATE ICU::uc Threads::Threads
)
varlo_warnings(varlo_main_logic)
