# Host layer tests.
zv_add_gtest(test_platform SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/test_platform.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/test_platform_profile.cpp)
target_compile_definitions(test_platform PRIVATE ZV_FUZZ_PROFILE_DIR="${CMAKE_SOURCE_DIR}/fuzz/corpus-profile")

# The main program's own resource table (module handle 0): its symbols must be
# visible to dlsym, and it loads no modules (their tables carry the same name).
set(zv_test_no_modules ${CMAKE_CURRENT_BINARY_DIR}/platform_modules/none)
file(MAKE_DIRECTORY ${zv_test_no_modules})
zv_add_gtest(test_platform_resources SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_platform_resources.cpp)
set_target_properties(test_platform_resources PROPERTIES ENABLE_EXPORTS ON)
set_tests_properties(test_platform_resources PROPERTIES
  ENVIRONMENT "ZARVEL_IOPROC_PATH=${zv_test_no_modules};ASAN_OPTIONS=detect_leaks=1")

# Test modules for the loader: two directories, with modules that must be
# skipped (refused start-up, no IOProc entry, not a library, a FourCC already
# served by an earlier module).
set(zv_test_module_dir1 ${CMAKE_CURRENT_BINARY_DIR}/platform_modules/1)
set(zv_test_module_dir2 ${CMAKE_CURRENT_BINARY_DIR}/platform_modules/2)
file(MAKE_DIRECTORY ${zv_test_module_dir1} ${zv_test_module_dir2})
file(WRITE ${zv_test_module_dir1}/zvtest_0_garbage.so "not a library\n")
file(WRITE ${zv_test_module_dir1}/notes.txt "not a module\n")

set(zv_test_modules)
function(zv_platform_test_module name dir)
  add_library(${name} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/test_platform_module.cpp)
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${dir}
    CXX_VISIBILITY_PRESET hidden)
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:zvmmio,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name} PRIVATE ${ARGN})
endfunction()
zv_platform_test_module(zvtest_a_refuse ${zv_test_module_dir1} ZV_TEST_REFUSE ZV_TEST_FOURCC="TSTR" ZV_TEST_NAME="refused")
zv_platform_test_module(zvtest_b_noentry ${zv_test_module_dir1} ZV_TEST_NO_ENTRY)
zv_platform_test_module(zvtest_c_first ${zv_test_module_dir1} ZV_TEST_NAME="first")
zv_platform_test_module(zvtest_a_second ${zv_test_module_dir2} ZV_TEST_NAME="second")
zv_platform_test_module(zvtest_b_other ${zv_test_module_dir2} ZV_TEST_FOURCC="TSTO" ZV_TEST_NAME="other")

zv_add_gtest(test_platform_loader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_platform_loader.cpp)
target_compile_definitions(test_platform_loader PRIVATE ZV_TEST_FORMAT_DIR="${ZV_FORMAT_DIR}")
add_dependencies(test_platform_loader zvtest_a_refuse zvtest_b_noentry zvtest_c_first zvtest_a_second zvtest_b_other)
set_tests_properties(test_platform_loader PROPERTIES
  ENVIRONMENT "ZARVEL_IOPROC_PATH=${zv_test_module_dir1}::${zv_test_module_dir2};ASAN_OPTIONS=detect_leaks=1")

# The same loader tests with no ZARVEL_IOPROC_PATH: modules next to the library.
add_test(NAME test_platform_loader_default COMMAND test_platform_loader --gtest_filter=DefaultDirectory.*)
set_tests_properties(test_platform_loader_default PROPERTIES
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1"
  ENVIRONMENT_MODIFICATION "ZARVEL_IOPROC_PATH=unset:"
  TIMEOUT 600)

# Archives and disk images (fixtures made with mtools, lha, zip, 7z, bsdtar).
zv_add_gtest(test_containers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_containers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/container_fixtures.cpp LIBS zvpicture)
target_compile_definitions(test_containers PRIVATE ZV_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples"
  ZVCONV_PATH="$<TARGET_FILE:zvconv>")
add_dependencies(test_containers zvconv)
