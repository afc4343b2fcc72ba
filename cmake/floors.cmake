# The source folders are floors: each is a static library that may use only the floors it names below it.
# A floor compiles against an include root of its own that holds links to exactly those folders, so an
# include of a higher floor's header fails the build instead of creeping in.
#
#   corvane_floor(<name> [USES <floor>...])
#
# USES lists the floors directly below that this one builds on; the ones they build on come along.
set(CORVANE_SRC_DIR ${PROJECT_SOURCE_DIR}/adapter/src)
set(CORVANE_FLOOR_ROOT ${CMAKE_BINARY_DIR}/floors)

function(corvane_floor name)
  cmake_parse_arguments(F "" "" "USES" ${ARGN})
  set(reach ${name})
  foreach(dep ${F_USES})
    if(NOT TARGET corvane_${dep})
      message(FATAL_ERROR "floor ${name} uses ${dep}, which is not defined below it")
    endif()
    get_property(dep_reach GLOBAL PROPERTY CORVANE_FLOOR_REACH_${dep})
    list(APPEND reach ${dep_reach})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set_property(GLOBAL PROPERTY CORVANE_FLOOR_REACH_${name} ${reach})

  set(root ${CORVANE_FLOOR_ROOT}/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(floor ${reach})
    file(CREATE_LINK ${CORVANE_SRC_DIR}/${floor} ${root}/${floor} SYMBOLIC)
  endforeach()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CORVANE_SRC_DIR}/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/app/main\\.cpp$")
  if(NOT sources)
    # Headers only, for now.
    add_library(corvane_${name} INTERFACE)
    target_link_libraries(corvane_${name} INTERFACE corvane_common)
    foreach(dep ${F_USES})
      target_link_libraries(corvane_${name} INTERFACE corvane_${dep})
    endforeach()
    return()
  endif()
  add_library(corvane_${name} STATIC ${sources})
  target_include_directories(corvane_${name} PRIVATE ${root})
  target_link_libraries(corvane_${name} PUBLIC corvane_common)
  foreach(dep ${F_USES})
    target_link_libraries(corvane_${name} PUBLIC corvane_${dep})
  endforeach()
  corvane_warnings(corvane_${name})
  corvane_unity(corvane_${name})
endfunction()

# The include root of a floor, for the executable and the tests built over it.
function(corvane_floor_includes target floor)
  target_include_directories(${target} PRIVATE ${CORVANE_FLOOR_ROOT}/${floor})
endfunction()
