# Warnings are errors on our own code only; third-party headers come in as system includes.
# -Wno-mismatched-new-delete: g++ 12 misreads Asio's recycling allocator at -O2/-O3 (a false positive
# inside Asio's own headers); -Wno-restrict: the same compiler flags std::string concatenation at -O3
# (GCC bug 105329). -Wno-missing-field-initializers: designated initializers leave members to
# their defaults on purpose. The first two are g++ names that clang does not know (the fuzz build uses clang).
function(corvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete -Wno-restrict)
  endif()
endfunction()

# A unity build compiles a target's sources in batches of a few files each: the Asio and Beast templates they share
# are parsed and instantiated once per batch instead of once per file, which cuts a cold sanitizer build to a fraction.
# Every source is then an included file, so g++ would flag each class of a source that holds a type from the
# source's anonymous namespace (-Wsubobject-linkage); that check is meant for headers, which the build without
# batches (CORVANE_UNITY=OFF, the default outside the test build) still makes.
#
#   corvane_unity(<target> [BATCH <files>])   8 files a batch unless BATCH says otherwise
function(corvane_unity target)
  cmake_parse_arguments(U "" "BATCH" "" ${ARGN})
  if(NOT U_BATCH)
    set(U_BATCH 8)
  endif()
  if(CORVANE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${U_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()
