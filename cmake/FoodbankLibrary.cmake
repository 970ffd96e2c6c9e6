# Warnings apply to the project's own code only; third-party headers come in as SYSTEM.
function(fb_project_flags target)
  # Designated initialisers that leave members at their defaults are intended, not mistakes.
  # g++ 12's optimiser reports impossible sizes inside std::string at -O2/-O3 (stringop-overflow,
  # restrict, array-bounds false positives); those stay warnings so optimised builds still pass.
  # At -O3 it also takes the date library's stream parser (date::parse) for reading an
  # uninitialised value; that one stays a warning in the optimised builds, which alone report it.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers
    -Wno-error=stringop-overflow -Wno-error=restrict -Wno-error=array-bounds
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized>)
endfunction()

# Unity builds: most of a file's compile time goes to the templates it instantiates (json, fmt,
# the log calls) and to generating their code; a batch of files instantiates and emits each once.
function(fb_unity target)
  if(FB_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${FB_UNITY_BATCH_SIZE})
    # A file's own anonymous-namespace types in its Impl structs look like a header's to g++ once
    # the file is included into a batch; each is still used by that one file only.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# A target of many directories' files (a pool, a shared test binary) is split into batches of equal
# size, as few as FB_UNITY_BATCH_SIZE allows: no batch of a few files pays the shared
# instantiations again for little.
function(fb_even_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources files)
  if(files EQUAL 0)
    return()
  endif()
  math(EXPR batches "(${files} + ${FB_UNITY_BATCH_SIZE} - 1) / ${FB_UNITY_BATCH_SIZE}")
  math(EXPR size "(${files} + ${batches} - 1) / ${batches}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
endfunction()

# fb_library(<name> DIR <dir> [DEPS <targets>...] [POOL <pool>])
# One library per source directory; its .cpp files are taken from that directory only.
#
# POOL: the directories of one tier share most of what their files instantiate, and a directory of
# one or two files costs a compile of its own (the precompiled header's fixed cost, a unity batch, an
# archive) for little code. A pool's directories compile together in its static library, in its
# unity batches; <name> stays the target the other libraries link and the tier check reads (an
# INTERFACE target on the pool with the directory's DEPS). The pool links the union of its members'
# DEPS once fb_close_pools() runs, after the last fb_library.
function(fb_library name)
  cmake_parse_arguments(ARG "" "DIR;POOL" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(ARG_POOL)
    set(pool fb_pool_${ARG_POOL})
    if(NOT TARGET ${pool})
      add_library(${pool} STATIC)
      fb_project_flags(${pool})
      target_include_directories(${pool} PUBLIC ${PROJECT_SOURCE_DIR}/src)
      target_link_libraries(${pool} PUBLIC fb_pch)
      target_precompile_headers(${pool} REUSE_FROM fb_pch)
      fb_unity(${pool})
      set_property(GLOBAL APPEND PROPERTY FB_POOLS ${pool})
    endif()
    target_sources(${pool} PRIVATE ${sources})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${pool} ${ARG_DEPS})
    set_property(TARGET ${pool} APPEND PROPERTY FB_POOL_MEMBERS ${name})
    set_property(TARGET ${pool} APPEND PROPERTY FB_POOL_DEPS ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  fb_project_flags(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC fb_pch ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM fb_pch)
  fb_unity(${name})
endfunction()

# Links each pool to what its members need, less the members themselves (one member may use
# another; the pool holds both).
function(fb_close_pools)
  get_property(pools GLOBAL PROPERTY FB_POOLS)
  foreach(pool IN LISTS pools)
    fb_even_unity_batches(${pool})
    get_target_property(members ${pool} FB_POOL_MEMBERS)
    get_target_property(deps ${pool} FB_POOL_DEPS)
    if(deps)
      list(REMOVE_DUPLICATES deps)
      list(REMOVE_ITEM deps ${members})
      target_link_libraries(${pool} PUBLIC ${deps})
    endif()
  endforeach()
endfunction()
