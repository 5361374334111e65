include(CheckLinkerFlag)
include(CheckCXXCompilerFlag)

function(sundrel_setup_toolchain)
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    # Base dir and no-hash-dir let a fresh clone in another folder reuse the cache.
    set(launcher env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher} PARENT_SCOPE)
  endif()
  check_linker_flag(CXX "-fuse-ld=mold" HAVE_MOLD)
  if(HAVE_MOLD)
    add_link_options(-fuse-ld=mold)
    # Test binaries link most libraries with full debug information; packed,
    # a Debug tree takes about half the disk.
    check_linker_flag(CXX "-fuse-ld=mold;-Wl,--compress-debug-sections=zlib" HAVE_COMPRESSED_DEBUG)
    if(HAVE_COMPRESSED_DEBUG)
      add_link_options(-Wl,--compress-debug-sections=zlib)
    endif()
  endif()
  # Linking a test binary with its debug information takes a few GiB of
  # memory: at most one link per 4 GiB at a time (at least one), so that a
  # parallel build on a small machine is not ended by the out-of-memory killer.
  cmake_host_system_information(RESULT mem_mib QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR link_jobs "${mem_mib} / 4096")
  if(link_jobs LESS 1)
    set(link_jobs 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS link_pool=${link_jobs})
  set(CMAKE_JOB_POOL_LINK link_pool PARENT_SCOPE)
  add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
  # GCC collects its own garbage whenever its heap has grown by a share of
  # a small base; on template-heavy units that costs about a tenth of the
  # compile. A 1 GiB base lets most units finish without one collection and
  # bounds the largest ones to about that much more memory each.
  check_cxx_compiler_flag("--param=ggc-min-heapsize=1048576" HAVE_GGC_PARAMS)
  if(HAVE_GGC_PARAMS)
    add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576)
  endif()
  # Debug trees (CI, the tests) keep line tables only: backtraces, breakpoints
  # and sanitizer reports still name file:line, and the compiler and linker
  # write a fraction of the debug information. SUNDREL_FULL_DEBUG_INFO brings
  # back variables and types for a debugger session. Optimised builds keep
  # theirs.
  if(NOT SUNDREL_FULL_DEBUG_INFO)
    add_compile_options($<$<CONFIG:Debug>:-g1>)
  endif()
  if(SUNDREL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    # Linked statically, every test binary carries its own instrumented copy
    # of most libraries, and the tree does not fit on the disk. Sanitizer
    # builds make the libraries shared, in one folder so that each binary has
    # a single run path. Line tables (-g1) keep file:line in the reports, and
    # debug sections are compressed in the objects too.
    set(SUNDREL_LIBRARY_KIND SHARED PARENT_SCOPE)
    set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib PARENT_SCOPE)
    add_compile_options(-g1)
    check_cxx_compiler_flag(-gz=zlib HAVE_COMPRESSED_OBJECT_DEBUG)
    if(HAVE_COMPRESSED_OBJECT_DEBUG)
      add_compile_options(-gz=zlib)
    endif()
  elseif(SUNDREL_SHARED_LIBRARIES)
    # Linked statically, each of the several hundred test binaries carries its
    # own copy of most libraries and their symbol names (a wiring test weighs
    # about 400 MB), and a Debug tree outgrows the disk. Shared, each library
    # is on the disk once and a test binary holds only its own tests.
    set(SUNDREL_LIBRARY_KIND SHARED PARENT_SCOPE)
    set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib PARENT_SCOPE)
  else()
    set(SUNDREL_LIBRARY_KIND STATIC PARENT_SCOPE)
  endif()
endfunction()

