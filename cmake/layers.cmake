# quarvel_layer(<folder> <deps...>): one static library per folder of src/.
function(quarvel_layer name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(srcs)
    add_library(quarvel_${name} STATIC ${srcs})
    target_include_directories(quarvel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quarvel_${name} PUBLIC ${ARGN})
  else()
    add_library(quarvel_${name} INTERFACE)
    target_include_directories(quarvel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quarvel_${name} INTERFACE ${ARGN})
  endif()
endfunction()

# quarvel_tests(<folder> <deps...>): one gtest binary per folder of tests/.
function(quarvel_tests name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*_test.cpp)
  if(srcs)
    add_executable(quarvel_${name}_tests ${srcs})
    target_link_libraries(quarvel_${name}_tests PRIVATE ${ARGN} quarvel_test_support
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(quarvel_${name}_tests
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "QUARVEL_BINARY_DIR=${PROJECT_BINARY_DIR}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
