# The same programs as the remote-session bench: a local backend, two services and the real client.
include(${CMAKE_CURRENT_LIST_DIR}/remote_session_bench.cmake)