# sundrel_library(<name> [SOURCES ...] [DEPS ...] [OWN_PCH])
# A folder's library: static, shared in sanitizer builds. With no sources it is
# an interface (header-only) library. OWN_PCH: the folder precompiles headers
# of its own instead of the libraries' shared ones.
# Include paths are rooted at the repository.
function(sundrel_library name)
  cmake_parse_arguments(ARG "OWN_PCH" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    if(SUNDREL_LIBRARY_KIND STREQUAL "SHARED")
      # GoogleTest comes as static archives: a shared test-support library
      # takes it from the test binary, which links the one copy, instead of
      # carrying a second set of its globals.
      list(FILTER ARG_DEPS EXCLUDE REGEX "^GTest::")
    endif()
    add_library(${name} ${SUNDREL_LIBRARY_KIND} ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
    # A folder with headers of its own to precompile split its units by
    # cost on purpose; it is not grouped.
    if(NOT ARG_OWN_PCH)
      sundrel_use_pch(${name} sundrel_library_pch)
      sundrel_use_unity(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# sundrel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [SANDBOX] [COST n])
# A GoogleTest binary whose tests ctest lists one by one, so that `ctest -j`
# spreads them over all cores. With SANDBOX the binary runs inside a sandbox
# of the platform stand-ins (its own mount and network namespaces). COST
# tells a ctest run without timings of an earlier run (a fresh clone) to
# start these tests first, so that long ones do not end the run alone.
function(sundrel_test name)
  cmake_parse_arguments(ARG "SANDBOX" "COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_SANDBOX)
    set(main platform_testing_main)
  else()
    set(main GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock ${main} Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  sundrel_use_pch(${name} sundrel_test_pch)
  sundrel_use_unity(${name})
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  # The tests are listed right after the binary links, in the parallel
  # build; listed when ctest starts, the 500-odd binaries of a fresh tree
  # took more than a minute one after another. Sanitizer binaries are listed
  # when ctest starts, under the sanitizer options scripts/test.sh sets.
  if(SUNDREL_SANITIZE)
    set(discovery PRE_TEST)
  else()
    set(discovery POST_BUILD)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE ${discovery}
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${props})
endfunction()

# Precompiled headers: what nearly every unit reads (the standard library,
# fmt and JSON; for tests also GoogleTest and GoogleMock) is compiled once,
# for the libraries in cmake/library_pch.h and for the test binaries in
# cmake/test_pch.h. The compiler takes a precompiled header only when the
# macros and code-model flags it was made with match, so the holders and the
# units that reuse them all compile with -pthread (which defines
# _REENTRANT), fmt's definitions and the libraries' position-independence;
# -Winvalid-pch names a unit that could not use it. SUNDREL_NO_PCH builds
# without them (each unit then shows that it includes what it uses).
function(sundrel_pch_holders)
  if(SUNDREL_NO_PCH)
    return()
  endif()
  add_library(sundrel_library_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_holder.cpp)
  target_link_libraries(sundrel_library_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_compile_options(sundrel_library_pch PRIVATE -pthread)
  if(SUNDREL_LIBRARY_KIND STREQUAL "SHARED")
    set_target_properties(sundrel_library_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_precompile_headers(sundrel_library_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/library_pch.h)

  add_library(sundrel_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_holder.cpp)
  target_link_libraries(sundrel_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_compile_options(sundrel_test_pch PRIVATE -pthread)
  target_precompile_headers(sundrel_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
endfunction()

function(sundrel_use_pch name holder)
  if(SUNDREL_NO_PCH OR NOT TARGET ${holder})
    return()
  endif()
  target_compile_options(${name} PRIVATE -pthread)
  target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} REUSE_FROM ${holder})
endfunction()

# Unity builds: a target's sources are compiled in groups of
# SUNDREL_UNITY_BATCH, each group one unit that includes them in turn, so the
# headers a folder's files share are read once a group instead of once a
# file. Names with internal linkage (anonymous namespaces, static functions)
# must therefore be unique within a target, or the file that repeats one is
# left out of the groups (sundrel_unity_alone below).
function(sundrel_use_unity name)
  if(NOT SUNDREL_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SUNDREL_UNITY_BATCH})
  # A class of one file with a member of a file-local type of its own is
  # fine; grouped, the compiler no longer sees that file as the main one.
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
endfunction()

# sundrel_unity_alone(<source> ...): sources of this folder compiled each on
# its own in unity builds, because they define file-local helpers under names
# that their neighbours in the same target use too.
function(sundrel_unity_alone)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
