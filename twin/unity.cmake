# Our libraries compile their sources in batches, each batch one translation unit, so that the
# headers they share are read once a batch instead of once a file. File-local names therefore
# carry their file's prefix: a batch is one scope.
# Eight a batch halves the libraries' compile time in both builds; sixteen saves a fifth more with
# g++ only and doubles the rebuild after an edit, and from 32 on g++ 12 reports a false
# array-bounds error in the firmware.
include_guard(GLOBAL)
set(KR5_UNITY_BATCH 8 CACHE STRING "Sources per translation unit in our libraries; 1 compiles each alone, 0 a whole library at once")

function(kr5_unity target)
  if(NOT KR5_UNITY_BATCH EQUAL 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KR5_UNITY_BATCH})
  endif()
endfunction()

# Test programs and benchmarks likewise, a whole program a batch by default: GoogleTest's and
# Google Benchmark's templates are then generated once a program instead of once a file.
set(KR5_TEST_UNITY_BATCH 0 CACHE STRING "Sources per translation unit in test programs and benchmarks; 1 compiles each alone, 0 a whole program at once")

# Turns the unity build on for every target the calling folder adds after it.
macro(kr5_unity_tests)
  if(NOT KR5_TEST_UNITY_BATCH EQUAL 1)
    set(CMAKE_UNITY_BUILD ON)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KR5_TEST_UNITY_BATCH})
  endif()
endmacro()
