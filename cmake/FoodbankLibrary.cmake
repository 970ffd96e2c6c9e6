# Warnings apply to the project's own code only; third-party headers come in as SYSTEM.
function(fb_project_flags target)
  # Designated initialisers that leave members at their defaults are intended, not mistakes.
  # g++ 12's optimiser reports impossible sizes inside std::string at -O2/-O3 (stringop-overflow,
  # restrict, array-bounds false positives); those stay warnings so optimised builds still pass.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers
    -Wno-error=stringop-overflow -Wno-error=restrict -Wno-error=array-bounds)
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

# fb_library(<name> DIR <dir> [DEPS <targets>...])
# One static library per source directory; its .cpp files are taken from that directory only.
function(fb_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  fb_project_flags(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC fb_pch ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM fb_pch)
  fb_unity(${name})
endfunction()
