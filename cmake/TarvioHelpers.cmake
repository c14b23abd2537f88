# Shared building blocks for tarvio's native libraries, extension modules and tests.
#
# Installed layout (relative to the wheel root, i.e. site-packages):
#   tarvio/            extension modules and __init__.py
#   libtvo/.dylibs/    every shared library the modules load (core libraries, stand-ins)
set(TARVIO_MODULE_DESTINATION tarvio)
set(TARVIO_LIBRARY_DESTINATION libtvo/.dylibs)

function(tarvio_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# A shared library that lives once per process and that several modules link.
#   tarvio_add_core_library(<target> SOURCES ... [PUBLIC_INCLUDE dir...] [PUBLIC_LINK ...] [PRIVATE_LINK ...])
function(tarvio_add_core_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_INCLUDE;PUBLIC_LINK;PRIVATE_LINK" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${ARG_PUBLIC_INCLUDE})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LINK} PRIVATE ${ARG_PRIVATE_LINK})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  tarvio_warnings(${target})
  install(TARGETS ${target} LIBRARY DESTINATION ${TARVIO_LIBRARY_DESTINATION})
endfunction()

# Makes <target> need <library>, although it calls nothing in it (the linker
# drops such a library otherwise), so that the loader always initialises
# <library> first. A library that holds a lock of its own while it calls
# <library> registers its fork handlers after <library>'s this way, and its
# prepare handler runs first: the outer lock is taken first, as the code takes it.
#   tarvio_initialise_after(<target> <library>)
set(CMAKE_LINK_LIBRARY_USING_TARVIO_NEEDED "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_TARVIO_NEEDED_SUPPORTED TRUE)
function(tarvio_initialise_after target library)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:TARVIO_NEEDED,${library}>")
endfunction()

# Code that each module must carry a private copy of (per-module state such as the
# motor safety stop or the thread manager): a static library with hidden symbols.
function(tarvio_add_module_local_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_INCLUDE;PUBLIC_LINK" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${ARG_PUBLIC_INCLUDE})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LINK})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  tarvio_warnings(${target})
endfunction()

# A tarvio extension module, installed into the package and finding its shared
# libraries through an RPATH anchored at the module itself.
#   tarvio_add_module(<name> SOURCES ... [LINK ...])
function(tarvio_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  pybind11_add_module(${name} MODULE NO_EXTRAS ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tvo_bindings ${ARG_LINK})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    INSTALL_RPATH "$ORIGIN/../${TARVIO_LIBRARY_DESTINATION}")
  tarvio_warnings(${name})
  install(TARGETS ${name} LIBRARY DESTINATION ${TARVIO_MODULE_DESTINATION})
endfunction()

# An extension module that exists only for the Python tests (never installed).
# It is written to <build>/test_modules, which the pytest conftest puts on sys.path.
function(tarvio_add_test_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  if(NOT TARVIO_BUILD_TESTS)
    return()
  endif()
  pybind11_add_module(${name} MODULE NO_EXTRAS ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tvo_bindings ${ARG_LINK})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/test_modules")
  tarvio_warnings(${name})
endfunction()

# Seconds a native test case may take in any build; only a hang reaches it. The
# slowest case takes about 5 s under ThreadSanitizer on two cores, and a child
# that freezes is ended by its own alarm within 30 s, so that its test reports
# the freeze itself first.
set(TARVIO_NATIVE_TEST_TIMEOUT 120)

# A GoogleTest executable; each test case becomes one ctest entry.
#   tarvio_add_native_test(<name> SOURCES ... [LINK ...])
function(tarvio_add_native_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main ${ARG_LINK})
  tarvio_warnings(${name})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${TARVIO_NATIVE_TEST_TIMEOUT})
endfunction()
