# The real programs of a session (backend, two services, the real client as B's agent, the pipe
# stand-in as A's driver) in network namespaces of the bench's own.
include(${CMAKE_CURRENT_LIST_DIR}/remote_session_bench.cmake)
