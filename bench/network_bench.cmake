# Two peer-to-peer transports joined through an impaired path in the same process.
target_link_libraries(${name} PRIVATE veltrix_transport veltrix_bench_support)
