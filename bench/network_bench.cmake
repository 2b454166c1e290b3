# Two peer-to-peer transports joined through an impaired path in the same process; the session's
# file pacing and video rule come from the core library.
target_link_libraries(${name} PRIVATE veltrix_core veltrix_transport veltrix_bench_support)
