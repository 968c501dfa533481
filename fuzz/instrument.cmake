# Fuzz builds: libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer,
# built by clang (the linux-fuzz preset). Every target of the build is
# instrumented for coverage, the module's code and the test double too, so
# that the fuzzer also learns which paths, drives and files the double knows.

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "The fuzz targets need clang and libFuzzer: configure with --preset linux-fuzz")
endif()

set(TAVREL_FUZZ_SANITIZERS address,undefined)
add_compile_options(-fsanitize=fuzzer-no-link,${TAVREL_FUZZ_SANITIZERS} -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
