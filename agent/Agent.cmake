# The composition root: the one instance of each agent service, shared by the window and the
# pipe server.
add_library(zentrika_agent_runtime STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ClientRuntimeContext.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SavedSessionCredentialStore.cpp
)
target_include_directories(zentrika_agent_runtime PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(zentrika_agent_runtime PUBLIC zentrika_agent_core)
