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
